// G.711 codec glue over the codec kit.
#include "g711_codec.h"

#include <stdlib.h>
#include <string.h>

#include <g711kit.h>

#include "qel_trace.h"

namespace {

constexpr int32_t kPcmBytes = G711KIT_PCM_BYTES;
constexpr int32_t kInputCapacity = G711KIT_FRAME_BYTES;

struct Codec {
  G711KitHandle handle = nullptr;
  G711KitMemTable* tables = nullptr;
  int32_t tableCount = 0;
};

Codec g_encoder;
Codec g_decoder;
G711EncoderControl g_encControl;
G711DecoderControl g_decControl;

void free_tables(Codec& codec) {
  if (codec.tables)
    for (int32_t i = 0; i < codec.tableCount; ++i) free(codec.tables[i].base);
  free(codec.tables);
  codec.tables = nullptr;
  codec.tableCount = 0;
  codec.handle = nullptr;
}

// Steps 1 and 2 of a creation: the tables the kit asks for, with their memory.
bool make_tables(Codec& codec, int32_t (*describe)(G711KitMemTable*)) {
  int32_t count = G711Kit_NumMemTabs();
  if (count <= 0) return false;
  codec.tables = static_cast<G711KitMemTable*>(calloc(static_cast<size_t>(count), sizeof(G711KitMemTable)));
  if (!codec.tables) return false;
  codec.tableCount = count;
  if (describe(codec.tables) < 0) {
    free_tables(codec);
    return false;
  }
  for (int32_t i = 0; i < count; ++i) {
    G711KitMemTable& table = codec.tables[i];
    // aligned_alloc wants a power-of-two alignment of at least a pointer and a size that
    // is a multiple of it.
    size_t align = sizeof(void*);
    while (align < static_cast<size_t>(table.alignment)) align *= 2;
    size_t size = static_cast<size_t>(table.size > 0 ? table.size : 1);
    table.base = aligned_alloc(align, (size + align - 1) / align * align);
    if (!table.base) {
      free_tables(codec);
      return false;
    }
    memset(table.base, 0, size);
  }
  return true;
}

int delete_codec(Codec& codec, int32_t (*release)(G711KitHandle)) {
  if (!codec.handle && !codec.tables) return 0;
  int rc = codec.handle && release(codec.handle) < 0 ? -1 : 0;
  free_tables(codec);
  return rc;
}

}  // namespace

extern "C" {

int G711Codec_CreateEncoder(int16_t payloadType, int16_t vad) {
  delete_codec(g_encoder, G711Kit_EncFree);
  if (!make_tables(g_encoder, G711Kit_EncMemTabs)) return -1;
  g_encControl = G711EncoderControl{};
  g_encControl.law = payloadType == 8 ? G711KIT_LAW_ALAW : G711KIT_LAW_ULAW;
  QEL_TRACE(QEL_TRACE_LEVEL_INFO, "EncoderCodec=%d\n", payloadType == 8 ? 8 : 0);
  g_encControl.vad = vad != 0 ? 1 : 0;
  QEL_TRACE(QEL_TRACE_LEVEL_INFO, "VadType=%d\n", vad);
  g_encControl.frames_per_call = G711KIT_FRAMES_PER_CALL;
  if (G711Kit_EncInit(G711KIT_VERSION, &g_encoder.handle, &g_encControl, g_encoder.tables) < 0) {
    free_tables(g_encoder);
    return -1;
  }
  return 0;
}

int G711Codec_CreateDecoder(int16_t payloadType) {
  delete_codec(g_decoder, G711Kit_DecFree);
  if (!make_tables(g_decoder, G711Kit_DecMemTabs)) return -1;
  g_decControl = G711DecoderControl{};
  if (payloadType == 8) {
    g_decControl.law = G711KIT_LAW_ALAW;
    QEL_TRACE(QEL_TRACE_LEVEL_INFO, "%s\n", "DecoderCodec=8");
  } else if (payloadType == 0) {
    g_decControl.law = G711KIT_LAW_ULAW;
    QEL_TRACE(QEL_TRACE_LEVEL_INFO, "%s\n", "DecoderCodec=0");
  }
  g_decControl.frames_per_call = G711KIT_FRAMES_PER_CALL;
  if (G711Kit_DecInit(G711KIT_VERSION, &g_decoder.handle, &g_decControl, g_decoder.tables) < 0) {
    free_tables(g_decoder);
    return -1;
  }
  return 0;
}

int G711Codec_Encode(const uint8_t* pcm, uint32_t inBytes, uint8_t* out, uint32_t capacity,
                     uint32_t* produced) {
  if (!g_encoder.handle || !pcm || !out || !produced) return -1;
  G711KitBuffer in{static_cast<int32_t>(inBytes), static_cast<int32_t>(inBytes), const_cast<uint8_t*>(pcm)};
  G711KitBuffer output{0, static_cast<int32_t>(capacity), out};
  int32_t rc = G711Kit_Encode(g_encoder.handle, &g_encControl, &in, &output);
  if (rc < 0) return -1;
  *produced = static_cast<uint32_t>(rc);
  return g_encControl.vad && g_encControl.frame_flag == 0 ? 1 : 0;
}

int G711Codec_Decode(const uint8_t* payload, uint32_t payloadBytes, uint8_t* out, uint32_t* produced,
                     int32_t frameFlag) {
  if (produced) *produced = 0;
  if (!g_decoder.handle || !out || !produced || payloadBytes > static_cast<uint32_t>(kInputCapacity)) return -1;
  g_decControl.frame_flag = frameFlag;
  G711KitBuffer in{static_cast<int32_t>(payloadBytes), kInputCapacity, const_cast<uint8_t*>(payload)};
  G711KitBuffer output{0, kPcmBytes, out};
  if (G711Kit_Decode(g_decoder.handle, &g_decControl, &in, &output) < 0) return -1;
  *produced = kPcmBytes;
  return 0;
}

int G711Codec_DeleteEncoder(void) { return delete_codec(g_encoder, G711Kit_EncFree); }

int G711Codec_DeleteDecoder(void) { return delete_codec(g_decoder, G711Kit_DecFree); }

}  // extern "C"

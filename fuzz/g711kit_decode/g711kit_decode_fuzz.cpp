// Fuzz target of the G.711 kit's decoder: a sequence of frames, each a gap flag, a length
// (up to 200, so refused lengths come too) and the payload, decoded in turn by one decoder
// whose law the first byte picks. Every accepted frame gives exactly 320 bytes.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "g711kit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  G711KitMemTable tables[G711KIT_NUM_MEMTABS];
  if (G711Kit_DecMemTabs(tables) != 0) abort();
  alignas(16) static uint8_t memory[G711KIT_NUM_MEMTABS][8192];
  for (int i = 0; i < G711KIT_NUM_MEMTABS; ++i) {
    if (tables[i].size > static_cast<int32_t>(sizeof memory[i])) abort();
    tables[i].base = memory[i];
  }
  G711DecoderControl control{0, (data[0] & 1) ? G711KIT_LAW_ALAW : G711KIT_LAW_ULAW, G711KIT_FRAMES_PER_CALL, 0, 0};
  G711KitHandle handle = nullptr;
  if (G711Kit_DecInit(G711KIT_VERSION, &handle, &control, tables) != 0) abort();
  size_t at = 1;
  while (at + 2 <= size) {
    int32_t gap = data[at] & 1;
    int32_t length = data[at + 1] % 201;
    at += 2;
    if (static_cast<size_t>(length) > size - at) length = static_cast<int32_t>(size - at);
    // The payload in a buffer of its own size, so a read past it is caught.
    uint8_t* payload = static_cast<uint8_t*>(malloc(length ? static_cast<size_t>(length) : 1));
    memcpy(payload, data + at, static_cast<size_t>(length));
    at += static_cast<size_t>(length);
    uint8_t pcm[G711KIT_PCM_BYTES + 1];
    pcm[G711KIT_PCM_BYTES] = 0x5A;
    control.frame_flag = gap;
    G711KitBuffer in{length, G711KIT_FRAME_BYTES, payload};
    G711KitBuffer out{0, G711KIT_PCM_BYTES, pcm};
    int32_t rc = G711Kit_Decode(handle, &control, &in, &out);
    free(payload);
    if (length > G711KIT_FRAME_BYTES) {
      if (rc != G711KIT_ERR_LENGTH) abort();
    } else if (rc != G711KIT_PCM_BYTES || out.length != G711KIT_PCM_BYTES || pcm[G711KIT_PCM_BYTES] != 0x5A) {
      abort();
    }
  }
  if (G711Kit_DecFree(handle) != 0) abort();
  return 0;
}

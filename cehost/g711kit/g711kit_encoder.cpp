// The kit's encoder: 20 ms of 16-bit PCM to a G.711 frame, or, with voice activity
// detection on, silence to comfort-noise frames (a SID when silence starts and every
// 500 ms, nothing in between).
#include <string.h>

#include <new>

#include "g711kit_internal.h"

using namespace g711kit;

namespace {

static_assert(alignof(EncoderState) <= alignof(double) && alignof(EncoderAux) <= alignof(double),
              "tables are checked for double alignment");

int32_t check_control(const G711EncoderControl* control) {
  if (!control) return G711KIT_ERR_ARGUMENT;
  if (int32_t rc = check_law(control->law)) return rc;
  if (control->frames_per_call != G711KIT_FRAMES_PER_CALL) return G711KIT_ERR_FRAMES;
  return 0;
}

int32_t encode_speech(EncoderAux& aux, const int16_t* pcm, G711KitBuffer* out) {
  cehost::spandsp()->g711_encode(&aux.g711, out->data, pcm, kSamples);
  out->length = G711KIT_FRAME_BYTES;
  return G711KIT_FRAME_BYTES;
}

// A silent frame: a SID at the start of silence and every 500 ms, else nothing.
int32_t encode_silence(NoiseAnalysis& analysis, const int16_t* pcm, G711KitBuffer* out) {
  bool starting = !analysis.silent;
  noise_analyse(analysis, pcm, starting);
  if (starting || analysis.sinceSid >= kSidEveryFrames - 1) {
    analysis.silent = 1;
    analysis.sinceSid = 0;
    noise_make_sid(analysis, out->data);
    out->length = G711KIT_SID_BYTES;
    return G711KIT_SID_BYTES;
  }
  ++analysis.sinceSid;
  out->length = 0;
  return 0;
}

}  // namespace

extern "C" {

int32_t G711Kit_EncMemTabs(G711KitMemTable* tables) {
  return tables_describe(tables, sizeof(EncoderState), alignof(EncoderState), sizeof(EncoderAux),
                         alignof(EncoderAux));
}

int32_t G711Kit_EncInit(const char* version, G711KitHandle* handle, G711EncoderControl* control,
                        G711KitMemTable* tables) {
  if (!handle) return G711KIT_ERR_ARGUMENT;
  if (int32_t rc = check_version(version)) return rc;
  if (int32_t rc = check_control(control)) return rc;
  if (int32_t rc = tables_check(tables, sizeof(EncoderState), sizeof(EncoderAux))) return rc;
  const cehost::SpandspCalls* dsp = cehost::spandsp();
  if (!dsp) return G711KIT_ERR_LIBRARY;
  auto* state = new (tables[1].base) EncoderState();
  auto* aux = new (tables[2].base) EncoderAux();
  vad_init(state->vad);
  dsp->g711_init(&aux->g711, control->law == G711KIT_LAW_ALAW ? G711_ALAW : G711_ULAW);
  auto* header = new (tables[0].base) Header{Kind::Encoder, control->law, state, aux};
  control->frame_flag = 1;
  *handle = header;
  return 0;
}

int32_t G711Kit_Encode(G711KitHandle handle, G711EncoderControl* control, const G711KitBuffer* in,
                       G711KitBuffer* out) {
  Header* header = header_of(handle, Kind::Encoder);
  if (!header || !in || !out || !control) return G711KIT_ERR_ARGUMENT;
  if (int32_t rc = check_control(control)) return rc;
  if (control->law != header->law) return G711KIT_ERR_LAW;
  if (in->length != G711KIT_PCM_BYTES || !in->data) return G711KIT_ERR_LENGTH;
  if (out->capacity < G711KIT_FRAME_BYTES || !out->data) return G711KIT_ERR_CAPACITY;
  int16_t pcm[kSamples];
  memcpy(pcm, in->data, sizeof pcm);  // the caller's bytes need not be aligned
  auto& state = *static_cast<EncoderState*>(header->state);
  auto& aux = *static_cast<EncoderAux*>(header->aux);
  bool speech = !control->vad || vad_is_speech(state.vad, power_to_dbov(frame_power(pcm, kSamples)));
  control->frame_flag = speech ? 1 : 0;
  if (speech) {
    state.noise.silent = 0;
    return encode_speech(aux, pcm, out);
  }
  return encode_silence(state.noise, pcm, out);
}

int32_t G711Kit_EncFree(G711KitHandle handle) {
  Header* header = header_of(handle, Kind::Encoder);
  if (!header) return G711KIT_ERR_ARGUMENT;
  header->kind = Kind{};  // a freed handle is refused from now on
  return 0;
}

}  // extern "C"

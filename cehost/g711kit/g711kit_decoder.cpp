// The kit's decoder: every call gives 20 ms of 16-bit PCM. A G.711 payload is decoded (a
// short one concealed to the full 20 ms), a payload of 1 to 11 bytes is a SID that starts or
// updates comfort noise, and an empty payload or a gap frame continues the comfort noise
// after a SID or is concealed after speech. Every frame played feeds the concealment's
// history, so a loss is filled from whatever was heard last.
#include <string.h>

#include <algorithm>
#include <new>

#include "g711kit_internal.h"

using namespace g711kit;

namespace {

static_assert(alignof(DecoderState) <= alignof(double) && alignof(DecoderAux) <= alignof(double),
              "tables are checked for double alignment");

// Before the first concealed sample spandsp rotates its history so that the oldest sample
// comes first, with a memcpy whose ranges overlap. The same rotation done here with
// std::rotate leaves it nothing to move.
void fillin(plc_state_t& plc, int16_t* pcm, int count) {
  if (plc.missing_samples == 0 && plc.buf_ptr != 0) {
    std::rotate(plc.history, plc.history + plc.buf_ptr, plc.history + PLC_HISTORY_LEN);
    plc.buf_ptr = 0;
  }
  cehost::spandsp()->plc_fillin(&plc, pcm, count);
}

int32_t check_control(const G711DecoderControl* control) {
  if (!control) return G711KIT_ERR_ARGUMENT;
  if (int32_t rc = check_law(control->law)) return rc;
  if (control->frames_per_call != G711KIT_FRAMES_PER_CALL) return G711KIT_ERR_FRAMES;
  return 0;
}

// Decodes what the payload holds and conceals the rest of the 20 ms.
void decode_speech(DecoderState& state, DecoderAux& aux, const uint8_t* payload, int length,
                   int16_t* pcm, G711DecoderControl* control) {
  cehost::spandsp()->g711_decode(&aux.g711, pcm, payload, length);
  cehost::spandsp()->plc_rx(&state.plc, pcm, length);
  if (length < kSamples) fillin(state.plc, pcm + length, kSamples - length);
  state.last = Last::Speech;
  control->frame_kind = length < kSamples ? G711KIT_FRAME_CONCEALED : G711KIT_FRAME_SPEECH;
  control->concealed = kSamples - length;
}

void play_comfort_noise(DecoderState& state, DecoderAux& aux, int16_t* pcm,
                        G711DecoderControl* control) {
  noise_generate(state.noise, aux.excitation, pcm, kSamples);
  cehost::spandsp()->plc_rx(&state.plc, pcm, kSamples);
  state.last = Last::ComfortNoise;
  control->frame_kind = G711KIT_FRAME_COMFORT_NOISE;
  control->concealed = 0;
}

void conceal(DecoderState& state, int16_t* pcm, G711DecoderControl* control) {
  fillin(state.plc, pcm, kSamples);
  control->frame_kind = G711KIT_FRAME_CONCEALED;
  control->concealed = kSamples;
}

}  // namespace

extern "C" {

int32_t G711Kit_DecMemTabs(G711KitMemTable* tables) {
  return tables_describe(tables, sizeof(DecoderState), alignof(DecoderState), sizeof(DecoderAux),
                         alignof(DecoderAux));
}

int32_t G711Kit_DecInit(const char* version, G711KitHandle* handle, G711DecoderControl* control,
                        G711KitMemTable* tables) {
  if (!handle) return G711KIT_ERR_ARGUMENT;
  if (int32_t rc = check_version(version)) return rc;
  if (int32_t rc = check_control(control)) return rc;
  if (int32_t rc = tables_check(tables, sizeof(DecoderState), sizeof(DecoderAux))) return rc;
  const cehost::SpandspCalls* dsp = cehost::spandsp();
  if (!dsp) return G711KIT_ERR_LIBRARY;
  auto* state = new (tables[1].base) DecoderState();
  auto* aux = new (tables[2].base) DecoderAux();
  dsp->plc_init(&state->plc);
  state->last = Last::Nothing;
  dsp->g711_init(&aux->g711, control->law == G711KIT_LAW_ALAW ? G711_ALAW : G711_ULAW);
  noise_excitation_init(aux->excitation);
  auto* header = new (tables[0].base) Header{Kind::Decoder, control->law, state, aux};
  control->frame_kind = G711KIT_FRAME_SPEECH;
  control->concealed = 0;
  *handle = header;
  return 0;
}

int32_t G711Kit_Decode(G711KitHandle handle, G711DecoderControl* control, const G711KitBuffer* in,
                       G711KitBuffer* out) {
  Header* header = header_of(handle, Kind::Decoder);
  if (!header || !in || !out || !control) return G711KIT_ERR_ARGUMENT;
  if (int32_t rc = check_control(control)) return rc;
  if (control->law != header->law) return G711KIT_ERR_LAW;
  if (in->length < 0 || in->length > G711KIT_FRAME_BYTES || (in->length > 0 && !in->data))
    return G711KIT_ERR_LENGTH;
  if (out->capacity < G711KIT_PCM_BYTES || !out->data) return G711KIT_ERR_CAPACITY;
  auto& state = *static_cast<DecoderState*>(header->state);
  auto& aux = *static_cast<DecoderAux*>(header->aux);
  int16_t pcm[kSamples];
  // A gap frame is a lost frame whatever it carries.
  int length = control->frame_flag ? 0 : in->length;
  if (length == 0) {
    if (state.last == Last::ComfortNoise)
      play_comfort_noise(state, aux, pcm, control);
    else
      conceal(state, pcm, control);
  } else if (length <= G711KIT_SID_BYTES) {
    noise_take_sid(state.noise, in->data, length);
    play_comfort_noise(state, aux, pcm, control);
  } else {
    decode_speech(state, aux, in->data, length, pcm, control);
  }
  memcpy(out->data, pcm, sizeof pcm);
  out->length = G711KIT_PCM_BYTES;
  return G711KIT_PCM_BYTES;
}

int32_t G711Kit_DecFree(G711KitHandle handle) {
  Header* header = header_of(handle, Kind::Decoder);
  if (!header) return G711KIT_ERR_ARGUMENT;
  header->kind = Kind{};
  return 0;
}

}  // extern "C"

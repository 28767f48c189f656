#include "ve_codec.h"

#include <algorithm>
#include <cstring>

#include <spandsp.h>

namespace ve {

namespace {
// spandsp rotates its history before the first concealed sample with a memcpy over
// overlapping ranges; rotating it here first leaves that copy nothing to do.
void fill_in(plc_state_t* plc, int16_t* pcm, int count) {
  if (plc->missing_samples == 0 && plc->buf_ptr != 0) {
    std::rotate(plc->history, plc->history + plc->buf_ptr, plc->history + PLC_HISTORY_LEN);
    plc->buf_ptr = 0;
  }
  plc_fillin(plc, pcm, count);
}
}  // namespace

G711Encoder::~G711Encoder() {
  if (state_) g711_free(state_);
}

bool G711Encoder::init(bool alaw, bool) {
  if (state_) g711_free(state_);
  state_ = g711_init(nullptr, alaw ? G711_ALAW : G711_ULAW);
  return state_ != nullptr;
}

size_t G711Encoder::encode(const int16_t* pcm, uint8_t* out, size_t capacity, bool* speech) {
  *speech = false;
  if (!state_ || capacity < kFramePayloadMax) return 0;
  *speech = true;
  return static_cast<size_t>(g711_encode(state_, out, pcm, kFrameSamples));
}

G711Decoder::~G711Decoder() {
  if (state_) g711_free(state_);
  if (plc_) plc_free(plc_);
}

bool G711Decoder::init(bool alaw) {
  if (state_) g711_free(state_);
  if (plc_) plc_free(plc_);
  state_ = g711_init(nullptr, alaw ? G711_ALAW : G711_ULAW);
  plc_ = plc_init(nullptr);
  noise_ = false;
  return state_ && plc_;
}

void G711Decoder::decode(const uint8_t* payload, size_t length, int16_t* pcm) {
  memset(pcm, 0, sizeof(int16_t) * kFrameSamples);
  if (!state_) return;
  if (length > kFramePayloadMax) length = kFramePayloadMax;
  const int decoded = g711_decode(state_, pcm, payload, static_cast<int>(length));
  if (decoded < kFrameSamples) fill_in(plc_, pcm + decoded, kFrameSamples - decoded);
  plc_rx(plc_, pcm, decoded);
  noise_ = false;
}

void G711Decoder::comfort_noise(const uint8_t*, size_t, int16_t* pcm) {
  memset(pcm, 0, sizeof(int16_t) * kFrameSamples);
  noise_ = true;
}

void G711Decoder::missing(int16_t* pcm) {
  memset(pcm, 0, sizeof(int16_t) * kFrameSamples);
  if (!noise_ && plc_) fill_in(plc_, pcm, kFrameSamples);
}

}  // namespace ve

#include "ve_codec.h"

#include <cstring>

namespace ve {

bool KitTables::allocate(const G711KitMemTable (&wanted)[G711KIT_NUM_MEMTABS]) {
  for (int i = 0; i < G711KIT_NUM_MEMTABS; ++i) {
    const G711KitMemTable& table = wanted[i];
    if (table.size < 0 || table.alignment <= 0 || (table.alignment & (table.alignment - 1))) return false;
    const size_t bytes = static_cast<size_t>(table.size) + static_cast<size_t>(table.alignment);
    memory_[i].reset(new uint8_t[bytes]());
    const uintptr_t raw = reinterpret_cast<uintptr_t>(memory_[i].get());
    const uintptr_t mask = static_cast<uintptr_t>(table.alignment) - 1;
    tables_[i] = table;
    tables_[i].base = reinterpret_cast<void*>((raw + mask) & ~mask);
  }
  return true;
}

G711Encoder::~G711Encoder() { release(); }

void G711Encoder::release() {
  if (handle_) G711Kit_EncFree(handle_);
  handle_ = nullptr;
}

bool G711Encoder::init(bool alaw, bool vad) {
  release();
  G711KitMemTable wanted[G711KIT_NUM_MEMTABS] = {};
  if (G711Kit_NumMemTabs() != G711KIT_NUM_MEMTABS || G711Kit_EncMemTabs(wanted) < 0) return false;
  if (!tables_.allocate(wanted)) return false;
  control_ = G711EncoderControl{alaw ? G711KIT_LAW_ALAW : G711KIT_LAW_ULAW, vad ? 1 : 0,
                                G711KIT_FRAMES_PER_CALL, 0};
  if (G711Kit_EncInit(G711KIT_VERSION, &handle_, &control_, tables_.tables()) < 0) {
    handle_ = nullptr;
    return false;
  }
  return true;
}

size_t G711Encoder::encode(const int16_t* pcm, uint8_t* out, size_t capacity, bool* speech) {
  *speech = false;
  if (!handle_ || capacity < kFramePayloadMax) return 0;
  uint8_t input[G711KIT_PCM_BYTES];
  memcpy(input, pcm, sizeof input);
  const G711KitBuffer in{G711KIT_PCM_BYTES, G711KIT_PCM_BYTES, input};
  G711KitBuffer output{0, static_cast<int32_t>(kFramePayloadMax), out};
  const int32_t produced = G711Kit_Encode(handle_, &control_, &in, &output);
  if (produced <= 0) return 0;
  *speech = control_.frame_flag == 1;
  return static_cast<size_t>(produced);
}

G711Decoder::~G711Decoder() { release(); }

void G711Decoder::release() {
  if (handle_) G711Kit_DecFree(handle_);
  handle_ = nullptr;
}

bool G711Decoder::init(bool alaw) {
  release();
  G711KitMemTable wanted[G711KIT_NUM_MEMTABS] = {};
  if (G711Kit_NumMemTabs() != G711KIT_NUM_MEMTABS || G711Kit_DecMemTabs(wanted) < 0) return false;
  if (!tables_.allocate(wanted)) return false;
  control_ = G711DecoderControl{0, alaw ? G711KIT_LAW_ALAW : G711KIT_LAW_ULAW, G711KIT_FRAMES_PER_CALL,
                                G711KIT_FRAME_SPEECH, 0};
  if (G711Kit_DecInit(G711KIT_VERSION, &handle_, &control_, tables_.tables()) < 0) {
    handle_ = nullptr;
    return false;
  }
  return true;
}

void G711Decoder::run(const uint8_t* payload, size_t length, bool gap, int16_t* pcm) {
  uint8_t output[G711KIT_PCM_BYTES] = {};
  if (handle_) {
    uint8_t input[kFramePayloadMax] = {};
    if (length > kFramePayloadMax) length = kFramePayloadMax;
    if (length) memcpy(input, payload, length);
    const G711KitBuffer in{static_cast<int32_t>(length), static_cast<int32_t>(kFramePayloadMax), input};
    G711KitBuffer out{0, G711KIT_PCM_BYTES, output};
    control_.frame_flag = gap ? 1 : 0;
    if (G711Kit_Decode(handle_, &control_, &in, &out) != G711KIT_PCM_BYTES) memset(output, 0, sizeof output);
  }
  memcpy(pcm, output, sizeof output);
}

void G711Decoder::decode(const uint8_t* payload, size_t length, int16_t* pcm) {
  // A speech payload as short as a descriptor would be taken for one: nothing that short
  // is 20 ms of G.711, so it is concealed instead.
  if (length <= kSidPayloadMax) {
    missing(pcm);
    return;
  }
  run(payload, length, false, pcm);
}

void G711Decoder::comfort_noise(const uint8_t* payload, size_t length, int16_t* pcm) {
  run(payload, length > kSidPayloadMax ? kSidPayloadMax : length, false, pcm);
}

void G711Decoder::missing(int16_t* pcm) { run(nullptr, 0, true, pcm); }

}  // namespace ve

// G.711 of one direction for the engine: 20 ms frames, loss concealment and comfort noise.
#pragma once
#include <cstddef>
#include <cstdint>

#include <spandsp.h>

namespace ve {

constexpr int kFrameSamples = 160;  // 20 ms at 8 kHz
constexpr size_t kFramePayloadMax = 160;

class G711Encoder {
 public:
  G711Encoder() = default;
  ~G711Encoder();
  G711Encoder(const G711Encoder&) = delete;
  G711Encoder& operator=(const G711Encoder&) = delete;

  // alaw: A-law, else µ-law. vad: silence goes as comfort-noise descriptors.
  bool init(bool alaw, bool vad);
  // One 20 ms frame: the payload length (0: nothing to send); `speech` false for a
  // comfort-noise descriptor or nothing.
  size_t encode(const int16_t* pcm, uint8_t* out, size_t capacity, bool* speech);

 private:
  g711_state_t* state_ = nullptr;
};

class G711Decoder {
 public:
  G711Decoder() = default;
  ~G711Decoder();
  G711Decoder(const G711Decoder&) = delete;
  G711Decoder& operator=(const G711Decoder&) = delete;

  bool init(bool alaw);
  // A received speech payload (up to 160 bytes).
  void decode(const uint8_t* payload, size_t length, int16_t* pcm);
  // A comfort-noise descriptor (RFC 3389): noise continues at its level.
  void comfort_noise(const uint8_t* payload, size_t length, int16_t* pcm);
  // No packet for this frame: concealment after speech, more noise after a descriptor.
  void missing(int16_t* pcm);

 private:
  g711_state_t* state_ = nullptr;
  plc_state_t* plc_ = nullptr;
  bool noise_ = false;
};

}  // namespace ve

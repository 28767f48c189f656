// G.711 of one direction for the engine over the G.711 codec kit: 20 ms frames, voice
// activity with RFC 3389 comfort noise, loss concealment.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include <g711kit.h>

namespace ve {

constexpr int kFrameSamples = 160;  // 20 ms at 8 kHz
constexpr size_t kFramePayloadMax = G711KIT_FRAME_BYTES;
constexpr size_t kSidPayloadMax = G711KIT_SID_BYTES;

// The kit's memory tables of one codec, allocated with the alignment the kit asks for.
class KitTables {
 public:
  bool allocate(const G711KitMemTable (&wanted)[G711KIT_NUM_MEMTABS]);
  G711KitMemTable* tables() { return tables_; }

 private:
  G711KitMemTable tables_[G711KIT_NUM_MEMTABS] = {};
  std::unique_ptr<uint8_t[]> memory_[G711KIT_NUM_MEMTABS];
};

class G711Encoder {
 public:
  G711Encoder() = default;
  ~G711Encoder();
  G711Encoder(const G711Encoder&) = delete;
  G711Encoder& operator=(const G711Encoder&) = delete;

  // alaw: A-law, else µ-law. vad: silence goes as comfort-noise descriptors.
  bool init(bool alaw, bool vad);
  // One 20 ms frame: the payload length (0: nothing to send); `speech` false for a
  // comfort-noise descriptor.
  size_t encode(const int16_t* pcm, uint8_t* out, size_t capacity, bool* speech);

 private:
  void release();
  KitTables tables_;
  G711KitHandle handle_ = nullptr;
  G711EncoderControl control_{};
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
  // A comfort-noise descriptor (RFC 3389; coefficients past the tenth are not used).
  void comfort_noise(const uint8_t* payload, size_t length, int16_t* pcm);
  // No packet for this frame: concealment after speech, more noise after a descriptor.
  void missing(int16_t* pcm);
  // The last frame was comfort noise (so a missing one continues it).
  bool in_noise() const { return control_.frame_kind == G711KIT_FRAME_COMFORT_NOISE; }

 private:
  void release();
  void run(const uint8_t* payload, size_t length, bool gap, int16_t* pcm);
  KitTables tables_;
  G711KitHandle handle_ = nullptr;
  G711DecoderControl control_{};
};

}  // namespace ve

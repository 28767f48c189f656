// The adaptive jitter buffer of the receive side (speexdsp), holding 20 ms frames of
// audio and comfort noise by RTP timestamp. The payloads stay in slots of this buffer's own,
// handed to speexdsp by pointer, so a frame costs no allocation and no copy inside it.
#pragma once
#include <cstddef>
#include <cstdint>

struct JitterBuffer_;

namespace ve {

class FrameBuffer {
 public:
  static constexpr size_t kMaxPayload = 160;

  FrameBuffer() = default;
  ~FrameBuffer();
  FrameBuffer(const FrameBuffer&) = delete;
  FrameBuffer& operator=(const FrameBuffer&) = delete;

  bool init();
  void reset();
  // false: the frame is too late to be played (or the buffer is not set up).
  bool put(uint8_t payloadType, uint32_t timestamp, uint16_t sequence, const uint8_t* data,
           size_t length);

  struct Frame {
    bool present;          // false: nothing for this 20 ms
    uint8_t payloadType;
    size_t length;
    uint8_t data[kMaxPayload];
  };
  // The next 20 ms; advances the buffer's clock.
  void get(Frame* frame);

 private:
  // One payload held for speexdsp; `data` is what it is given, `index` finds the slot again.
  struct Slot {
    uint16_t index;
    uint8_t data[kMaxPayload];
  };
  static constexpr int kSlots = 200;  // as many frames as speexdsp keeps at most
  static void release(void* data);
  void free_all();

  JitterBuffer_* buffer_ = nullptr;
  bool started_ = false;
  bool haveTimestamp_ = false;
  uint32_t lastTimestamp_ = 0;  // of the last frame put
  Slot slots_[kSlots];
  uint16_t free_[kSlots];  // indexes of the free slots, freeCount_ of them
  int freeCount_ = 0;
};

}  // namespace ve

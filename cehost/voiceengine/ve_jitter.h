// The adaptive jitter buffer of the receive side (speexdsp), holding 20 ms frames of
// audio and comfort noise by RTP timestamp.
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
  JitterBuffer_* buffer_ = nullptr;
  bool started_ = false;
};

}  // namespace ve

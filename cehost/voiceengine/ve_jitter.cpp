#include "ve_jitter.h"

#include <speex/speex_jitter.h>

#include "ve_codec.h"

namespace ve {

namespace {
constexpr int kMaxLatePercent = 1;
}

FrameBuffer::~FrameBuffer() {
  if (buffer_) jitter_buffer_destroy(buffer_);
}

bool FrameBuffer::init() {
  if (buffer_) jitter_buffer_destroy(buffer_);
  buffer_ = jitter_buffer_init(kFrameSamples);
  started_ = false;
  if (!buffer_) return false;
  // Hold enough delay that at most one packet in a hundred comes too late: a late frame is
  // lost audio, as a lost packet is.
  spx_int32_t lateRate = kMaxLatePercent;
  jitter_buffer_ctl(buffer_, JITTER_BUFFER_SET_MAX_LATE_RATE, &lateRate);
  return true;
}

void FrameBuffer::reset() {
  if (buffer_) jitter_buffer_reset(buffer_);
  started_ = false;
}

bool FrameBuffer::put(uint8_t payloadType, uint32_t timestamp, uint16_t sequence, const uint8_t* data,
                      size_t length) {
  if (!buffer_ || length > kMaxPayload) return false;
  // A frame that ends before what is being played cannot be played any more. It still goes
  // to the buffer, which learns from its lateness to hold more delay (and drops it).
  bool late = false;
  if (started_) {
    const int32_t ahead =
        static_cast<int32_t>(timestamp + kFrameSamples - static_cast<uint32_t>(jitter_buffer_get_pointer_timestamp(buffer_)));
    late = ahead <= 0;
  }
  JitterBufferPacket packet{};
  packet.data = const_cast<char*>(reinterpret_cast<const char*>(data));
  packet.len = static_cast<spx_uint32_t>(length);
  packet.timestamp = timestamp;
  packet.span = kFrameSamples;
  packet.sequence = sequence;
  packet.user_data = payloadType;
  jitter_buffer_put(buffer_, &packet);
  return !late;
}

void FrameBuffer::get(Frame* frame) {
  frame->present = false;
  frame->length = 0;
  if (!buffer_) return;
  JitterBufferPacket packet{};
  packet.data = reinterpret_cast<char*>(frame->data);
  packet.len = kMaxPayload;
  spx_int32_t offset = 0;
  if (jitter_buffer_get(buffer_, &packet, kFrameSamples, &offset) == JITTER_BUFFER_OK) {
    started_ = true;
    frame->present = true;
    frame->payloadType = static_cast<uint8_t>(packet.user_data);
    frame->length = packet.len;
  }
  jitter_buffer_tick(buffer_);
}

}  // namespace ve

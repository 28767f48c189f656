#include "ve_jitter.h"

#include <speex/speex_jitter.h>

#include <cstddef>
#include <cstring>

#include "ve_codec.h"

namespace ve {

namespace {
constexpr int kMaxLatePercent = 1;
}  // namespace

FrameBuffer::~FrameBuffer() {
  if (buffer_) jitter_buffer_destroy(buffer_);
}

bool FrameBuffer::init() {
  if (buffer_) jitter_buffer_destroy(buffer_);
  buffer_ = jitter_buffer_init(kFrameSamples);
  started_ = false;
  haveTimestamp_ = false;
  free_all();
  if (!buffer_) return false;
  // Hold enough delay that at most one packet in a hundred comes too late: a late frame is
  // lost audio, as a lost packet is.
  spx_int32_t lateRate = kMaxLatePercent;
  jitter_buffer_ctl(buffer_, JITTER_BUFFER_SET_MAX_LATE_RATE, &lateRate);
  // Payloads are handed over by pointer; speexdsp gives back those it drops.
  jitter_buffer_ctl(buffer_, JITTER_BUFFER_SET_DESTROY_CALLBACK, reinterpret_cast<void*>(&FrameBuffer::release));
  return true;
}

// speexdsp is done with a payload it dropped: its slot is free again. The slot's owner is
// found through the slot's place in its buffer's table.
void FrameBuffer::release(void* data) {
  auto* slot = reinterpret_cast<Slot*>(static_cast<uint8_t*>(data) - offsetof(Slot, data));
  auto* owner = reinterpret_cast<FrameBuffer*>(reinterpret_cast<uint8_t*>(slot - slot->index) -
                                               offsetof(FrameBuffer, slots_));
  owner->free_[owner->freeCount_++] = slot->index;
}

// Every slot free: after a reset speexdsp holds nothing (also no payload of a frame it
// dropped as hopelessly late without saying so).
void FrameBuffer::free_all() {
  freeCount_ = 0;
  for (int i = kSlots - 1; i >= 0; --i) {
    slots_[i].index = static_cast<uint16_t>(i);
    free_[freeCount_++] = static_cast<uint16_t>(i);
  }
}

void FrameBuffer::reset() {
  if (buffer_) jitter_buffer_reset(buffer_);
  free_all();
  started_ = false;
  haveTimestamp_ = false;
}

bool FrameBuffer::put(uint8_t payloadType, uint32_t timestamp, uint16_t sequence, const uint8_t* data,
                      size_t length) {
  if (!buffer_ || length > kMaxPayload) return false;
  // Every frame of one timing starts a whole number of frames after the others. A frame
  // that does not (a sender that started its clock again) starts a timing of its own: the
  // buffer starts again from it, so that no frame is ever played from inside another.
  if (haveTimestamp_ && static_cast<int32_t>(timestamp - lastTimestamp_) % static_cast<int32_t>(kFrameSamples) != 0)
    reset();
  haveTimestamp_ = true;
  lastTimestamp_ = timestamp;
  // A frame that ends before what is being played cannot be played any more. It still goes
  // to the buffer, which learns from its lateness to hold more delay (and drops it).
  bool late = false;
  if (started_) {
    const int32_t ahead =
        static_cast<int32_t>(timestamp + kFrameSamples - static_cast<uint32_t>(jitter_buffer_get_pointer_timestamp(buffer_)));
    late = ahead <= 0;
  }
  if (freeCount_ == 0) reset();  // slots of frames speexdsp dropped unsaid: it starts again
  Slot& slot = slots_[free_[--freeCount_]];
  memcpy(slot.data, data, length);
  JitterBufferPacket packet{};
  packet.data = reinterpret_cast<char*>(slot.data);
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
  spx_int32_t offset = 0;
  if (jitter_buffer_get(buffer_, &packet, kFrameSamples, &offset) == JITTER_BUFFER_OK) {
    started_ = true;
    frame->present = true;
    frame->payloadType = static_cast<uint8_t>(packet.user_data);
    frame->length = packet.len;
    memcpy(frame->data, packet.data, packet.len);
    release(packet.data);  // handed back to us with the frame
  }
  jitter_buffer_tick(buffer_);
}

}  // namespace ve

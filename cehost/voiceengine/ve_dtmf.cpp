#include "ve_dtmf.h"

namespace ve {

namespace {
constexpr uint8_t kVolume = 10;  // -10 dBm0
}

bool DtmfSender::start(uint8_t event, uint32_t timestamp) {
  if (pending() || event > 15) return false;
  active_ = true;
  event_ = event;
  timestamp_ = timestamp;
  ticks_ = 0;
  return true;
}

DtmfSender::Step DtmfSender::tick() {
  Step step{};
  if (endCopiesLeft_ > 0) {
    if (--endWait_ == 0) {
      step = {true, end_};
      endWait_ = kUpdateTicks;
      endCopiesLeft_--;
    }
    return step;
  }
  if (!active_) return step;
  ticks_++;
  const Packet packet{ticks_ == 1, timestamp_,
                      DtmfEvent{event_, ticks_ >= kEventTicks, kVolume,
                                static_cast<uint16_t>(ticks_ * kSamplesPerTick)}};
  if (ticks_ >= kEventTicks) {
    step = {true, packet};
    end_ = packet;
    endCopiesLeft_ = kEndCopies - 1;
    endWait_ = kUpdateTicks;
    active_ = false;
  } else if (ticks_ == 1 || ticks_ % kUpdateTicks == 0) {
    step = {true, packet};
  }
  return step;
}

int DtmfSender::take_ends(Packet* end) {
  const int copies = endCopiesLeft_;
  endCopiesLeft_ = 0;
  *end = end_;
  return copies;
}

bool DtmfReceiver::accept(uint32_t timestamp, const DtmfEvent& event) {
  if (event.event > 15) return false;
  for (int i = 0; i < filled_; ++i) {
    if (history_[i].timestamp == timestamp && history_[i].event == event.event) return false;
  }
  history_[next_] = Seen{timestamp, event.event};
  next_ = (next_ + 1) % kHistory;
  if (filled_ < kHistory) filled_++;
  return true;
}

}  // namespace ve

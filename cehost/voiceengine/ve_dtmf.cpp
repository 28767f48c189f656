#include "ve_dtmf.h"

namespace ve {

namespace {
constexpr uint8_t kVolume = 10;  // -10 dBm0
}

bool DtmfSender::start(uint8_t event, uint32_t timestamp) {
  if (active_ || event > 15) return false;
  active_ = true;
  event_ = event;
  timestamp_ = timestamp;
  ticks_ = 0;
  return true;
}

DtmfSender::Step DtmfSender::tick() {
  Step step{};
  if (!active_) return step;
  ticks_++;
  step.timestamp = timestamp_;
  step.payload.event = event_;
  step.payload.volume = kVolume;
  step.payload.duration = static_cast<uint16_t>(ticks_ * kSamplesPerTick);
  step.copies = 1;
  if (ticks_ == 1) {
    step.send = true;
    step.marker = true;
  } else if (ticks_ >= kEventTicks) {
    step.send = true;
    step.payload.end = true;
    step.copies = kEndCopies;
    active_ = false;
  } else if (ticks_ % kUpdateTicks == 0) {
    step.send = true;
  }
  return step;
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

// RFC 4733 telephone events: the sender's schedule of one 100 ms event and the receiver's
// recognition of each event once.
#pragma once
#include <cstdint>

#include "ve_rtp.h"

namespace ve {

// One event is sent over ten 10 ms ticks: the first packet (marker) after the first tick,
// updates every 50 ms, and the end packet three times when the 100 ms are over.
class DtmfSender {
 public:
  static constexpr int kEventTicks = 10;        // 100 ms
  static constexpr int kUpdateTicks = 5;        // 50 ms
  static constexpr int kEndCopies = 3;
  static constexpr uint16_t kSamplesPerTick = 80;

  bool active() const { return active_; }
  // Starts an event whose packets carry `timestamp`; false while one is being sent.
  bool start(uint8_t event, uint32_t timestamp);
  void cancel() { active_ = false; }

  struct Step {
    bool send;         // a packet is due after this tick
    bool marker;
    int copies;        // 1, or kEndCopies for the end
    uint32_t timestamp;
    DtmfEvent payload;
  };
  // Advances the event by one tick and says what to send.
  Step tick();

 private:
  bool active_ = false;
  uint8_t event_ = 0;
  uint32_t timestamp_ = 0;
  int ticks_ = 0;
};

class DtmfReceiver {
 public:
  void reset() { filled_ = 0; next_ = 0; }
  // true the first time an event (its timestamp and number) is seen, whatever packet of it
  // arrives first; its retransmissions and updates give false, also when they come late,
  // after a later event.
  bool accept(uint32_t timestamp, const DtmfEvent& event);

 private:
  static constexpr int kHistory = 8;
  struct Seen {
    uint32_t timestamp;
    uint8_t event;
  };
  Seen history_[kHistory] = {};
  int filled_ = 0;
  int next_ = 0;
};

}  // namespace ve

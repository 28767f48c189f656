// RFC 4733 telephone events: the sender's schedule of one 100 ms event and the receiver's
// recognition of each event once.
#pragma once
#include <cstdint>

#include "ve_rtp.h"

namespace ve {

// One event is sent over ten 10 ms ticks: the first packet (marker) after the first tick,
// updates every 50 ms, and the end packet when the 100 ms are over. The end packet goes out
// twice more, an update interval apart (RFC 4733 2.5.1.4), beside the audio. A next event
// that is due earlier takes the retransmissions still due first, at once: a receiver that
// follows one event at a time would take an end arriving during the next event for its end.
class DtmfSender {
 public:
  static constexpr int kEventTicks = 10;        // 100 ms
  static constexpr int kUpdateTicks = 5;        // 50 ms
  static constexpr int kEndCopies = 3;
  static constexpr uint16_t kSamplesPerTick = 80;

  // An event is being sent: its packets take the place of the audio.
  bool active() const { return active_; }
  // An event, or a retransmission of the last end packet, is still due.
  bool pending() const { return active_ || endCopiesLeft_ > 0; }
  // Starts an event whose packets carry `timestamp`; false while one is pending.
  bool start(uint8_t event, uint32_t timestamp);
  void cancel() {
    active_ = false;
    endCopiesLeft_ = 0;
  }

  struct Packet {
    bool marker;
    uint32_t timestamp;
    DtmfEvent payload;
  };
  // What to send after a tick: at most one packet.
  struct Step {
    bool send;
    Packet packet;
  };
  // Advances the event, or the retransmissions of its end, by one tick.
  Step tick();
  // The retransmissions of the last end still due, taken at once (a next event is to
  // start): their number, and the packet in *end.
  int take_ends(Packet* end);

 private:
  bool active_ = false;
  uint8_t event_ = 0;
  uint32_t timestamp_ = 0;
  int ticks_ = 0;
  Packet end_{};           // the last end packet sent
  int endCopiesLeft_ = 0;  // its retransmissions still due
  int endWait_ = 0;        // ticks until the next one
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

// The remote source of a receiving channel: sequence validation with probation (RFC 3550
// A.1), one source at a time, interarrival jitter (A.8) and the loss figures of a
// reception report block (A.3).
#pragma once
#include <cstdint>

namespace ve {

class RtpSource {
 public:
  // Verdict on one packet's header.
  enum class Verdict { Accept, Probation, Duplicate, Reject };

  void reset();
  // `arrival` is the arrival time in timestamp units. A packet from another SSRC than the
  // current source starts that SSRC's probation; it takes over once it has sent
  // kMinSequential packets in sequence.
  Verdict update(uint32_t ssrc, uint16_t sequence, uint32_t timestamp, uint32_t arrival);

  bool valid() const { return current_.state == State::Valid; }
  uint32_t ssrc() const { return current_.ssrc; }
  uint32_t received() const { return current_.received; }
  uint32_t expected() const;
  int32_t lost() const;
  uint32_t extended_max() const { return current_.cycles + current_.maxSeq; }
  uint32_t jitter() const { return static_cast<uint32_t>(current_.jitter >> 4); }
  // Fraction lost since the previous call (of 256), and the interval's counters reset.
  uint8_t fraction_lost_since_last();

 private:
  static constexpr int kMinSequential = 2;
  static constexpr uint16_t kMaxDropout = 3000;
  static constexpr uint16_t kMaxMisorder = 100;
  static constexpr uint32_t kSequenceMod = 1u << 16;

  enum class State { None, Probation, Valid };
  struct Track {
    State state = State::None;
    uint32_t ssrc = 0;
    uint16_t maxSeq = 0;
    uint32_t cycles = 0;
    uint32_t baseSeq = 0;
    uint32_t badSeq = kSequenceMod + 1;
    int probation = 0;
    uint32_t received = 0;
    uint32_t expectedPrior = 0;
    uint32_t receivedPrior = 0;
    bool haveTransit = false;
    int32_t transit = 0;
    uint32_t jitter = 0;  // scaled by 16
  };

  static void init_sequence(Track& track, uint16_t sequence);
  static Verdict advance(Track& track, uint16_t sequence);
  static void account_jitter(Track& track, uint32_t timestamp, uint32_t arrival);

  Track current_;
  Track candidate_;
};

}  // namespace ve

#include "ve_source.h"

#include <cstdlib>

namespace ve {

void RtpSource::reset() {
  current_ = Track();
  candidate_ = Track();
}

void RtpSource::init_sequence(Track& track, uint16_t sequence) {
  track.baseSeq = sequence;
  track.maxSeq = sequence;
  track.badSeq = kSequenceMod + 1;
  track.cycles = 0;
  track.received = 0;
  track.receivedPrior = 0;
  track.expectedPrior = 0;
}

// Sequence bookkeeping of a validated source: in order with a tolerated gap, a wrap, a
// large jump (accepted only when the next packet confirms it) or a late/duplicate packet.
RtpSource::Verdict RtpSource::advance(Track& track, uint16_t sequence) {
  const uint16_t delta = static_cast<uint16_t>(sequence - track.maxSeq);
  if (delta == 0 && track.received > 0) return Verdict::Duplicate;
  if (delta < kMaxDropout) {
    if (sequence < track.maxSeq) track.cycles += kSequenceMod;
    track.maxSeq = sequence;
  } else if (delta <= kSequenceMod - kMaxMisorder) {
    // A very large jump: the peer probably restarted. Resynchronise on the second packet.
    if (sequence == track.badSeq) {
      init_sequence(track, sequence);
      track.haveTransit = false;
    } else {
      track.badSeq = static_cast<uint16_t>(sequence + 1);
      return Verdict::Reject;
    }
  } else {
    // Late or duplicate within the misorder window: counted, played if the buffer still can.
  }
  track.received++;
  return Verdict::Accept;
}

void RtpSource::account_jitter(Track& track, uint32_t timestamp, uint32_t arrival) {
  const int32_t transit = static_cast<int32_t>(arrival - timestamp);
  if (track.haveTransit) {
    int32_t d = transit - track.transit;
    if (d < 0) d = -d;
    // J += (|D| - J) / 16, kept scaled by 16.
    track.jitter += static_cast<uint32_t>(d) - ((track.jitter + 8) >> 4);
  }
  track.transit = transit;
  track.haveTransit = true;
}

RtpSource::Verdict RtpSource::update(uint32_t ssrc, uint16_t sequence, uint32_t timestamp,
                                     uint32_t arrival) {
  if (current_.state == State::Valid && ssrc == current_.ssrc) {
    Verdict verdict = advance(current_, sequence);
    if (verdict == Verdict::Accept) account_jitter(current_, timestamp, arrival);
    return verdict;
  }
  // A source on probation: the current one before any source is valid, or a newcomer.
  Track& track = current_.state == State::Valid ? candidate_ : current_;
  if (track.state == State::None || track.ssrc != ssrc) {
    track = Track();
    track.state = State::Probation;
    track.ssrc = ssrc;
    init_sequence(track, sequence);
    track.maxSeq = static_cast<uint16_t>(sequence - 1);
    track.probation = kMinSequential;
  }
  if (sequence == static_cast<uint16_t>(track.maxSeq + 1)) {
    track.probation--;
    track.maxSeq = sequence;
    if (track.probation == 0) {
      init_sequence(track, sequence);
      track.state = State::Valid;
      track.received = 1;
      if (&track == &candidate_) {
        current_ = candidate_;
        candidate_ = Track();
      }
      current_.haveTransit = false;
      account_jitter(current_, timestamp, arrival);
      return Verdict::Accept;
    }
  } else {
    track.probation = kMinSequential - 1;
    track.maxSeq = sequence;
  }
  return Verdict::Probation;
}

uint32_t RtpSource::expected() const {
  if (current_.state != State::Valid) return 0;
  return extended_max() - current_.baseSeq + 1;
}

int32_t RtpSource::lost() const {
  if (current_.state != State::Valid) return 0;
  const int64_t lost = static_cast<int64_t>(expected()) - current_.received;
  // Clamped to the signed 24 bits of a report block.
  if (lost > 0x7fffff) return 0x7fffff;
  if (lost < -0x800000) return -0x800000;
  return static_cast<int32_t>(lost);
}

uint8_t RtpSource::fraction_lost_since_last() {
  if (current_.state != State::Valid) return 0;
  const uint32_t expectedNow = expected();
  const uint32_t expectedInterval = expectedNow - current_.expectedPrior;
  const uint32_t receivedInterval = current_.received - current_.receivedPrior;
  current_.expectedPrior = expectedNow;
  current_.receivedPrior = current_.received;
  if (expectedInterval == 0 || receivedInterval >= expectedInterval) return 0;
  const uint32_t lostInterval = expectedInterval - receivedInterval;
  return static_cast<uint8_t>((static_cast<uint64_t>(lostInterval) << 8) / expectedInterval);
}

}  // namespace ve

// The audio processing stages of one direction over webrtc-audio-processing: echo control
// (with the playout as reverse stream), noise suppression, gain control and voice
// detection, each off until switched on. Works on 10 ms of 8 kHz mono. The library and its
// processor are made when a stage is first switched on: a direction that never processes
// audio never loads them.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>

namespace webrtc {
class AudioProcessing;
}

namespace ve {

class Apm {
 public:
  static constexpr int kSamples = 80;

  Apm();
  ~Apm();
  Apm(const Apm&) = delete;
  Apm& operator=(const Apm&) = delete;

  // Each returns false when the library refuses the setting (or cannot be loaded).
  bool set_vad(bool on);
  bool set_vad_type(int type);       // 0..2: the detector's likelihood, lowest first
  bool set_ns(bool on);
  bool set_ns_policy(int policy);    // 0..3: suppression level, lowest first
  bool set_ec(bool on);
  bool set_ec_type(int type);        // 0..4 mobile echo control routing, 5..6 full AEC
  bool set_agc(bool on);
  // true when some stage is on (otherwise process() leaves the audio as it is).
  bool any_on() const;

  // Runs the near-end stages over 10 ms in place; `voice` gets the detector's verdict
  // (true when the detector is off).
  void process(int16_t* samples, bool* voice);
  // Feeds 10 ms of what the loudspeaker plays (echo reference).
  void reverse(const int16_t* samples);

 private:
  bool apply_ec();
  // The processor, made now if it is not yet; false when it cannot be (under mutex_).
  bool made();
  bool apply_vad_type(int type);
  bool apply_ns_policy(int policy);

  mutable std::mutex mutex_;
  std::unique_ptr<webrtc::AudioProcessing> apm_;
  bool failed_ = false;  // the processor could not be made
  bool vad_ = false, ns_ = false, ec_ = false, agc_ = false;
  int ecType_ = 1;
  int vadType_ = -1, nsPolicy_ = -1;  // set before the processor was made; -1: never set
};

}  // namespace ve

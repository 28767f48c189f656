#include "ve_apm.h"

#include <cstring>

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include "cehost/lazy_library.h"

namespace ve {

namespace {
constexpr int kRate = 8000;
// The echo path delay the canceller is told: one capture and one playout buffer.
constexpr int kStreamDelayMs = 20;
constexpr int kFullAecFirstType = 5;

bool ok(int result) { return result == webrtc::AudioProcessing::kNoError; }

void fill(webrtc::AudioFrame& frame, const int16_t* samples) {
  frame.sample_rate_hz_ = kRate;
  frame.samples_per_channel_ = Apm::kSamples;
  frame.num_channels_ = 1;
  memcpy(frame.data_, samples, sizeof(int16_t) * Apm::kSamples);
}
}  // namespace

Apm::Apm() = default;

Apm::~Apm() = default;

bool Apm::made() {
  if (apm_) return true;
  if (failed_) return false;
  static cehost::LazyLibrary library(CEHOST_SONAME_WEBRTC_APM);
  using Create = webrtc::AudioProcessing* (*)();
  // webrtc::AudioProcessing::Create(), by its C++ name.
  const auto create = reinterpret_cast<Create>(library.symbol("_ZN6webrtc15AudioProcessing6CreateEv"));
  apm_.reset(create ? create() : nullptr);
  if (apm_ && !ok(apm_->Initialize(kRate, kRate, kRate, webrtc::AudioProcessing::kMono,
                                   webrtc::AudioProcessing::kMono, webrtc::AudioProcessing::kMono))) {
    apm_.reset();
  }
  failed_ = !apm_;
  // Levels chosen while nothing was on take effect now.
  if (apm_ && vadType_ >= 0) apply_vad_type(vadType_);
  if (apm_ && nsPolicy_ >= 0) apply_ns_policy(nsPolicy_);
  return apm_ != nullptr;
}

bool Apm::set_vad(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!on && !apm_) {
    vad_ = false;
    return !failed_;
  }
  if (!made() || !ok(apm_->voice_detection()->Enable(on))) return false;
  vad_ = on;
  return true;
}

bool Apm::apply_vad_type(int type) {
  static constexpr webrtc::VoiceDetection::Likelihood kLevels[] = {
      webrtc::VoiceDetection::kVeryLowLikelihood, webrtc::VoiceDetection::kLowLikelihood,
      webrtc::VoiceDetection::kModerateLikelihood};
  return ok(apm_->voice_detection()->set_likelihood(kLevels[type]));
}

bool Apm::set_vad_type(int type) {
  if (type < 0 || type > 2) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (failed_) return false;
  if (!apm_) {
    vadType_ = type;
    return true;
  }
  return apply_vad_type(type);
}

bool Apm::set_ns(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!on && !apm_) {
    ns_ = false;
    return !failed_;
  }
  if (!made() || !ok(apm_->noise_suppression()->Enable(on))) return false;
  ns_ = on;
  return true;
}

bool Apm::apply_ns_policy(int policy) {
  static constexpr webrtc::NoiseSuppression::Level kLevels[] = {
      webrtc::NoiseSuppression::kLow, webrtc::NoiseSuppression::kModerate,
      webrtc::NoiseSuppression::kHigh, webrtc::NoiseSuppression::kVeryHigh};
  return ok(apm_->noise_suppression()->set_level(kLevels[policy]));
}

bool Apm::set_ns_policy(int policy) {
  if (policy < 0 || policy > 3) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (failed_) return false;
  if (!apm_) {
    nsPolicy_ = policy;
    return true;
  }
  return apply_ns_policy(policy);
}

// The mobile canceller and the full one exclude each other: only the one the type names
// is on.
bool Apm::apply_ec() {
  const bool full = ecType_ >= kFullAecFirstType;
  if (!ec_) {
    return ok(apm_->echo_control_mobile()->Enable(false)) &&
           ok(apm_->echo_cancellation()->Enable(false));
  }
  if (full) {
    static constexpr webrtc::EchoCancellation::SuppressionLevel kLevels[] = {
        webrtc::EchoCancellation::kModerateSuppression, webrtc::EchoCancellation::kHighSuppression};
    return ok(apm_->echo_control_mobile()->Enable(false)) &&
           ok(apm_->echo_cancellation()->set_suppression_level(kLevels[ecType_ - kFullAecFirstType])) &&
           ok(apm_->echo_cancellation()->Enable(true));
  }
  static constexpr webrtc::EchoControlMobile::RoutingMode kModes[] = {
      webrtc::EchoControlMobile::kQuietEarpieceOrHeadset, webrtc::EchoControlMobile::kEarpiece,
      webrtc::EchoControlMobile::kLoudEarpiece, webrtc::EchoControlMobile::kSpeakerphone,
      webrtc::EchoControlMobile::kLoudSpeakerphone};
  return ok(apm_->echo_cancellation()->Enable(false)) &&
         ok(apm_->echo_control_mobile()->set_routing_mode(kModes[ecType_])) &&
         ok(apm_->echo_control_mobile()->Enable(true));
}

bool Apm::set_ec(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!on && !apm_) {
    ec_ = false;
    return !failed_;
  }
  if (!made()) return false;
  const bool before = ec_;
  ec_ = on;
  if (apply_ec()) return true;
  ec_ = before;
  apply_ec();
  return false;
}

bool Apm::set_ec_type(int type) {
  if (type < 0 || type > 6) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (failed_) return false;
  if (!apm_) {
    ecType_ = type;  // applied when the canceller is switched on
    return true;
  }
  const int before = ecType_;
  ecType_ = type;
  if (apply_ec()) return true;
  ecType_ = before;
  apply_ec();
  return false;
}

bool Apm::set_agc(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!on && !apm_) {
    agc_ = false;
    return !failed_;
  }
  if (!made()) return false;
  if (on && !ok(apm_->gain_control()->set_mode(webrtc::GainControl::kAdaptiveDigital))) return false;
  if (!ok(apm_->gain_control()->Enable(on))) return false;
  agc_ = on;
  return true;
}

bool Apm::any_on() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return apm_ && (vad_ || ns_ || ec_ || agc_);
}

void Apm::process(int16_t* samples, bool* voice) {
  *voice = true;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!apm_ || !(vad_ || ns_ || ec_ || agc_)) return;
  webrtc::AudioFrame frame;
  fill(frame, samples);
  if (ec_) apm_->set_stream_delay_ms(kStreamDelayMs);
  if (!ok(apm_->ProcessStream(&frame))) return;
  memcpy(samples, frame.data_, sizeof(int16_t) * kSamples);
  if (vad_) *voice = apm_->voice_detection()->stream_has_voice();
}

void Apm::reverse(const int16_t* samples) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!apm_ || !ec_) return;
  webrtc::AudioFrame frame;
  fill(frame, samples);
  apm_->ProcessReverseStream(&frame);
}

}  // namespace ve

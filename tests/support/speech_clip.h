// A speech-like test clip: syllables of voiced sound (harmonics of a gliding pitch, shaped by
// two formants) 80-250 ms long under smooth envelopes, between pauses of 30-300 ms, after a
// lead-in of silence. The same seed gives the same clip.
#pragma once
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace imstest {

inline std::vector<int16_t> speech_clip(double seconds, uint32_t seed, double leadSeconds = 0.3) {
  constexpr double kRate = 8000;
  std::mt19937 random(seed);
  auto uniform = [&](double low, double high) { return std::uniform_real_distribution<double>(low, high)(random); };
  std::vector<int16_t> clip(static_cast<size_t>(seconds * kRate), 0);
  size_t at = static_cast<size_t>(leadSeconds * kRate);
  while (at < clip.size()) {
    const size_t length = static_cast<size_t>(uniform(0.08, 0.25) * kRate);
    const double pitchStart = uniform(100, 220), pitchEnd = uniform(100, 220);
    const double f1 = uniform(300, 800), f2 = uniform(900, 2200), level = uniform(3000, 10000);
    double phase = 0;
    for (size_t i = 0; i < length && at + i < clip.size(); ++i) {
      const double t = double(i) / double(length);
      const double pitch = pitchStart + (pitchEnd - pitchStart) * t;
      phase += 2 * M_PI * pitch / kRate;
      double v = 0;
      for (int k = 1; k * pitch < 3500; ++k) {
        const double f = k * pitch;
        const double weight = (1 + 3 * std::exp(-std::pow((f - f1) / 150, 2)) + 2 * std::exp(-std::pow((f - f2) / 200, 2))) / k;
        v += weight * std::sin(k * phase);
      }
      const double envelope = std::pow(std::sin(M_PI * t), 2);
      clip[at + i] = static_cast<int16_t>(std::lround(std::max(-32000.0, std::min(32000.0, level * envelope * v / 3))));
    }
    at += length + static_cast<size_t>(uniform(0.03, 0.3) * kRate);
  }
  return clip;
}

}  // namespace imstest

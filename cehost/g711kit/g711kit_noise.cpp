// Comfort noise (RFC 3389): the encoder describes silence by its level in -dBov and ten
// reflection coefficients of an all-pole model (autocorrelation, then Levinson-Durbin);
// the decoder plays white noise through the lattice synthesis filter of those
// coefficients, scaled so that the output has the described level.
#include <math.h>
#include <string.h>

#include "g711kit_internal.h"

namespace g711kit {

namespace {
constexpr double kFullScale = 32767.0;           // 0 dBov: a full-scale square wave
constexpr double kExcitationDbov = -20.0;        // level the excitation is generated at
constexpr double kSmoothing = 0.25;              // weight of a new frame in the analysis
constexpr double kWhiteNoiseCorrection = 1.0001; // keeps the recursion well conditioned
constexpr int kLevelMax = 127;

// Reflection coefficients of the autocorrelation (Levinson-Durbin), for the prediction
// error filter A(z) = 1 + sum a[j] z^-j.
void levinson(const double* acf, double* refl) {
  double a[kOrder + 1] = {1.0};
  double error = acf[0] * kWhiteNoiseCorrection;
  for (int i = 1; i <= kOrder; ++i) {
    if (error <= 0.0) {
      for (int j = i; j <= kOrder; ++j) refl[j - 1] = 0.0;
      return;
    }
    double acc = acf[i];
    for (int j = 1; j < i; ++j) acc += a[j] * acf[i - j];
    double k = -acc / error;
    if (k > 0.999) k = 0.999;
    if (k < -0.999) k = -0.999;
    double next[kOrder + 1];
    for (int j = 1; j < i; ++j) next[j] = a[j] + k * a[i - j];
    for (int j = 1; j < i; ++j) a[j] = next[j];
    a[i] = k;
    refl[i - 1] = k;
    error *= 1.0 - k * k;
  }
}

uint8_t quantise_reflection(double k) {
  long q = lround(k * 128.0) + 127;
  return static_cast<uint8_t>(q < 0 ? 0 : (q > 254 ? 254 : q));
}

double dequantise_reflection(uint8_t q) { return (static_cast<int>(q) - 127) / 128.0; }
}  // namespace

double frame_power(const int16_t* pcm, int count) {
  double sum = 0.0;
  for (int i = 0; i < count; ++i) sum += static_cast<double>(pcm[i]) * pcm[i];
  return count > 0 ? sum / count : 0.0;
}

double power_to_dbov(double power) {
  if (power <= 0.0) return -200.0;
  return 10.0 * log10(power / (kFullScale * kFullScale));
}

void noise_analyse(NoiseAnalysis& analysis, const int16_t* pcm, bool restart) {
  double acf[kOrder + 1];
  for (int lag = 0; lag <= kOrder; ++lag) {
    double sum = 0.0;
    for (int n = lag; n < kSamples; ++n) sum += static_cast<double>(pcm[n]) * pcm[n - lag];
    acf[lag] = sum / kSamples;
  }
  if (restart || analysis.frames == 0) {
    memcpy(analysis.acf, acf, sizeof acf);
    analysis.frames = 1;
    return;
  }
  for (int lag = 0; lag <= kOrder; ++lag)
    analysis.acf[lag] += kSmoothing * (acf[lag] - analysis.acf[lag]);
  ++analysis.frames;
}

void noise_make_sid(const NoiseAnalysis& analysis, uint8_t* sid) {
  double level = -power_to_dbov(analysis.acf[0]);
  long rounded = lround(level);
  sid[0] = static_cast<uint8_t>(rounded < 0 ? 0 : (rounded > kLevelMax ? kLevelMax : rounded));
  double refl[kOrder];
  levinson(analysis.acf, refl);
  for (int i = 0; i < kOrder; ++i) sid[1 + i] = quantise_reflection(refl[i]);
}

void noise_take_sid(NoiseSynthesis& synthesis, const uint8_t* sid, int length) {
  int level = sid[0] & 0x7F;  // the top bit is unused
  int order = length - 1;
  if (order > kOrder) order = kOrder;
  double gainSquared = 1.0;  // prediction gain of the model: output power / excitation power
  for (int i = 0; i < kOrder; ++i) {
    synthesis.refl[i] = i < order ? dequantise_reflection(sid[1 + i]) : 0.0;
    gainSquared *= 1.0 - synthesis.refl[i] * synthesis.refl[i];
  }
  synthesis.order = order;
  double target = kFullScale * pow(10.0, -level / 20.0);
  double excitation = kFullScale * pow(10.0, kExcitationDbov / 20.0);
  synthesis.gain = target * sqrt(gainSquared) / excitation;
}

void noise_generate(NoiseSynthesis& synthesis, noise_state_t& excitation, int16_t* pcm, int count) {
  double* back = synthesis.lattice;
  const double* k = synthesis.refl;
  for (int n = 0; n < count; ++n) {
    double f = synthesis.gain * cehost::spandsp()->noise(&excitation);
    for (int i = synthesis.order; i >= 1; --i) {
      f -= k[i - 1] * back[i - 1];
      back[i] = k[i - 1] * f + back[i - 1];
    }
    back[0] = f;
    long sample = lround(f);
    pcm[n] = static_cast<int16_t>(sample > 32767 ? 32767 : (sample < -32768 ? -32768 : sample));
  }
}

void noise_excitation_init(noise_state_t& excitation) {
  cehost::spandsp()->noise_init_dbov(&excitation, 0x1F2E3D4C, static_cast<float>(kExcitationDbov), NOISE_CLASS_AWGN, 7);
}

}  // namespace g711kit

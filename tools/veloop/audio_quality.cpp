#include "audio_quality.h"

#include <sndfile.h>
#include <spandsp.h>

#include <algorithm>
#include <cmath>

namespace quality {

namespace {

constexpr int kDecimation = 4;  // the coarse search runs at 2 kHz
constexpr double kSnrLow = -10.0;
constexpr double kSnrHigh = 35.0;
constexpr double kAudible = 64.0;  // RMS of input that G.711 does not round to silence
constexpr size_t kUtteranceGap = 5;  // 100 ms without speech end an utterance
constexpr int kRealign = 480;        // an utterance is looked for 60 ms around the call's lag

double energy(const Samples& s, size_t from, size_t count) {
  double sum = 0;
  for (size_t i = from; i < from + count && i < s.size(); ++i) sum += double(s[i]) * s[i];
  return sum;
}

// Sample of out aligned with ref[i]; false past either end.
bool aligned(const Samples& out, size_t i, int lag, int16_t* value) {
  const long long at = static_cast<long long>(i) + lag;
  if (at < 0 || at >= static_cast<long long>(out.size())) return false;
  *value = out[static_cast<size_t>(at)];
  return true;
}

std::vector<double> decimate(const Samples& s) {
  std::vector<double> d(s.size() / kDecimation);
  for (size_t i = 0; i < d.size(); ++i) {
    double sum = 0;
    for (int k = 0; k < kDecimation; ++k) sum += s[i * kDecimation + k];
    d[i] = sum / kDecimation;
  }
  return d;
}

template <typename T>
double correlation_at(const std::vector<T>& ref, const std::vector<T>& out, long long lag) {
  double sum = 0;
  const long long first = std::max(0LL, -lag);
  const long long last = std::min(static_cast<long long>(ref.size()), static_cast<long long>(out.size()) - lag);
  for (long long i = first; i < last; ++i) sum += double(ref[i]) * double(out[i + lag]);
  return sum;
}

// Lag of a 10 ms block: that of its 20 ms segment.
int block_lag(const std::vector<int>& lags, size_t block, int lag) {
  const size_t segment = block * kEnvelope / kSegment;
  return segment < lags.size() ? lags[segment] : lag;
}

std::vector<double> log_envelope(const Samples& s, size_t blocks, const std::vector<int>* lags, int lag) {
  std::vector<double> env(blocks);
  for (size_t b = 0; b < blocks; ++b) {
    const int at = lags ? block_lag(*lags, b, lag) : 0;
    double sum = 0;
    for (size_t i = b * kEnvelope; i < (b + 1) * kEnvelope; ++i) {
      int16_t v = 0;
      if (aligned(s, i, at, &v)) sum += double(v) * v;
    }
    env[b] = 10 * std::log10(sum / kEnvelope + 1);
  }
  return env;
}

double correlation_over(const Samples& ref, const Samples& out, size_t from, size_t to, int lag) {
  double sum = 0;
  for (size_t i = from; i < to; ++i) {
    int16_t v = 0;
    if (aligned(out, i, lag, &v)) sum += double(ref[i]) * v;
  }
  return sum;
}

}  // namespace

std::vector<int> segment_lags(const Samples& ref, const Samples& out, int lag) {
  const std::vector<bool> speech = speech_segments(ref);
  std::vector<int> lags(speech.size(), lag);
  int current = lag;
  size_t s = 0;
  while (s < speech.size()) {
    if (!speech[s]) {
      lags[s++] = current;
      continue;
    }
    // The utterance: speech segments with pauses shorter than kUtteranceGap between them.
    size_t last = s;
    for (size_t t = s, gap = 0; t < speech.size() && gap < kUtteranceGap; ++t) {
      if (speech[t]) {
        last = t;
        gap = 0;
      } else {
        ++gap;
      }
    }
    double best = 0;
    bool found = false;
    for (int candidate = lag - kRealign; candidate <= lag + kRealign; ++candidate) {
      const double c = correlation_over(ref, out, s * kSegment, (last + 1) * kSegment, candidate);
      if (!found || c > best) {
        best = c;
        current = candidate;
        found = true;
      }
    }
    for (size_t t = s; t <= last; ++t) lags[t] = current;
    s = last + 1;
  }
  return lags;
}

Alignment align(const Samples& ref, const Samples& out, int minLag, int maxLag) {
  if (ref.size() < static_cast<size_t>(kSegment) || out.size() < static_cast<size_t>(kSegment) || minLag > maxLag) {
    return {false, 0};
  }
  const std::vector<double> r = decimate(ref);
  const std::vector<double> o = decimate(out);
  double best = 0;
  long long coarse = 0;
  bool found = false;
  for (long long lag = minLag / kDecimation; lag <= maxLag / kDecimation; ++lag) {
    const double c = correlation_at(r, o, lag);
    if (!found || c > best) {
      best = c;
      coarse = lag;
      found = true;
    }
  }
  if (!found || best <= 0) return {false, 0};
  int fine = static_cast<int>(coarse * kDecimation);
  double fineBest = 0;
  bool fineFound = false;
  for (long long lag = coarse * kDecimation - 2 * kDecimation; lag <= coarse * kDecimation + 2 * kDecimation; ++lag) {
    if (lag < minLag || lag > maxLag) continue;
    const double c = correlation_at(ref, out, lag);
    if (!fineFound || c > fineBest) {
      fineBest = c;
      fine = static_cast<int>(lag);
      fineFound = true;
    }
  }
  return {fineFound && fineBest > 0, fine};
}

std::vector<bool> speech_segments(const Samples& ref) {
  const size_t count = ref.size() / kSegment;
  std::vector<double> energies(count);
  double loudest = 0;
  for (size_t s = 0; s < count; ++s) {
    energies[s] = energy(ref, s * kSegment, kSegment);
    loudest = std::max(loudest, energies[s]);
  }
  std::vector<bool> speech(count);
  for (size_t s = 0; s < count; ++s) speech[s] = loudest > 0 && energies[s] > loudest * 1e-4;
  return speech;
}

double segmental_snr(const Samples& ref, const Samples& out, int lag) {
  const std::vector<bool> speech = speech_segments(ref);
  const std::vector<int> lags = segment_lags(ref, out, lag);
  double total = 0;
  int segments = 0;
  for (size_t s = 0; s < speech.size(); ++s) {
    if (!speech[s]) continue;
    double signal = 0, error = 0;
    bool covered = true;
    for (size_t i = s * kSegment; i < (s + 1) * kSegment; ++i) {
      int16_t v = 0;
      if (!aligned(out, i, lags[s], &v)) {
        covered = false;
        break;
      }
      signal += double(ref[i]) * ref[i];
      error += (double(ref[i]) - v) * (double(ref[i]) - v);
    }
    double snr = kSnrLow;
    if (covered) snr = error == 0 ? kSnrHigh : std::clamp(10 * std::log10(signal / error), kSnrLow, kSnrHigh);
    total += snr;
    segments++;
  }
  return segments ? total / segments : kSnrLow;
}

double envelope_correlation(const Samples& ref, const Samples& out, int lag) {
  // The blocks of ref that out covers whole.
  const long long lastSample = std::min(static_cast<long long>(ref.size()), static_cast<long long>(out.size()) - lag);
  const long long firstBlock = lag < 0 ? (-static_cast<long long>(lag) + kEnvelope - 1) / kEnvelope : 0;
  if (lastSample <= firstBlock * kEnvelope) return 0;
  const size_t blocks = static_cast<size_t>(lastSample / kEnvelope);
  const std::vector<int> lags = segment_lags(ref, out, lag);
  const std::vector<double> a = log_envelope(ref, blocks, nullptr, 0);
  const std::vector<double> b = log_envelope(out, blocks, &lags, lag);
  const size_t from = static_cast<size_t>(firstBlock);
  const double n = double(blocks - from);
  if (n < 2) return 0;
  double ma = 0, mb = 0;
  for (size_t i = from; i < blocks; ++i) {
    ma += a[i];
    mb += b[i];
  }
  ma /= n;
  mb /= n;
  double sab = 0, saa = 0, sbb = 0;
  for (size_t i = from; i < blocks; ++i) {
    sab += (a[i] - ma) * (b[i] - mb);
    saa += (a[i] - ma) * (a[i] - ma);
    sbb += (b[i] - mb) * (b[i] - mb);
  }
  return saa > 0 && sbb > 0 ? sab / std::sqrt(saa * sbb) : 0;
}

int longest_silence_in_speech(const Samples& ref, const Samples& out, int lag) {
  const std::vector<bool> speech = speech_segments(ref);
  const std::vector<int> lags = segment_lags(ref, out, lag);
  int longest = 0;
  size_t runStart = 0;
  int run = 0;
  // A run counts where the input was audible over it: G.711 itself rounds the quiet edges
  // of a syllable to zero.
  auto close_run = [&] {
    if (run > longest && energy(ref, runStart, static_cast<size_t>(run)) / run >= kAudible * kAudible) longest = run;
    run = 0;
  };
  for (size_t i = 0; i < speech.size() * kSegment; ++i) {
    // Inside speech: a segment that follows speech. At the onset of a syllable a lost frame
    // can only be concealed from the pause before it, which is silence.
    const size_t segment = i / kSegment;
    const bool inside = speech[segment] && segment > 0 && speech[segment - 1];
    int16_t v = 1;
    if (!inside || !aligned(out, i, lags[segment], &v) || v != 0) {
      close_run();
      continue;
    }
    if (run++ == 0) runStart = i;
  }
  close_run();
  return longest;
}

std::string dtmf_digits(const Samples& samples) {
  dtmf_rx_state_t* detector = dtmf_rx_init(nullptr, nullptr, nullptr);
  if (!detector) return std::string();
  std::string digits;
  char got[64];
  for (size_t at = 0; at < samples.size(); at += kSegment) {
    const int count = static_cast<int>(std::min<size_t>(kSegment, samples.size() - at));
    dtmf_rx(detector, samples.data() + at, count);
    const size_t n = dtmf_rx_get(detector, got, sizeof got - 1);
    digits.append(got, n);
  }
  dtmf_rx_free(detector);
  return digits;
}

bool read_wav(const std::string& path, Samples* out, std::string* error) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) {
    *error = "cannot read " + path + ": " + sf_strerror(nullptr);
    return false;
  }
  if (info.samplerate != kRate || info.channels != 1) {
    sf_close(f);
    *error = path + " is not 8000 Hz mono";
    return false;
  }
  out->assign(static_cast<size_t>(info.frames), 0);
  const sf_count_t got = info.frames > 0 ? sf_readf_short(f, out->data(), info.frames) : 0;
  sf_close(f);
  out->resize(static_cast<size_t>(got > 0 ? got : 0));
  return true;
}

bool write_wav(const std::string& path, const Samples& samples, std::string* error) {
  SF_INFO info{};
  info.samplerate = kRate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) {
    *error = "cannot write " + path + ": " + sf_strerror(nullptr);
    return false;
  }
  const sf_count_t n = static_cast<sf_count_t>(samples.size());
  const bool ok = sf_writef_short(f, samples.data(), n) == n;
  sf_close(f);
  if (!ok) *error = "cannot write " + path;
  return ok;
}

}  // namespace quality

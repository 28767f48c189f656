#include "tone_check.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace e2e {
namespace {

constexpr double kBlockSeconds = 0.02;
constexpr double kMinRatio = 10;      // far tone energy over near tone energy
constexpr size_t kMaxGapBlocks = 5;   // 100 ms: a late packet's dropout, not a break in the call's sound
constexpr double kMinLevelDbfs = -30;

// Goertzel energy of `hz` over one block.
double goertzel(const int16_t* samples, size_t count, int rate, double hz) {
  const double coefficient = 2 * std::cos(2 * M_PI * hz / rate);
  double s1 = 0, s2 = 0;
  for (size_t i = 0; i < count; ++i) {
    const double s = samples[i] + coefficient * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
}

double rms_dbfs(const int16_t* samples, size_t count) {
  double sum = 0;
  for (size_t i = 0; i < count; ++i) sum += double(samples[i]) * samples[i];
  const double rms = std::sqrt(sum / count) / 32768;
  return rms > 0 ? 20 * std::log10(rms) : -200;
}

}  // namespace

std::string ToneVerdict::describe(double farHz) const {
  char line[160];
  if (!error.empty())
    snprintf(line, sizeof line, "%.0f Hz not checked: %s", farHz, error.c_str());
  else
    snprintf(line, sizeof line, "%.0f Hz %s: %.2f s of %.2f s", farHz, found ? "found" : "missing", longestSeconds,
             seconds);
  std::string text = line;
  if (error.empty()) {
    snprintf(line, sizeof line, ", %.1f dBFS", levelDbfs);
    text += levelDbfs > -100 ? line : ", silent";
  }
  return text;
}

ToneVerdict check_tone(const std::vector<int16_t>& samples, int rate, double farHz, double nearHz,
                       double minSeconds) {
  ToneVerdict verdict;
  if (rate <= 0) {
    verdict.error = "no sample rate";
    return verdict;
  }
  verdict.seconds = double(samples.size()) / rate;
  const size_t block = static_cast<size_t>(rate * kBlockSeconds);
  // A stretch may hold short gaps (a packet the far end sent late, faded out and filled with
  // silence by the receiver's jitter buffer); only the blocks where the tone dominates count.
  size_t run = 0, gap = 0, runBegin = 0, longest = 0, longestBegin = 0, longestEnd = 0;
  for (size_t at = 0; block > 0 && at + block <= samples.size(); at += block) {
    const int16_t* b = samples.data() + at;
    const bool dominant = rms_dbfs(b, block) > kMinLevelDbfs &&
                          goertzel(b, block, rate, farHz) >= kMinRatio * goertzel(b, block, rate, nearHz);
    if (!dominant) {
      if (++gap > kMaxGapBlocks) run = 0;
      continue;
    }
    if (run == 0) runBegin = at;
    ++run;
    gap = 0;
    if (run > longest) {
      longest = run;
      longestBegin = runBegin;
      longestEnd = at + block;
    }
  }
  verdict.longestSeconds = double(longest * block) / rate;
  // The level of the stretch found, or of the whole recording when there is none.
  if (longest > 0)
    verdict.levelDbfs = rms_dbfs(samples.data() + longestBegin, longestEnd - longestBegin);
  else if (!samples.empty())
    verdict.levelDbfs = rms_dbfs(samples.data(), samples.size());
  verdict.found = verdict.longestSeconds + 1e-9 >= minSeconds;
  return verdict;
}

std::vector<int16_t> read_wav(const std::string& path, int* rate) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  std::vector<int16_t> mono;
  if (rate) *rate = file ? info.samplerate : 0;
  if (!file) return mono;
  std::vector<int16_t> frames(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
  const sf_count_t got = sf_readf_short(file, frames.data(), info.frames);
  sf_close(file);
  mono.resize(static_cast<size_t>(got > 0 ? got : 0));
  for (size_t i = 0; i < mono.size(); ++i) mono[i] = frames[i * static_cast<size_t>(info.channels)];
  return mono;
}

std::vector<int16_t> read_wav_so_far(const std::string& path) {
  std::vector<int16_t> samples;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return samples;
  std::vector<unsigned char> bytes;
  unsigned char buffer[65536];
  for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) bytes.insert(bytes.end(), buffer, buffer + got);
  std::fclose(file);
  const auto word = [&](size_t at, size_t size) {
    uint32_t value = 0;
    for (size_t i = 0; i < size; ++i) value |= static_cast<uint32_t>(bytes[at + i]) << (8 * i);
    return value;
  };
  if (bytes.size() < 12 || std::string(bytes.begin(), bytes.begin() + 4) != "RIFF" ||
      std::string(bytes.begin() + 8, bytes.begin() + 12) != "WAVE")
    return samples;
  bool pcm8k = false;
  for (size_t at = 12; at + 8 <= bytes.size();) {
    const std::string id(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + 4));
    const uint32_t size = word(at + 4, 4);
    if (id == "fmt " && at + 24 <= bytes.size())
      pcm8k = word(at + 8, 2) == 1 && word(at + 10, 2) == 1 && word(at + 12, 4) == 8000 && word(at + 22, 2) == 16;
    if (id == "data") {
      if (!pcm8k) return samples;
      for (size_t i = at + 8; i + 2 <= bytes.size(); i += 2) samples.push_back(static_cast<int16_t>(word(i, 2)));
      return samples;
    }
    at += 8 + size + (size & 1);
  }
  return samples;
}

ToneVerdict check_tone_file(const std::string& path, double farHz, double nearHz, double minSeconds) {
  int rate = 0;
  const std::vector<int16_t> mono = read_wav(path, &rate);
  if (rate == 0) {
    ToneVerdict verdict;
    verdict.error = "cannot read " + path + ": " + sf_strerror(nullptr);
    return verdict;
  }
  return check_tone(mono, rate, farHz, nearHz, minSeconds);
}

int tone_blocks(const std::vector<int16_t>& samples, const std::vector<double>& tone,
                const std::vector<double>& others) {
  constexpr size_t kBlock = 160;  // 20 ms at 8000 Hz
  int blocks = 0;
  for (size_t at = 0; at + kBlock <= samples.size(); at += kBlock) {
    const int16_t* x = samples.data() + at;
    if (rms_dbfs(x, kBlock) < kMinLevelDbfs) continue;
    double weakest = 1e300, strongestOther = 0;
    for (double hz : tone) weakest = std::min(weakest, goertzel(x, kBlock, 8000, hz));
    for (double hz : others) strongestOther = std::max(strongestOther, goertzel(x, kBlock, 8000, hz));
    if (weakest >= kMinRatio * strongestOther) ++blocks;
  }
  return blocks;
}

std::vector<int16_t> tone(double hz, double seconds, double amplitude) {
  std::vector<int16_t> samples(static_cast<size_t>(seconds * 8000));
  for (size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * hz * double(i) / 8000)));
  return samples;
}

bool write_wav(const std::string& path, const std::vector<int16_t>& samples, std::string* error) {
  SF_INFO info{};
  info.samplerate = 8000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!file) {
    if (error) *error = "cannot write " + path + ": " + sf_strerror(nullptr);
    return false;
  }
  const sf_count_t written = sf_writef_short(file, samples.data(), static_cast<sf_count_t>(samples.size()));
  sf_close(file);
  if (written != static_cast<sf_count_t>(samples.size())) {
    if (error) *error = "short write to " + path;
    return false;
  }
  return true;
}

}  // namespace e2e

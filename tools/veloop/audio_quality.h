// How a call's audio came through: the far end's output aligned against what the near
// microphone heard, at the peak of their cross-correlation, then compared segment by
// segment. Used by veloop and by the tests that judge it.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace quality {

using Samples = std::vector<int16_t>;

constexpr int kRate = 8000;
constexpr int kSegment = 160;   // 20 ms: the unit of the segmental SNR
constexpr int kEnvelope = 80;   // 10 ms: the unit of the energy envelope

// out[i + lag] is the copy of ref[i]; found within [minLag, maxLag] samples.
struct Alignment {
  bool found;
  int lag;
};
Alignment align(const Samples& ref, const Samples& out, int minLag, int maxLag);

// Which 20 ms segments of ref hold speech: within 40 dB of the loudest segment.
std::vector<bool> speech_segments(const Samples& ref);

// The lag of each 20 ms segment of ref: the call's lag, refined for each utterance (speech
// with pauses under 100 ms) to its own cross-correlation peak within 60 ms, because adaptive
// playout moves its delay in the pauses. The measures below compare each segment at its lag.
std::vector<int> segment_lags(const Samples& ref, const Samples& out, int lag);

// Mean over the speech segments of ref of 10 log10(signal / error), each segment clamped to
// -10..35 dB; segments that out does not cover count as -10.
double segmental_snr(const Samples& ref, const Samples& out, int lag);

// Pearson correlation of the 10 ms log-energy envelopes of ref and the aligned out, over
// the part of ref that out covers.
double envelope_correlation(const Samples& ref, const Samples& out, int lag);

// Longest run, in samples, of digital silence (exact zeros) in the aligned out inside
// speech (speech segments of ref that follow a speech segment), where ref was audible
// over the run.
int longest_silence_in_speech(const Samples& ref, const Samples& out, int lag);

// The DTMF digits spandsp's detector hears in the samples, in order.
std::string dtmf_digits(const Samples& samples);

// Reads a 16-bit 8000 Hz mono WAV; false with a reason naming the file.
bool read_wav(const std::string& path, Samples* out, std::string* error);
// Writes a 16-bit 8000 Hz mono WAV; false with a reason naming the file.
bool write_wav(const std::string& path, const Samples& samples, std::string* error);

}  // namespace quality

// The audio check of the calls: each side's microphone plays its own tone (the handset
// 1000 Hz, baresip 440 Hz), and what a side received must hold a stretch in which the far
// tone clearly dominates: its Goertzel energy at least 10 times the near tone's, with the
// signal's RMS above -30 dBFS. The stretch is made of whole 20-ms blocks; gaps of up to 100 ms
// in it (a dropout where the far end sent late) are passed over and not counted.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace e2e {

constexpr double kHandsetTone = 1000;  // Hz, played by the handset's microphone
constexpr double kBaresipTone = 440;   // Hz, played by baresip's microphone

struct ToneVerdict {
  bool found = false;         // a stretch of at least the asked length
  double longestSeconds = 0;  // the tone in the longest stretch in which the far tone dominates
  double seconds = 0;         // the length of the recording
  double levelDbfs = -200;    // RMS level of that stretch (of the whole recording when none)
  std::string error;          // set when the file could not be read
  // One line, e.g. "440 Hz found: 3.18 s of 5.02 s, -15.3 dBFS" or
  // "440 Hz missing: 0.40 s of 5.02 s, -41.0 dBFS".
  std::string describe(double farHz) const;
};

// Checks samples at `rate` Hz (mono).
ToneVerdict check_tone(const std::vector<int16_t>& samples, int rate, double farHz, double nearHz,
                       double minSeconds = 2.0);
// Checks a WAV file (any rate; the first channel).
ToneVerdict check_tone_file(const std::string& path, double farHz, double nearHz, double minSeconds = 2.0);

// The first channel of a WAV file, its rate in *rate; empty (rate 0) when it cannot be read.
std::vector<int16_t> read_wav(const std::string& path, int* rate = nullptr);
// The samples of an 8 kHz mono 16-bit WAV file that is still being written: everything after
// the start of its data chunk, whatever its header says so far (a writer that goes on with a
// closed file keeps the old length there until it closes it again). Empty when it is not such
// a file.
std::vector<int16_t> read_wav_so_far(const std::string& path);
// The 20-ms blocks of 8 kHz samples in which each frequency of `tone` has at least ten times
// the energy of each of `others`, with the signal above -30 dBFS (a dual tone such as the
// ring-back 440 + 480 Hz is found so).
int tone_blocks(const std::vector<int16_t>& samples, const std::vector<double>& tone,
                const std::vector<double>& others);

// A tone of `hz` at -12 dBFS, 8 kHz mono 16-bit.
std::vector<int16_t> tone(double hz, double seconds, double amplitude = 8000);
// Writes 8 kHz mono 16-bit samples as a WAV file.
bool write_wav(const std::string& path, const std::vector<int16_t>& samples, std::string* error);

}  // namespace e2e

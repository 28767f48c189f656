// Runs of veloop for the tests that judge it: clips written to the test's folder, and the
// far output set against the clip.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio_quality.h"
#include "test_support.h"
#include "wav_file.h"

namespace velooptest {

using imstest::ToolRun;

inline std::string path_of(const std::string& name) { return imstest::test_root() + "/" + name; }

// Writes a clip as the input; its path.
inline std::string write_clip(const std::string& name, const std::vector<int16_t>& clip) {
  imstest::write_wav(path_of(name), clip);
  return path_of(name);
}

inline ToolRun veloop(std::vector<std::string> args) { return imstest::run_tool("veloop", args); }

struct Judged {
  bool aligned;
  int lag;
  double snr;
  double envelope;
  int silence;  // samples
};

inline Judged judge(const std::vector<int16_t>& clip, const std::string& outPath) {
  const std::vector<int16_t> out = imstest::read_wav(outPath);
  const quality::Alignment a = quality::align(clip, out, -4000, 8000);
  if (!a.found) return {false, 0, 0, 0, 0};
  return {true, a.lag, quality::segmental_snr(clip, out, a.lag), quality::envelope_correlation(clip, out, a.lag),
          quality::longest_silence_in_speech(clip, out, a.lag)};
}

}  // namespace velooptest

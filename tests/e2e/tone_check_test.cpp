// The audio check against recordings made up for the purpose: a far tone that dominates long
// enough passes; a near tone, a mix, a quiet tone or stretches too short do not.
#include <gtest/gtest.h>

#include <cstdio>

#include <string>
#include <vector>

#include "test_support.h"
#include "tone_check.h"

namespace {

using e2e::tone;

std::vector<int16_t> silence(double seconds) { return std::vector<int16_t>(static_cast<size_t>(seconds * 8000), 0); }

std::vector<int16_t> join(std::initializer_list<std::vector<int16_t>> parts) {
  std::vector<int16_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

std::vector<int16_t> mix(const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
  std::vector<int16_t> out(a.size());
  for (size_t i = 0; i < a.size(); ++i) out[i] = static_cast<int16_t>(a[i] + (i < b.size() ? b[i] : 0));
  return out;
}

struct Case {
  const char* what;
  std::vector<int16_t> samples;
  bool found;
};

TEST(ToneCheck, FindsTheFarToneOnlyWhereItDominates) {
  const double far = e2e::kBaresipTone, near = e2e::kHandsetTone;
  const std::vector<Case> cases = {
      {"the far tone alone, 3 s", join({silence(0.5), tone(far, 3), silence(0.5)}), true},
      {"exactly 2 s", tone(far, 2), true},
      {"the near tone", tone(near, 3), false},
      {"both at the same level", mix(tone(far, 3, 6000), tone(near, 3, 6000)), false},
      // energy ratio 100: the near tone leaks at a tenth of the amplitude
      {"the near tone at a tenth", mix(tone(far, 3, 8000), tone(near, 3, 800)), true},
      // energy ratio 4: not enough
      {"the near tone at half", mix(tone(far, 3, 8000), tone(near, 3, 4000)), false},
      {"below -30 dBFS", tone(far, 3, 800), false},
      {"just above -30 dBFS", tone(far, 3, 1600), true},
      {"two stretches of 1.5 s", join({tone(far, 1.5), silence(0.2), tone(far, 1.5)}), false},
      // a late packet: 80 ms of silence between two halves, as a jitter buffer fills it
      {"1.2 s, a dropout of 80 ms, 1.2 s", join({tone(far, 1.2), silence(0.08), tone(far, 1.2)}), true},
      {"1.2 s, a dropout of 120 ms, 1.2 s", join({tone(far, 1.2), silence(0.12), tone(far, 1.2)}), false},
      {"silence", silence(3), false},
      {"nothing", {}, false},
  };
  for (const Case& c : cases) {
    const e2e::ToneVerdict verdict = e2e::check_tone(c.samples, 8000, far, near);
    EXPECT_EQ(verdict.found, c.found) << c.what << ": " << verdict.describe(far);
    EXPECT_TRUE(verdict.error.empty()) << c.what;
  }
}

TEST(ToneCheck, ReadsWavFilesAtTheirRateAndSaysWhatItFound) {
  const std::string path = imstest::test_root() + "/tone.wav";
  std::string error;
  ASSERT_TRUE(e2e::write_wav(path, join({silence(1), tone(1000, 2.5)}), &error)) << error;
  e2e::ToneVerdict verdict = e2e::check_tone_file(path, 1000, 440);
  EXPECT_TRUE(verdict.found);
  EXPECT_NEAR(verdict.longestSeconds, 2.5, 0.021);
  EXPECT_NEAR(verdict.seconds, 3.5, 0.001);
  // The level is the tone's own (8000 of 32768 peak: -15.3 dBFS), not diluted by the silence.
  EXPECT_EQ(verdict.describe(1000), "1000 Hz found: 2.50 s of 3.50 s, -15.3 dBFS");
  EXPECT_EQ(e2e::check_tone_file(path, 440, 1000).describe(440).rfind("440 Hz missing: 0.00 s of 3.50 s, -", 0), 0u);
  EXPECT_FALSE(e2e::check_tone_file(path, 440, 1000).found);

  verdict = e2e::check_tone_file(imstest::test_root() + "/missing.wav", 1000, 440);
  EXPECT_FALSE(verdict.found);
  EXPECT_NE(verdict.error.find("cannot read"), std::string::npos);
  EXPECT_EQ(verdict.describe(1000).rfind("1000 Hz not checked: cannot read", 0), 0u) << verdict.describe(1000);
}

// A recording still being written, by a writer that went on with a closed file: its header
// still holds the first length, and what came after it counts too.
TEST(ToneCheck, ReadsARecordingAsFarAsItIsWritten) {
  const std::string path = imstest::test_root() + "/growing.wav";
  std::string error;
  const std::vector<int16_t> first = tone(1000, 1), more = tone(440, 0.5);
  ASSERT_TRUE(e2e::write_wav(path, first, &error)) << error;
  FILE* file = fopen(path.c_str(), "ab");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(fwrite(more.data(), sizeof(int16_t), more.size(), file), more.size());
  fclose(file);
  EXPECT_EQ(e2e::read_wav(path).size(), first.size()) << "the header's length";
  EXPECT_EQ(e2e::read_wav_so_far(path), join({first, more}));

  // Not an 8 kHz mono 16-bit WAV file, or none at all: nothing.
  const std::string text = imstest::test_root() + "/text.wav";
  file = fopen(text.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  fputs("RIFF....WAVEdata", file);
  fclose(file);
  EXPECT_TRUE(e2e::read_wav_so_far(text).empty());
  EXPECT_TRUE(e2e::read_wav_so_far(imstest::test_root() + "/missing.wav").empty());
}

TEST(ToneCheck, WorksAtOtherRates) {
  // 16 kHz: the same tone, twice the samples.
  std::vector<int16_t> wide = tone(220, 6);  // 220 Hz at 8 kHz is 440 Hz at 16 kHz
  EXPECT_TRUE(e2e::check_tone(wide, 16000, 440, 1000).found);
  EXPECT_FALSE(e2e::check_tone(wide, 16000, 1000, 440).found);
  EXPECT_FALSE(e2e::check_tone(wide, 0, 440, 1000).found);
}

}  // namespace

// What veloop carries, judged against the clip itself: speech through two engines at 0 %
// loss (as good as G.711 alone) and at 10 % seeded loss with and without concealment.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <spandsp.h>

#include "speech_clip.h"
#include "veloop_runs.h"

namespace {

using namespace velooptest;

// The clips start after a second of silence, in which the far engine's adaptive jitter
// buffer settles: a delay step inside the speech would move the alignment.
constexpr double kSettle = 1.0;
// The devices run at half real time: the judged audio does not depend on how busy the
// machine is, only the packets' timing does, and that gets twice the margin.
constexpr const char* kRate = "0.5";

// The clip through spandsp's G.711 alone: the best the engines can give.
std::vector<int16_t> through_g711(const std::vector<int16_t>& clip, int law) {
  g711_state_t* enc = g711_init(nullptr, law);
  g711_state_t* dec = g711_init(nullptr, law);
  std::vector<uint8_t> coded(clip.size());
  std::vector<int16_t> out(clip.size());
  g711_encode(enc, coded.data(), clip.data(), static_cast<int>(clip.size()));
  g711_decode(dec, out.data(), coded.data(), static_cast<int>(coded.size()));
  g711_free(enc);
  g711_free(dec);
  return out;
}

// A machine busier than the call can stand makes packets late, and a late frame is
// concealed like a lost one: a run that falls short is repeated, three runs at most, and
// every run's report is shown when none passes.
constexpr int kAttempts = 3;

// At 0 % loss the far output is the clip through G.711, only later: as good as the codec.
TEST(Veloop, CleanPathIsAsGoodAsTheCodecAlone) {
  const std::vector<int16_t> clip = imstest::speech_clip(5, 11, kSettle);
  const std::string in = write_clip("clean-in.wav", clip);
  for (const char* codec : {"pcmu", "pcma"}) {
    SCOPED_TRACE(codec);
    const std::vector<int16_t> reference = through_g711(clip, codec[3] == 'u' ? G711_ULAW : G711_ALAW);
    const double codecAlone = quality::segmental_snr(clip, reference, 0);
    EXPECT_GT(codecAlone, 20);
    const std::string out = path_of(std::string("clean-out-") + codec + ".wav");
    std::string reports;
    bool good = false;
    for (int attempt = 0; attempt < kAttempts && !good; ++attempt) {
      const ToolRun run =
          veloop({"--in", in, "--out", out, "--codec", codec, "--address", "127.0.13.20", "--rate", kRate});
      ASSERT_EQ(run.status, 0) << run.out << run.err;
      EXPECT_NE(run.out.find("127.0.13.20:"), std::string::npos) << run.out;
      EXPECT_NE(run.out.find("mouth-to-ear: "), std::string::npos) << run.out;
      const Judged j = judge(clip, out);
      good = j.aligned && std::abs(j.snr - codecAlone) <= 1.0 && j.silence == 0;
      reports += "segmental SNR " + std::to_string(j.snr) + " against " + std::to_string(codecAlone) +
                 ", silence " + std::to_string(j.silence) + " samples\n" + run.out;
    }
    EXPECT_TRUE(good) << reports;
  }
}

// At 10 % seeded loss, concealment leaves no hole inside speech and follows the clip's
// loudness closely, better than the same run with lost frames played as silence.
TEST(Veloop, ConcealmentCoversTenPercentLoss) {
  const std::vector<int16_t> clip = imstest::speech_clip(6, 23, kSettle);
  const std::string in = write_clip("loss-in.wav", clip);
  const std::string withPlc = path_of("loss-plc.wav"), withoutPlc = path_of("loss-noplc.wav");
  std::string reports;
  bool good = false;
  for (int attempt = 0; attempt < kAttempts && !good; ++attempt) {
    const ToolRun plc = veloop({"--in", in, "--out", withPlc, "--loss", "10", "--seed", "5", "--address",
                                "127.0.13.30", "--rate", kRate});
    ASSERT_EQ(plc.status, 0) << plc.out << plc.err;
    EXPECT_NE(plc.out.find("relay: "), std::string::npos) << plc.out;
    const ToolRun silent = veloop({"--in", in, "--out", withoutPlc, "--loss", "10", "--seed", "5", "--no-plc",
                                   "--address", "127.0.13.40", "--rate", kRate});
    ASSERT_EQ(silent.status, 0) << silent.out << silent.err;
    const Judged concealed = judge(clip, withPlc);
    const Judged holes = judge(clip, withoutPlc);
    ASSERT_TRUE(concealed.aligned && holes.aligned) << plc.out << silent.out;
    // Without concealment the loss leaves holes: the loss really happened.
    EXPECT_GE(holes.silence, quality::kEnvelope) << silent.out;
    good = concealed.silence < quality::kEnvelope && concealed.envelope >= 0.9 &&
           concealed.envelope > holes.envelope;
    reports += "concealed: silence " + std::to_string(concealed.silence) + " samples, envelope " +
               std::to_string(concealed.envelope) + "; as silence: envelope " + std::to_string(holes.envelope) +
               "\n" + plc.out + silent.out;
  }
  EXPECT_TRUE(good) << reports;
}

}  // namespace

// The wave layer and the tone player on the file backend and a held device clock that the
// tests step: what the tone player puts in the mix, the stream-start messages, positions
// over pauses, and a device that is missing or stops calling back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cehost/host.h"
#include "cehost/wave.h"
#include "hang_bound.h"
#include "media_wave.h"
#include "qelims_api.h"
#include "test_support.h"
#include "wav_file.h"
#include "trace_reader.h"

namespace {

constexpr size_t kSilentStart = 2 * 960;  // the two silent buffers the stream opens with

// What an 8-bit tone byte becomes in the mix at the tone player's volume.
int16_t mixed(uint8_t byte) { return static_cast<int16_t>(((byte - 128) * 256) * 0xEFFF / 0xFFFF); }

// The journal's size when the running test began.
std::streamoff g_journalStart = 0;

// What the journal says of this test's streams (lines starting with `what`, and messages).
std::vector<std::string> journal_of(const std::string& what) {
  std::ifstream in(cehost::wave_journal_path());
  in.seekg(g_journalStart);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string time, pid, handle, verb;
    fields >> time >> pid >> handle >> verb;
    if (handle != "0x00000000" && (verb.find(what) == 0 || verb == "1017")) out.push_back(verb);
  }
  return out;
}

class WaveLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    cehost::clock_set_rate(1e-9);  // the clock moves only when the test steps it
    std::ifstream journal(cehost::wave_journal_path(), std::ios::ate);
    g_journalStart = journal ? static_cast<std::streamoff>(journal.tellg()) : 0;
    std::string root = imstest::test_root();
    mkdir((root + "/fs").c_str(), 0700);
    mkdir((root + "/fs/windows").c_str(), 0700);
    output_ = root + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".wav";
    std::ofstream(root + "/audio") << "backend file\noutput " << output_ << "\n";
  }
  void TearDown() override {
    QelIms_StopPcm();
    cehost::clock_set_rate(1.0);
  }
  std::vector<uint8_t> tone_file(const char* name, size_t bytes) {
    std::vector<uint8_t> data(bytes);
    for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>((i * 7 + i / 256) & 0xFF);
    std::ofstream(imstest::test_root() + "/fs/windows/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(bytes));
    return data;
  }
  void step(uint32_t ms) {
    cehost::clock_advance(ms);
    cehost::wave_settle();
  }
  // Runs a call that waits for the driver's callback while the device clock moves on.
  template <typename Fn>
  void while_stepping(Fn fn) {
    std::atomic<bool> done{false};
    std::thread caller([&] {
      fn();
      done = true;
    });
    while (!done) {
      step(10);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    caller.join();
  }
  void stop_tone() {
    while_stepping([] { EXPECT_EQ(QelIms_StopPcm(), 1); });
  }
  std::string output_;
};

TEST_F(WaveLayer, ToneLoopsInWholeBlocksAndItsShortTailIsNeverPlayed) {
  struct Case {
    size_t bytes;
    size_t period;  // bytes after which the tone starts again
  };
  for (Case c : {Case{9600, 9600}, Case{10000, 9600}}) {
    remove(output_.c_str());  // each case in a file of its own (else it would go on after the last)
    std::vector<uint8_t> tone = tone_file("Busy.wav", c.bytes);
    ASSERT_EQ(QelIms_PlayPcm(u"\\windows\\busy.wav"), 1);
    for (int i = 0; i < 14; ++i) step(120);
    stop_tone();
    std::vector<int16_t> out = imstest::read_wav(output_);
    ASSERT_GE(out.size(), kSilentStart + 12 * 960);
    for (size_t n = 0; n < kSilentStart; ++n) ASSERT_EQ(out[n], 0) << n;
    for (size_t k = 0; k < 12 * 960; ++k)
      ASSERT_EQ(out[kSilentStart + k], mixed(tone[k % c.period])) << c.bytes << " bytes, tone byte " << k;
  }
}

TEST_F(WaveLayer, StartingPlaybackSendsTheStreamStartFirst) {
  tone_file("Ringback.wav", 960);
  ASSERT_EQ(QelIms_PlayPcm(u"\\windows\\Ringback.wav"), 1);
  stop_tone();
  EXPECT_EQ(journal_of("out-"), (std::vector<std::string>{"out-open", "1017", "out-start", "out-reset", "out-close"}));
}

TEST_F(WaveLayer, APlayWhileATonePlaysChangesNothingAndAStopOfNothingReturnsOne) {
  EXPECT_EQ(QelIms_StopPcm(), 1);
  std::vector<uint8_t> first = tone_file("Ringback.wav", 1920);
  tone_file("Busy.wav", 960);
  ASSERT_EQ(QelIms_PlayPcm(u"\\windows\\Ringback.wav"), 1);
  step(120);
  EXPECT_EQ(QelIms_PlayPcm(u"\\windows\\Busy.wav"), 1);
  for (int i = 0; i < 4; ++i) step(120);
  stop_tone();
  std::vector<int16_t> out = imstest::read_wav(output_);
  ASSERT_GE(out.size(), kSilentStart + 3 * 960);
  for (size_t k = 0; k < 3 * 960; ++k) ASSERT_EQ(out[kSilentStart + k], mixed(first[k % 1920])) << k;
  EXPECT_EQ(QelIms_StopPcm(), 1);
}

TEST_F(WaveLayer, AToneShorterThanABlockIsRepeatedToFillIt) {
  std::vector<uint8_t> tone = tone_file("WIFIWeakSignal.wav", 700);
  ASSERT_EQ(QelIms_PlayPcm(u"\\windows\\WIFIWeakSignal.wav"), 1);
  for (int i = 0; i < 4; ++i) step(120);
  stop_tone();
  std::vector<int16_t> out = imstest::read_wav(output_);
  ASSERT_GE(out.size(), kSilentStart + 2 * 960);
  for (size_t k = 0; k < 2 * 960; ++k) ASSERT_EQ(out[kSilentStart + k], mixed(tone[(k % 960) % 700])) << k;
}

TEST_F(WaveLayer, FilesThatCannotBePlayedAreRefused) {
  tone_file("Empty.wav", 0);
  EXPECT_EQ(QelIms_PlayPcm(nullptr), 0);
  EXPECT_EQ(QelIms_PlayPcm(u"\\windows\\Missing.wav"), 0);
  EXPECT_EQ(QelIms_PlayPcm(u"\\windows\\Empty.wav"), 0);
  EXPECT_EQ(QelIms_PlayPcm(u"\\..\\audio"), 0);
  EXPECT_EQ(QelIms_StopPcm(), 1);
}

TEST_F(WaveLayer, WithoutADevicePlayReturnsZeroAndStopReturnsAtOnce) {
  std::ofstream(imstest::test_root() + "/audio") << "backend file\noutput /nonexistent-dir/out.wav\n";
  tone_file("Busy.wav", 960);
  EXPECT_EQ(QelIms_PlayPcm(u"\\windows\\Busy.wav"), 0);
  // At once: it waits for no callback of a stream that never opened (a wait would end in the
  // trace's line, 500 ms later).
  imstest::clear_trace();
  EXPECT_EQ(QelIms_StopPcm(), 1);
  EXPECT_EQ(imstest::read_trace().find("callback did not come"), std::string::npos) << imstest::read_trace();
  // A second open of an open stream is refused, and the first keeps its device.
  std::ofstream(imstest::test_root() + "/audio") << "backend null\n";
  ASSERT_EQ(QelIms_PlayPcm(u"\\windows\\Busy.wav"), 1);
  WaveFormatDesc other = {Wave_PcmFileSource, 0, 60, 8000, 1, 960, 1, 0, 8, nullptr};
  EXPECT_EQ(Wave_Open(&other, WAVE_PLAYBACK), -1);
  stop_tone();
}

TEST_F(WaveLayer, StopReturnsWithinASecondWhenTheDeviceStopsCallingBack) {
  tone_file("Busy.wav", 960);
  ASSERT_EQ(QelIms_PlayPcm(u"\\windows\\Busy.wav"), 1);
  imstest::clear_trace();
  // The clock is held: no buffer finishes, so the callback never comes.
  EXPECT_EQ(QelIms_StopPcm(), 1);
  // It returned: the wait gave up after its 500 ms, as the trace says.
  EXPECT_NE(imstest::read_trace().find("playback callback did not come within 500 ms"), std::string::npos);
  EXPECT_EQ(journal_of("out-").back(), "out-close");
}

// The capture stream of the G.711 path: positions over a pause and a resume.
std::mutex g_positionsLock;
std::vector<uint32_t> g_positions;
std::vector<uint32_t> g_hooks;
void record_position(uint8_t*, uint32_t bytes, uint32_t position) {
  EXPECT_EQ(bytes, 640u);
  std::lock_guard<std::mutex> guard(g_positionsLock);
  g_positions.push_back(position);
}
void record_hook(uint32_t flag) {
  std::lock_guard<std::mutex> guard(g_positionsLock);
  g_hooks.push_back(flag);
}

TEST_F(WaveLayer, CapturePositionMovesOnOverAPauseAndStartIsAnnouncedFirst) {
  g_positions.clear();
  g_hooks.clear();
  WaveFormatDesc desc = {record_position, 0, 320, 8000, 3, 640, 1, 0, 8, record_hook};
  ASSERT_EQ(Wave_Open(&desc, WAVE_CAPTURE), 0);
  uint32_t position = 99;
  EXPECT_EQ(Wave_GetPosition(WAVE_CAPTURE, &position), 0);  // open, not started
  ASSERT_EQ(Wave_Control(WAVE_START_CAPTURE), 0);
  step(80);
  {
    std::lock_guard<std::mutex> guard(g_positionsLock);
    EXPECT_EQ(g_positions, (std::vector<uint32_t>{0, 320}));
  }
  ASSERT_EQ(Wave_GetPosition(WAVE_CAPTURE, &position), 1);
  EXPECT_EQ(position, 640u);
  while_stepping([] { EXPECT_EQ(Wave_PauseResume(WAVE_PAUSE_CAPTURE), 0); });
  uint32_t paused = desc.position;
  EXPECT_EQ(Wave_GetPosition(WAVE_CAPTURE, &position), 0);  // a paused capture is stopping
  // The stepping that drove the pause may have moved the clock on after the pause began:
  // the position moves on by the whole time since then.
  const uint32_t pausedFor = GetTickCount() - desc.pause_tick + 500;
  cehost::clock_advance(500);
  ASSERT_EQ(Wave_PauseResume(WAVE_RESUME_CAPTURE), 0);
  EXPECT_GE(pausedFor, 500u);
  EXPECT_EQ(desc.position, paused + pausedFor * 8);
  {
    std::lock_guard<std::mutex> guard(g_positionsLock);
    EXPECT_EQ(g_hooks, (std::vector<uint32_t>{WAVE_PAUSE_CAPTURE, WAVE_RESUME_CAPTURE}));
  }
  while_stepping([] { EXPECT_EQ(Wave_Control(WAVE_STOP_CAPTURE), 0); });
  EXPECT_EQ(Wave_Close(WAVE_CAPTURE), 0);
  EXPECT_EQ(journal_of("in-"), (std::vector<std::string>{"in-open", "1017", "in-start", "in-reset", "1017",
                                                        "in-start", "in-reset", "in-close"}));
}

TEST_F(WaveLayer, PausedPlaybackReportsItsPositionAndAStopRestartsItFirst) {
  tone_file("Busy.wav", 960);
  ASSERT_EQ(QelIms_PlayPcm(u"\\windows\\Busy.wav"), 1);
  step(240);
  uint32_t position = 0;
  ASSERT_EQ(Wave_GetPosition(WAVE_PLAYBACK, &position), 1);
  ASSERT_EQ(Wave_PauseResume(WAVE_PAUSE_PLAYBACK), 0);
  step(100);
  uint32_t paused = 0;
  ASSERT_EQ(Wave_GetPosition(WAVE_PLAYBACK, &paused), 1);
  EXPECT_EQ(paused, position + 800);
  EXPECT_EQ(Wave_PauseResume(WAVE_PAUSE_PLAYBACK), 0);  // not running: nothing changes
  stop_tone();
  EXPECT_EQ(journal_of("out-"), (std::vector<std::string>{"out-open", "1017", "out-start", "out-pause", "out-start",
                                                         "out-reset", "out-close"}));
}

}  // namespace

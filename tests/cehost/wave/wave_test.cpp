// The wave device on the file, null and ALSA backends, on a held device clock that the
// tests step: buffer order and re-queueing, reset, pause, the mix, capture, the journal
// and the refusals.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cehost/host.h"
#include "cehost/wave.h"
#include "device_helpers.h"
#include "proc_counts.h"
#include "test_support.h"
#include "wav_file.h"
#include "windows.h"

namespace {

const WAVEFORMATEX kPcm16{WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};
const WAVEFORMATEX kPcm8{WAVE_FORMAT_PCM, 1, 8000, 8000, 1, 8, 0};

void write_audio(const std::string& text) {
  std::ofstream(imstest::test_root() + "/audio") << text;
}

std::vector<std::string> journal_lines() {
  std::ifstream in(cehost::wave_journal_path());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// What a stream's callback saw.
struct Recorder {
  std::mutex mutex;
  std::vector<WAVEHDR*> done;
  std::vector<UINT> messages;
  std::thread::id thread;
  long tid = 0;  // the kernel's id of that thread: a new thread never has an ended one's
  std::atomic<bool> requeue{false};
  HANDLE handle = 0;
  bool output = true;

  static void CALLBACK callback(HANDLE h, UINT message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR) {
    auto* self = reinterpret_cast<Recorder*>(instance);
    std::lock_guard<std::mutex> guard(self->mutex);
    self->messages.push_back(message);
    if (message != MM_WOM_DONE && message != MM_WIM_DATA) return;
    auto* header = reinterpret_cast<WAVEHDR*>(param1);
    self->done.push_back(header);
    self->thread = std::this_thread::get_id();
    self->tid = syscall(SYS_gettid);
    if (self->requeue) {
      // Re-queued from inside the callback, as the media path does.
      MMRESULT rc = self->output ? waveOutWrite(h, header, sizeof *header) : waveInAddBuffer(h, header, sizeof *header);
      EXPECT_EQ(rc, MMSYSERR_NOERROR);
    }
  }
  size_t count() {
    std::lock_guard<std::mutex> guard(mutex);
    return done.size();
  }
};

class Wave : public ::testing::Test {
 protected:
  void SetUp() override {
    cehost::clock_set_rate(1e-9);  // the clock moves only when the test steps it
    output_ = imstest::test_root() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".wav";
    remove(output_.c_str());  // a test run again starts its file afresh
    write_audio("backend file\noutput " + output_ + "\n");
  }
  void TearDown() override { cehost::clock_set_rate(1.0); }
  void step(uint32_t ms) {
    cehost::clock_advance(ms);
    cehost::wave_settle();
  }
  HWAVEIN open_in(Recorder& rec, const WAVEFORMATEX& format = kPcm16) {
    HWAVEIN h = 0;
    EXPECT_EQ(waveInOpen(&h, 0, &format, reinterpret_cast<DWORD_PTR>(&Recorder::callback),
                         reinterpret_cast<DWORD_PTR>(&rec), CALLBACK_FUNCTION),
              MMSYSERR_NOERROR);
    rec.handle = h;
    rec.output = false;
    return h;
  }
  HWAVEOUT open_out(Recorder& rec, const WAVEFORMATEX& format = kPcm16) {
    HWAVEOUT h = 0;
    EXPECT_EQ(waveOutOpen(&h, WAVE_MAPPER, &format, reinterpret_cast<DWORD_PTR>(&Recorder::callback),
                          reinterpret_cast<DWORD_PTR>(&rec), CALLBACK_FUNCTION),
              MMSYSERR_NOERROR);
    rec.handle = h;
    rec.output = true;
    return h;
  }
  std::string output_;
};

struct Buffer {
  explicit Buffer(size_t bytes, uint8_t fill = 0) : data(bytes, fill) {
    header.lpData = reinterpret_cast<LPSTR>(data.data());
    header.dwBufferLength = static_cast<DWORD>(bytes);
  }
  std::vector<uint8_t> data;
  WAVEHDR header{};
};

TEST_F(Wave, BuffersComeBackInOrderOnTheAudioThreadAndCanBeRequeued) {
  Recorder rec;
  HWAVEOUT h = open_out(rec);
  Buffer a(320), b(320);  // 20 ms each
  for (Buffer* buf : {&a, &b}) {
    ASSERT_EQ(waveOutPrepareHeader(h, &buf->header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutWrite(h, &buf->header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    EXPECT_TRUE(buf->header.dwFlags & WHDR_INQUEUE);
  }
  rec.requeue = true;
  step(19);
  EXPECT_EQ(rec.count(), 0u);
  step(1);
  ASSERT_EQ(rec.count(), 1u);
  EXPECT_NE(rec.thread, std::this_thread::get_id());
  step(100);  // a step over several buffers: each comes back in turn
  ASSERT_EQ(rec.count(), 6u);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(rec.done[i], i % 2 == 0 ? &a.header : &b.header) << i;
  // Stopping: buffers keep coming back while nothing re-queues, and a reset returns the rest.
  rec.requeue = false;
  step(20);
  EXPECT_EQ(rec.count(), 7u);
  EXPECT_EQ(waveOutReset(h), MMSYSERR_NOERROR);
  EXPECT_EQ(rec.count(), 8u);  // returned through the callback before the reset returned
  EXPECT_TRUE(a.header.dwFlags & WHDR_DONE);
  EXPECT_FALSE(b.header.dwFlags & WHDR_INQUEUE);
  for (Buffer* buf : {&a, &b}) EXPECT_EQ(waveOutUnprepareHeader(h, &buf->header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
  EXPECT_EQ(rec.messages.front(), static_cast<UINT>(MM_WOM_OPEN));
  EXPECT_EQ(rec.messages.back(), static_cast<UINT>(MM_WOM_CLOSE));
}

TEST_F(Wave, PauseHoldsTheStreamAndRestartGoesOn) {
  Recorder rec;
  HWAVEOUT h = open_out(rec);
  std::vector<int16_t> ramp(160);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<int16_t>(100 + i);
  Buffer buf(320);
  memcpy(buf.data.data(), ramp.data(), 320);
  waveOutPrepareHeader(h, &buf.header, sizeof(WAVEHDR));
  waveOutWrite(h, &buf.header, sizeof(WAVEHDR));
  step(10);
  ASSERT_EQ(waveOutPause(h), MMSYSERR_NOERROR);
  step(100);
  EXPECT_EQ(rec.count(), 0u);
  ASSERT_EQ(waveOutRestart(h), MMSYSERR_NOERROR);
  step(10);
  EXPECT_EQ(rec.count(), 1u);
  waveOutUnprepareHeader(h, &buf.header, sizeof(WAVEHDR));
  ASSERT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
  std::vector<int16_t> out = imstest::read_wav(output_);
  ASSERT_EQ(out.size(), 120u * 8);
  for (size_t i = 0; i < 80; ++i) EXPECT_EQ(out[i], ramp[i]) << i;
  for (size_t i = 80; i < 880; ++i) ASSERT_EQ(out[i], 0) << i;  // paused: silence
  for (size_t i = 880; i < 960; ++i) EXPECT_EQ(out[i], ramp[i - 800]) << i;
}

TEST_F(Wave, An8BitToneAndA16BitStreamMixSampleExactly) {
  Recorder tone, voice;
  HWAVEOUT t = open_out(tone, kPcm8);
  ASSERT_EQ(waveOutSetVolume(t, 0xEFFF), MMSYSERR_NOERROR);
  step(5);  // the voice starts 5 ms (40 samples) after the first open
  HWAVEOUT v = open_out(voice);
  Buffer toneBuf(480);  // 60 ms of 8-bit
  for (size_t i = 0; i < toneBuf.data.size(); ++i) toneBuf.data[i] = static_cast<uint8_t>(i * 7);
  Buffer voiceBuf(320);  // 20 ms of 16-bit, loud enough to saturate
  std::vector<int16_t> voiceSamples(160);
  for (size_t i = 0; i < 160; ++i) voiceSamples[i] = static_cast<int16_t>(i % 2 ? 30000 : -30000);
  memcpy(voiceBuf.data.data(), voiceSamples.data(), 320);
  waveOutPrepareHeader(v, &voiceBuf.header, sizeof(WAVEHDR));
  waveOutWrite(v, &voiceBuf.header, sizeof(WAVEHDR));
  waveOutPrepareHeader(t, &toneBuf.header, sizeof(WAVEHDR));
  waveOutWrite(t, &toneBuf.header, sizeof(WAVEHDR));  // written at 5 ms: plays from 5 ms
  step(70);
  EXPECT_EQ(tone.count(), 1u);
  EXPECT_EQ(voice.count(), 1u);
  waveOutUnprepareHeader(t, &toneBuf.header, sizeof(WAVEHDR));
  waveOutUnprepareHeader(v, &voiceBuf.header, sizeof(WAVEHDR));
  ASSERT_EQ(waveOutClose(v), MMSYSERR_NOERROR);
  ASSERT_EQ(waveOutClose(t), MMSYSERR_NOERROR);
  std::vector<int16_t> out = imstest::read_wav(output_);
  ASSERT_EQ(out.size(), 75u * 8);
  for (size_t n = 0; n < out.size(); ++n) {
    int32_t expected = 0;
    if (n >= 40 && n < 40 + 480) expected += ((toneBuf.data[n - 40] - 128) * 256) * 0xEFFF / 0xFFFF;
    if (n >= 40 && n < 40 + 160) expected += voiceSamples[n - 40];
    expected = expected > 32767 ? 32767 : (expected < -32768 ? -32768 : expected);
    ASSERT_EQ(out[n], expected) << "sample " << n;
  }
}

// Every stream of the process goes into one output file on one timeline: a device that starts
// again writes on after what the last one wrote, with silence for the time nothing was open,
// and its capture hears the input from its sample 0 again. A file that is gone or was written
// by someone else is made afresh, its sample 0 the open that made it. A call pays for no
// thread: the audio thread of the first device sleeps once it stops, and serves the next.
TEST_F(Wave, TheOutputKeepsEveryStreamOfTheProcessOnOneTimelineAndOneThread) {
  std::vector<int16_t> input(400);
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<int16_t>(i * 11 + 5);
  imstest::write_wav(imstest::test_root() + "/timeline-in.wav", input);
  write_audio("backend file\ninput timeline-in.wav\noutput " + output_ + "\n");
  const struct {
    int16_t value;
    uint32_t ms, silentBefore;  // played; nothing open before it
  } plays[] = {{1000, 20, 0}, {-2000, 40, 100}, {3000, 20, 5}};
  size_t length = 0;
  long audioThread = 0;
  // The thread served this device, and sleeps now that it stopped (parked, not ended).
  auto check_thread = [&](const Recorder& rec) {
    if (audioThread == 0) audioThread = rec.tid;
    EXPECT_EQ(rec.tid, audioThread) << "a thread made for this device";
    EXPECT_TRUE(imstest::eventually([&] { return imstest::thread_in_futex_wait(audioThread); }));
  };
  for (const auto& p : plays) {
    SCOPED_TRACE(p.value);
    step(p.silentBefore);
    // Each device captures too: the input from its sample 0.
    Recorder in;
    HWAVEIN hi = open_in(in);
    Buffer heard(160);
    waveInPrepareHeader(hi, &heard.header, sizeof(WAVEHDR));
    waveInAddBuffer(hi, &heard.header, sizeof(WAVEHDR));
    ASSERT_EQ(waveInStart(hi), MMSYSERR_NOERROR);
    Recorder out;
    HWAVEOUT ho = open_out(out);
    Buffer tone(p.ms * 16);
    for (size_t i = 0; i < tone.data.size() / 2; ++i) memcpy(&tone.data[2 * i], &p.value, 2);
    waveOutPrepareHeader(ho, &tone.header, sizeof(WAVEHDR));
    waveOutWrite(ho, &tone.header, sizeof(WAVEHDR));
    step(p.ms);
    ASSERT_EQ(out.count(), 1u);
    ASSERT_EQ(in.count(), 1u);
    for (size_t i = 0; i < 80; ++i) {
      int16_t got;
      memcpy(&got, &heard.data[2 * i], 2);
      ASSERT_EQ(got, input[i]) << i;
    }
    waveInUnprepareHeader(hi, &heard.header, sizeof(WAVEHDR));
    waveOutUnprepareHeader(ho, &tone.header, sizeof(WAVEHDR));
    EXPECT_EQ(waveInClose(hi), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutClose(ho), MMSYSERR_NOERROR);
    EXPECT_EQ(in.tid, out.tid);
    check_thread(out);
    length += (p.silentBefore + p.ms) * 8;
    EXPECT_EQ(imstest::read_wav(output_).size(), length) << "a whole file once the device stopped";
  }
  const std::vector<int16_t> out = imstest::read_wav(output_);
  ASSERT_EQ(out.size(), length);
  size_t n = 0;
  for (const auto& p : plays) {
    for (uint32_t i = 0; i < p.silentBefore * 8; ++i, ++n) ASSERT_EQ(out[n], 0) << n;
    for (uint32_t i = 0; i < p.ms * 8; ++i, ++n) ASSERT_EQ(out[n], p.value) << n;
  }
  for (const bool removed : {true, false}) {
    SCOPED_TRACE(removed ? "removed" : "written by another");
    if (removed) ASSERT_EQ(remove(output_.c_str()), 0);
    else imstest::write_wav(output_, std::vector<int16_t>(8, 7));
    step(50);
    Recorder rec;
    HWAVEOUT h = open_out(rec);
    Buffer tone(160, 0x11);
    waveOutPrepareHeader(h, &tone.header, sizeof(WAVEHDR));
    waveOutWrite(h, &tone.header, sizeof(WAVEHDR));
    step(10);
    ASSERT_EQ(rec.count(), 1u);
    waveOutUnprepareHeader(h, &tone.header, sizeof(WAVEHDR));
    EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
    check_thread(rec);
    const std::vector<int16_t> afresh = imstest::read_wav(output_);
    ASSERT_EQ(afresh.size(), 80u);
    EXPECT_EQ(afresh.front(), 0x1111);
  }
}

// A stream closed from its own callback ends its device there; a stream opened in that same
// callback starts the next device while the audio thread is still inside the one before. Its
// buffer plays from the device clock at its open, like a buffer written by any other thread,
// not from where the thread's rendering of the old device stood, and it is played once the
// thread comes back to serve it. The same holds for a device that writes no file, which is
// kept idle and taken up again by the open.
TEST_F(Wave, AStreamOpenedInTheCallbackThatEndsTheDevicePlaysAtItsOpen) {
  for (const bool writesFile : {true, false}) {
    SCOPED_TRACE(writesFile ? "writes a file" : "writes no file");
    if (!writesFile) write_audio("backend null\n");
    struct Handover {
      Buffer first{320}, second{320};  // 20 ms each
      HWAVEOUT next = 0;
      long firstTid = 0, secondTid = 0;
      std::promise<void> reopened, secondDone;

      static void CALLBACK on_first(HANDLE h, UINT message, DWORD_PTR instance, DWORD_PTR, DWORD_PTR) {
        if (message != MM_WOM_DONE) return;
        auto* self = reinterpret_cast<Handover*>(instance);
        self->firstTid = syscall(SYS_gettid);
        EXPECT_EQ(waveOutUnprepareHeader(h, &self->first.header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);  // the last stream: the device ends here
        EXPECT_EQ(waveOutOpen(&self->next, WAVE_MAPPER, &kPcm16, reinterpret_cast<DWORD_PTR>(&on_second),
                              instance, CALLBACK_FUNCTION),
                  MMSYSERR_NOERROR);
        waveOutPrepareHeader(self->next, &self->second.header, sizeof(WAVEHDR));
        EXPECT_EQ(waveOutWrite(self->next, &self->second.header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
        self->reopened.set_value();
      }
      static void CALLBACK on_second(HANDLE, UINT message, DWORD_PTR instance, DWORD_PTR, DWORD_PTR) {
        if (message != MM_WOM_DONE) return;
        auto* self = reinterpret_cast<Handover*>(instance);
        self->secondTid = syscall(SYS_gettid);
        self->secondDone.set_value();
      }
    } handover;
    const int16_t firstValue = 1000, secondValue = -3000;
    for (size_t i = 0; i < 160; ++i) {
      memcpy(&handover.first.data[2 * i], &firstValue, 2);
      memcpy(&handover.second.data[2 * i], &secondValue, 2);
    }
    HWAVEOUT h = 0;
    ASSERT_EQ(waveOutOpen(&h, WAVE_MAPPER, &kPcm16, reinterpret_cast<DWORD_PTR>(&Handover::on_first),
                          reinterpret_cast<DWORD_PTR>(&handover), CALLBACK_FUNCTION),
              MMSYSERR_NOERROR);
    waveOutPrepareHeader(h, &handover.first.header, sizeof(WAVEHDR));
    ASSERT_EQ(waveOutWrite(h, &handover.first.header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    // The clock is at 50 ms when the first buffer's callback (at 20 ms of rendering) reopens.
    cehost::clock_advance(50);
    std::future<void> reopened = handover.reopened.get_future();
    std::future<void> secondDone = handover.secondDone.get_future();
    reopened.wait();
    // The second buffer, written at 50 ms, ends at 70 ms: its callback comes at that step.
    step(19);
    EXPECT_EQ(secondDone.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "played before its time";
    step(1);
    secondDone.wait();
    EXPECT_EQ(handover.secondTid, handover.firstTid) << "the next device was not served by the same thread";
    waveOutUnprepareHeader(handover.next, &handover.second.header, sizeof(WAVEHDR));
    ASSERT_EQ(waveOutClose(handover.next), MMSYSERR_NOERROR);
    if (!writesFile) continue;
    const std::vector<int16_t> out = imstest::read_wav(output_);
    ASSERT_EQ(out.size(), 70u * 8);
    for (size_t n = 0; n < out.size(); ++n) {
      const int16_t expected = n < 160 ? firstValue : (n < 400 ? 0 : secondValue);
      ASSERT_EQ(out[n], expected) << "sample " << n;
    }
  }
}

TEST_F(Wave, CaptureReadsTheInputFileAtTheDeviceTime) {
  std::vector<int16_t> input(800);
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<int16_t>(i * 37 - 9000);
  std::string inPath = imstest::test_root() + "/capture-in.wav";
  imstest::write_wav(inPath, input);
  write_audio("backend file\ninput capture-in.wav\n");  // relative to the device folder
  Recorder rec16, rec8;
  HWAVEIN in16 = open_in(rec16), in8 = open_in(rec8, kPcm8);
  Buffer b16(640), b8(160);
  waveInPrepareHeader(in16, &b16.header, sizeof(WAVEHDR));
  waveInAddBuffer(in16, &b16.header, sizeof(WAVEHDR));
  waveInPrepareHeader(in8, &b8.header, sizeof(WAVEHDR));
  waveInAddBuffer(in8, &b8.header, sizeof(WAVEHDR));
  step(10);  // not started: nothing is recorded
  EXPECT_EQ(rec16.count(), 0u);
  ASSERT_EQ(waveInStart(in16), MMSYSERR_NOERROR);
  ASSERT_EQ(waveInStart(in8), MMSYSERR_NOERROR);
  step(40);
  ASSERT_EQ(rec16.count(), 1u);
  ASSERT_EQ(rec8.count(), 1u);
  EXPECT_EQ(b16.header.dwBytesRecorded, 640u);
  for (size_t i = 0; i < 320; ++i) {
    int16_t got;
    memcpy(&got, &b16.data[2 * i], 2);
    ASSERT_EQ(got, input[80 + i]) << i;
  }
  for (size_t i = 0; i < 160; ++i) ASSERT_EQ(b8.data[i], static_cast<uint8_t>((input[80 + i] >> 8) + 128)) << i;
  // A reset returns a buffer with what was recorded so far.
  waveInAddBuffer(in16, &b16.header, sizeof(WAVEHDR));
  step(5);
  ASSERT_EQ(waveInReset(in16), MMSYSERR_NOERROR);
  EXPECT_EQ(rec16.count(), 2u);
  EXPECT_EQ(b16.header.dwBytesRecorded, 80u);
  EXPECT_EQ(waveInClose(in16), MMSYSERR_NOERROR);
  EXPECT_EQ(waveInClose(in8), MMSYSERR_NOERROR);
}

// A device that writes no file stays with its thread between calls, but each open finds the
// settings and the input as they are then: the input heard from its sample 0, a file written
// anew in its place heard anew, a file gone refused, and other settings taken.
TEST_F(Wave, EachCallOfADeviceThatWritesNoFileHearsItsInputAsItIsThen) {
  const std::string inPath = imstest::test_root() + "/calls-in.wav";
  auto samples = [](int16_t base) {
    std::vector<int16_t> v(400);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int16_t>(base + 3 * i);
    return v;
  };
  const struct {
    const char* what;
    const char* audio;
    int16_t written;  // the input written before the call; 0: left as it is, -1: removed
    int16_t heard;    // the first sample captured; 0: silence
  } calls[] = {
      {"first call", "backend file\ninput calls-in.wav\n", 100, 100},
      {"the same input again", nullptr, 0, 100},
      {"written anew in place", nullptr, 7000, 7000},
      {"removed", nullptr, -1, 0},
      {"back again", nullptr, 200, 200},
      {"the null backend", "backend null\n", 0, 0},
  };
  long audioThread = 0;
  for (const auto& call : calls) {
    SCOPED_TRACE(call.what);
    if (call.audio) write_audio(call.audio);
    if (call.written > 0) imstest::write_wav(inPath, samples(call.written));
    if (call.written < 0) {
      ASSERT_EQ(remove(inPath.c_str()), 0);
    }
    step(30);
    Recorder rec;
    HWAVEIN h = 0;
    const MMRESULT opened = waveInOpen(&h, 0, &kPcm16, reinterpret_cast<DWORD_PTR>(&Recorder::callback),
                                       reinterpret_cast<DWORD_PTR>(&rec), CALLBACK_FUNCTION);
    if (call.written < 0) {
      EXPECT_EQ(opened, static_cast<MMRESULT>(MMSYSERR_NODRIVER));
      continue;
    }
    ASSERT_EQ(opened, MMSYSERR_NOERROR);
    Buffer heard(160);
    waveInPrepareHeader(h, &heard.header, sizeof(WAVEHDR));
    waveInAddBuffer(h, &heard.header, sizeof(WAVEHDR));
    ASSERT_EQ(waveInStart(h), MMSYSERR_NOERROR);
    step(10);
    ASSERT_EQ(rec.count(), 1u);
    const std::vector<int16_t> expected = call.heard ? samples(call.heard) : std::vector<int16_t>(80, 0);
    for (size_t i = 0; i < 80; ++i) {
      int16_t got;
      memcpy(&got, &heard.data[2 * i], 2);
      ASSERT_EQ(got, expected[i]) << i;
    }
    waveInUnprepareHeader(h, &heard.header, sizeof(WAVEHDR));
    EXPECT_EQ(waveInClose(h), MMSYSERR_NOERROR);
    if (audioThread == 0) audioThread = rec.tid;
    EXPECT_EQ(rec.tid, audioThread) << "a thread made for this call";
  }
}

TEST_F(Wave, StartIsJournaledOnItsHandleAndDeviceZeroMessagesFromAnotherProcess) {
  size_t before = journal_lines().size();
  Recorder rec;
  HWAVEOUT h = open_out(rec);
  ASSERT_EQ(waveOutMessage(h, WAVMSG_STREAM_START, 0, 0), MMSYSERR_NOERROR);
  ASSERT_EQ(waveOutRestart(h), MMSYSERR_NOERROR);
  std::string out;
  ASSERT_EQ(imstest::run_program(imstest::bin_path("cehost-wave-probe"), {"message", "1002", "3", "0"}, &out), 0);
  ASSERT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
  char handle[16];
  snprintf(handle, sizeof handle, "0x%08x", h);
  std::vector<std::string> lines = journal_lines();
  std::vector<std::string> mine;
  for (size_t i = before; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    std::istringstream fields(line);
    std::string time, pid, who, what, p1, p2;
    fields >> time >> pid >> who >> what >> p1 >> p2;
    if (who == handle) mine.push_back(what + " " + p1 + " " + p2);
    if (who == "0x00000000") mine.push_back("device0 " + what + " " + p1 + " " + p2);
  }
  EXPECT_EQ(mine, (std::vector<std::string>{"out-open 16 8000", "1017 0 0", "out-start 0 0", "device0 1002 3 0",
                                            "out-close 0 0"}));
}

TEST_F(Wave, BadFormatsHandlesAndOrderAreRefused) {
  struct FormatCase {
    WAVEFORMATEX format;
    const char* what;
  };
  const FormatCase formats[] = {
      {{WAVE_FORMAT_PCM, 1, 16000, 32000, 2, 16, 0}, "16000 Hz"},
      {{WAVE_FORMAT_PCM, 2, 8000, 32000, 4, 16, 0}, "stereo"},
      {{WAVE_FORMAT_PCM, 1, 8000, 24000, 3, 24, 0}, "24-bit"},
      {{7, 1, 8000, 8000, 1, 8, 0}, "mu-law tag"},
      {{WAVE_FORMAT_PCM, 1, 8000, 8000, 2, 16, 0}, "wrong byte rate"},
  };
  Recorder rec;
  for (const FormatCase& c : formats) {
    HWAVEOUT h = 0;
    EXPECT_EQ(waveOutOpen(&h, WAVE_MAPPER, &c.format, 0, 0, CALLBACK_NULL), static_cast<MMRESULT>(WAVERR_BADFORMAT)) << c.what;
    HWAVEIN hi = 0;
    EXPECT_EQ(waveInOpen(&hi, WAVE_MAPPER, &c.format, 0, 0, CALLBACK_NULL), static_cast<MMRESULT>(WAVERR_BADFORMAT)) << c.what;
  }
  HWAVEOUT h = 0;
  EXPECT_EQ(waveOutOpen(&h, 1, &kPcm16, 0, 0, CALLBACK_NULL), static_cast<MMRESULT>(MMSYSERR_BADDEVICEID));
  EXPECT_EQ(waveOutOpen(nullptr, 0, &kPcm16, 0, 0, WAVE_FORMAT_QUERY), static_cast<MMRESULT>(MMSYSERR_NOERROR));
  EXPECT_EQ(waveOutOpen(&h, 0, &kPcm16, 0, 0, CALLBACK_FUNCTION), static_cast<MMRESULT>(MMSYSERR_INVALPARAM));
  h = open_out(rec);
  Buffer buf(320);
  EXPECT_EQ(waveOutWrite(h, &buf.header, sizeof(WAVEHDR)), static_cast<MMRESULT>(WAVERR_UNPREPARED));
  waveOutPrepareHeader(h, &buf.header, sizeof(WAVEHDR));
  EXPECT_EQ(waveOutWrite(h, &buf.header, sizeof(WAVEHDR) - 1), static_cast<MMRESULT>(MMSYSERR_INVALPARAM));
  ASSERT_EQ(waveOutWrite(h, &buf.header, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  EXPECT_EQ(waveOutWrite(h, &buf.header, sizeof(WAVEHDR)), static_cast<MMRESULT>(WAVERR_STILLPLAYING));
  EXPECT_EQ(waveOutUnprepareHeader(h, &buf.header, sizeof(WAVEHDR)), static_cast<MMRESULT>(WAVERR_STILLPLAYING));
  EXPECT_EQ(waveOutClose(h), static_cast<MMRESULT>(WAVERR_STILLPLAYING));
  // Handles that name nothing, or a stream of the other direction.
  const HANDLE bogus = 0x1234;
  EXPECT_EQ(waveOutWrite(bogus, &buf.header, sizeof(WAVEHDR)), static_cast<MMRESULT>(MMSYSERR_INVALHANDLE));
  EXPECT_EQ(waveOutMessage(bogus, WAVMSG_STREAM_START, 0, 0), static_cast<MMRESULT>(MMSYSERR_INVALHANDLE));
  EXPECT_EQ(waveInStart(h), static_cast<MMRESULT>(MMSYSERR_INVALHANDLE));
  EXPECT_EQ(waveInClose(h), static_cast<MMRESULT>(MMSYSERR_INVALHANDLE));
  EXPECT_EQ(waveOutReset(h), MMSYSERR_NOERROR);
  waveOutUnprepareHeader(h, &buf.header, sizeof(WAVEHDR));
  EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
  EXPECT_EQ(waveOutClose(h), static_cast<MMRESULT>(MMSYSERR_INVALHANDLE));
}

TEST_F(Wave, OpenCloseCyclesLeaveNoThreadOrDescriptor) {
  auto cycle = [this] {
    Recorder out, in;
    HWAVEOUT ho = open_out(out);
    HWAVEIN hi = open_in(in);
    Buffer a(320), b(320);
    waveOutPrepareHeader(ho, &a.header, sizeof(WAVEHDR));
    waveOutWrite(ho, &a.header, sizeof(WAVEHDR));
    waveInPrepareHeader(hi, &b.header, sizeof(WAVEHDR));
    waveInAddBuffer(hi, &b.header, sizeof(WAVEHDR));
    waveInStart(hi);
    step(10);
    EXPECT_EQ(waveOutReset(ho), MMSYSERR_NOERROR);
    EXPECT_EQ(waveInReset(hi), MMSYSERR_NOERROR);
    waveOutUnprepareHeader(ho, &a.header, sizeof(WAVEHDR));
    waveInUnprepareHeader(hi, &b.header, sizeof(WAVEHDR));
    EXPECT_EQ(waveOutClose(ho), MMSYSERR_NOERROR);
    EXPECT_EQ(waveInClose(hi), MMSYSERR_NOERROR);
  };
  cycle();  // first use sets up what lives as long as the process (the kernel state)
  int threads = imstest::thread_count(), fds = imstest::open_descriptors();
  for (int i = 0; i < 20; ++i) cycle();
  EXPECT_EQ(imstest::thread_count(), threads);
  EXPECT_EQ(imstest::open_descriptors(), fds);
}

TEST_F(Wave, ADeviceThatCannotStartRefusesTheOpen) {
  const char* configs[] = {"backend file\noutput /nonexistent-dir/x.wav\n", "backend file\ninput missing.wav\n",
                           "backend tape\n", "backend alsa\ndevice no-such-device\n"};
  for (const char* config : configs) {
    write_audio(config);
    HWAVEOUT h = 0;
    EXPECT_EQ(waveOutOpen(&h, 0, &kPcm16, 0, 0, CALLBACK_NULL), static_cast<MMRESULT>(MMSYSERR_NODRIVER)) << config;
  }
}

TEST_F(Wave, AlsaBackendPlaysAndRecordsThroughTheNullDevice) {
  write_audio("backend alsa\ndevice null\n");
  Recorder out, in;
  HWAVEOUT ho = open_out(out);
  HWAVEIN hi = open_in(in);
  Buffer a(320, 0x11), b(320, 0x55);
  waveOutPrepareHeader(ho, &a.header, sizeof(WAVEHDR));
  waveOutWrite(ho, &a.header, sizeof(WAVEHDR));
  waveInPrepareHeader(hi, &b.header, sizeof(WAVEHDR));
  waveInAddBuffer(hi, &b.header, sizeof(WAVEHDR));
  waveInStart(hi);
  out.requeue = in.requeue = true;
  step(200);
  EXPECT_EQ(out.count(), 10u);
  EXPECT_EQ(in.count(), 10u);
  out.requeue = in.requeue = false;
  EXPECT_EQ(waveOutReset(ho), MMSYSERR_NOERROR);
  EXPECT_EQ(waveInReset(hi), MMSYSERR_NOERROR);
  EXPECT_EQ(waveOutClose(ho), MMSYSERR_NOERROR);
  EXPECT_EQ(waveInClose(hi), MMSYSERR_NOERROR);
}

}  // namespace

// The ring tone against the platform's stand-ins: a table of profiles, contact tones and
// cellular calls with what the sound-script library, the ring player and the vibration were
// asked, in order; the vibration's rhythm; and Stop ending what Play started whatever the
// profile says by then.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cehost/device.h"
#include "cehost/host.h"
#include "dialer_registry.h"
#include "device_helpers.h"
#include "hang_bound.h"
#include "proc_counts.h"
#include "test_support.h"
#include "voip_ring_tone.h"

namespace {

using Lines = std::vector<std::string>;

// The journal's lines of this process about sounds and vibration, after the cursor's start.
class SoundJournal {
 public:
  SoundJournal() { last_ = newest(); }
  // The lines so far, once at least `count` have come (or a hang ended the wait).
  Lines take(size_t count = 0) {
    Lines out;
    imstest::eventually(
        [&] {
          const Lines more = take_now();
          out.insert(out.end(), more.begin(), more.end());
          return out.size() >= count;
        },
        imstest::kHangMs, 20000);
    return out;
  }
  Lines take_now() {
    std::vector<cehost::device::JournalLine> lines;
    Lines out;
    while (cehost::device::journal_after(last_, 1000, &lines) && !lines.empty()) {
      for (const auto& line : lines) {
        last_ = line.seq;
        if (line.pid != getpid()) continue;
        for (const char* kind : {"PlaySoundScript", "StopEventSounds", "RingPlayer", "Vibrate"})
          if (line.text.rfind(kind, 0) == 0) {
            out.push_back(line.text);
            times_.push_back(line.time);
          }
      }
    }
    return out;
  }
  std::vector<uint64_t> times() const { return times_; }

 private:
  static int64_t newest() {
    int64_t seq = 0;
    std::vector<cehost::device::JournalLine> lines;
    while (cehost::device::journal_after(seq, 1000, &lines) && !lines.empty()) seq = lines.back().seq;
    return seq;
  }
  int64_t last_ = 0;
  std::vector<uint64_t> times_;
};

class RingTone : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(cehost::device::map_set(u"\\Windows\\OssVcs.dll", std::string(IMS_BIN_DIR) + "/../lib/libOssVcs.so"));
  }
  void SetUp() override {
    RegistryDeleteProfile();
    RegistrySetDWORD(HKEY_LOCAL_MACHINE, kPhoneStateKey, kValuePhoneStatus, 0);
  }
  static void RegistryDeleteProfile() {
    HKEY key = 0;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kRingToneKey, 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
      RegDeleteValueW(key, kValueSound);
      RegDeleteValueW(key, kValueScript);
      RegCloseKey(key);
    }
  }
  static void profile(const char16_t* sound, const char16_t* script) {
    RegistryDeleteProfile();
    if (sound) RegistrySetString(HKEY_CURRENT_USER, kRingToneKey, kValueSound, sound);
    if (script) RegistrySetString(HKEY_CURRENT_USER, kRingToneKey, kValueScript, script);
  }
};

// The identifiers of this process's threads.
std::set<long> task_ids() {
  std::set<long> ids;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ids.insert(atol(e->d_name));
    closedir(d);
  }
  return ids;
}

const std::string kVibrate = "Vibrate repeat 1 timeout 4294967295";
const std::string kVibrateStop = "VibrateStop";
const Lines kSoundStop = {"RingPlayer Stop", "RingPlayer Close", "StopEventSounds"};

struct Row {
  const char* name;
  const char16_t* sound;
  const char16_t* script;
  const char16_t* contactTone;
  bool cellular;
  Lines played;  // what Play asked
  Lines stopped;  // what Stop asked
};

TEST_F(RingTone, Table) {
  // A contact's ring tone as long as a contact's text may be is played whole (the device's
  // journal keeps the first 1023 bytes of its line).
  const std::u16string longTone = u"\\Windows\\" + std::u16string(1024 - 13, u'r') + u".wav";
  const std::string longLine = ("PlaySoundScript \"" + cehost::to_utf8(longTone) + "\" \"apw1r\" \"clock\"").substr(0, 1023);
  const Row rows[] = {
      {"contact tone of 1024 characters", u"\\Windows\\Ring.wav", nullptr, longTone.c_str(), false, {longLine},
       kSoundStop},
      {"profile file", u"\\Windows\\Ring.wav", nullptr, u"", false,
       {"PlaySoundScript \"\\Windows\\Ring.wav\" \"apw1r\" \"clock\""}, kSoundStop},
      {"vibrate", u"*vibrate*", nullptr, u"", false, {kVibrate}, {kVibrateStop}},
      {"none vibrates too", u"*none*", nullptr, u"", false, {kVibrate}, {kVibrateStop}},
      {"vibrate-only script", u"\\Windows\\Ring.wav", u"av3w3r", u"", false, {kVibrate}, {kVibrateStop}},
      {"another script rings", u"\\Windows\\Ring.wav", u"apw1r", u"", false,
       {"PlaySoundScript \"\\Windows\\Ring.wav\" \"apw1r\" \"clock\""}, kSoundStop},
      {"contact tone", u"\\Windows\\Ring.wav", nullptr, u"\\Windows\\Gildong.wav", false,
       {"PlaySoundScript \"\\Windows\\Gildong.wav\" \"apw1r\" \"clock\""}, kSoundStop},
      {"contact tone, profile vibrates", u"*vibrate*", nullptr, u"\\Windows\\Gildong.wav", false, {kVibrate},
       {kVibrateStop}},
      {"cellular call", u"\\Windows\\Ring.wav", nullptr, u"\\Windows\\Gildong.wav", true, {kVibrate},
       {kVibrateStop}},
      {"no profile", nullptr, nullptr, u"", false, {"PlaySoundScript \"\" \"apw1r\" \"clock\""}, kSoundStop},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    profile(row.sound, row.script);
    RegistrySetDWORD(HKEY_LOCAL_MACHINE, kPhoneStateKey, kValuePhoneStatus, row.cellular ? kPhoneStatusInCall : 0);
    VoipRingTone ring;
    SoundJournal journal;
    ring.Play(row.contactTone);
    EXPECT_EQ(journal.take(row.played.size()), row.played);
    ring.Stop();
    EXPECT_EQ(journal.take(row.stopped.size()), row.stopped);
    EXPECT_FALSE(ring.Vibrating());
  }
}

// Stop ends what Play started, even when the profile or the cellular call changed since.
TEST_F(RingTone, StopEndsWhatPlayStarted) {
  {
    profile(u"\\Windows\\Ring.wav", nullptr);
    VoipRingTone ring;
    SoundJournal journal;
    ring.Play(u"");
    profile(u"*vibrate*", nullptr);
    ring.Stop();
    Lines lines = journal.take(1 + kSoundStop.size());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(Lines(lines.begin() + 1, lines.end()), kSoundStop) << "the sound stops, though the profile vibrates now";
  }
  for (bool viaCellular : {false, true}) {
    SCOPED_TRACE(viaCellular ? "cellular call ended" : "profile rings now");
    profile(viaCellular ? u"\\Windows\\Ring.wav" : u"*vibrate*", nullptr);
    RegistrySetDWORD(HKEY_LOCAL_MACHINE, kPhoneStateKey, kValuePhoneStatus, viaCellular ? kPhoneStatusInCall : 0);
    VoipRingTone ring;
    SoundJournal journal;
    ring.Play(u"");
    ASSERT_TRUE(ring.Vibrating());
    ASSERT_EQ(journal.take(1), Lines{kVibrate});
    profile(u"\\Windows\\Ring.wav", nullptr);
    RegistrySetDWORD(HKEY_LOCAL_MACHINE, kPhoneStateKey, kValuePhoneStatus, 0);
    ring.Stop();
    EXPECT_FALSE(ring.Vibrating()) << "the vibration thread is joined";
    EXPECT_EQ(journal.take(), Lines{kVibrateStop});
    std::vector<std::string> state;
    cehost::device::state_lines(&state);
    for (const std::string& line : state) EXPECT_NE(line.rfind("vibration pid " + std::to_string(getpid()), 0), 0u);
  }
}

// The rhythm on the device's stepped clock: the clock stands still and goes on by one step each
// time the vibration thread waits again, so the journal's device times are exact however busy
// the machine is.
TEST_F(RingTone, VibratesOneSecondOnOneSecondOff) {
  constexpr uint32_t kStepMs = 50;
  profile(u"*none*", nullptr);
  std::thread([] {}).join();  // a sanitizer starts its helper thread with the first thread
  const std::set<long> before = task_ids();
  cehost::clock_set_rate(1e-9);
  VoipRingTone ring;
  SoundJournal journal;
  ring.Play(u"");
  std::vector<long> started;
  for (long tid : task_ids())
    if (!before.count(tid)) started.push_back(tid);
  ASSERT_EQ(started.size(), 1u) << "the vibration thread";
  const long thread = started[0];
  Lines lines;
  for (int step = 0; step < 100 && lines.size() < 3; ++step) {
    ASSERT_TRUE(imstest::eventually([&] { return imstest::thread_in_futex_wait(thread); }, 10000)) << "it waits";
    const long long switches = imstest::thread_switches(thread);
    cehost::clock_advance(kStepMs);
    ASSERT_TRUE(imstest::eventually(
        [&] { return imstest::thread_switches(thread) > switches && imstest::thread_in_futex_wait(thread); }, 10000))
        << "it took the step";
    const Lines more = journal.take_now();
    lines.insert(lines.end(), more.begin(), more.end());
  }
  cehost::clock_set_rate(1);
  ring.Stop();
  const Lines rest = journal.take();
  lines.insert(lines.end(), rest.begin(), rest.end());
  const std::vector<uint64_t> times = journal.times();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + 3), (Lines{kVibrate, kVibrateStop, kVibrate}));
  // A second of device time each, give or take the step taken while the thread was elsewhere.
  for (size_t i : {1, 2}) {
    EXPECT_GE(times[i] - times[i - 1], 1000u) << i;
    EXPECT_LE(times[i] - times[i - 1], 1000u + kStepMs) << i;
  }
  EXPECT_EQ(lines.back(), kVibrateStop);
}

TEST_F(RingTone, NothingLeftRunning) {
  const int before = imstest::settled_thread_count();
  for (int i = 0; i < 5; ++i) {
    profile(i % 2 ? u"*vibrate*" : u"\\Windows\\Ring.wav", nullptr);
    VoipRingTone ring;
    ring.Play(u"");
    ring.Play(u"");  // a second ring replaces the first
  }
  EXPECT_EQ(imstest::settled_thread_count(), before);
  EXPECT_EQ(imstest::mappings_of("libOssVcs.so"), 0) << "the library is loaded for each use only";
}

}  // namespace

// ZeftMan as a process beside `cehost-sim run`: registry writes of other processes and
// pulsed named events reach its handlers, and what it does shows in the wave, device and
// input journals. Every start ends with SIGTERM or SIGINT, exit 0 and nothing left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "cehost/device.h"
#include "cehost/host.h"
#include "cehost/handle_list.h"
#include "cehost/handset_hw.h"
#include "cehost/wave.h"
#include "device_helpers.h"
#include "proc_counts.h"
#include "test_support.h"
#include "zeftman_process_fixture.h"
#include "zeftman_test_support.h"

namespace {

using namespace zefttest;

TEST_F(ZeftManProcess, VoipAudioValuesGiveTheVoipStartAndStop) {
  set(HKCU, kVoip, u"VoipSound", 1);
  start_zeftman();
  const struct {
    const char16_t* value;
    DWORD data;
    std::vector<std::string> wave;
    std::vector<std::string> devices;
  } steps[] = {
      {u"EchoCancellor", 1, {"1002 3 0", "1013 1 0", "1013 1 0", "1012 1 0", "1000 2 0", "1000 0 7"}, {}},
      {u"EchoCancellor",
       0,
       {"1012 0 0", "1002 0 0", "1013 0 0", "1002 0 0", "1012 0 0", "1013 0 0", "1013 0 0", "1000 2 0", "1000 0 5"},
       {}},
      {u"VoipSound", 3, {}, {"SPK1: speaker off", "BAG0: audio gateway on"}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(cehost::to_utf8(s.value) + " " + std::to_string(s.data));
    const uint64_t wave = cehost::wave_journal_mark();
    const int64_t mark = imstest::journal_mark();
    set(HKCU, kVoip, s.value, s.data);
    if (!s.wave.empty()) {
      EXPECT_TRUE(imstest::eventually([&] { return wave_since(wave).size() >= s.wave.size(); }, kHangMs));
    }
    if (!s.devices.empty()) {
      EXPECT_TRUE(imstest::eventually([&] { return journal_lines(mark, "BAG0:").size() == 1; }, kHangMs));
    }
    ASSERT_TRUE(zeftman_caught_up());  // nothing more comes
    EXPECT_EQ(wave_since(wave), s.wave);
    std::vector<std::string> devices;
    for (const auto& line : journal_lines(mark, "SPK1:")) devices.push_back(line.text);
    for (const auto& line : journal_lines(mark, "BAG0:")) devices.push_back(line.text);
    EXPECT_EQ(devices, s.devices);
  }
  EXPECT_EQ(dword(HKLM, u"System\\State\\Tarvell\\Audio", u"AudioPathTarget"), 2u);
}

// The named event of ZeftMan's activity timer (named by its thread's identifier in hex), once
// the timer holds it; 0 when none comes before the hang bound.
HANDLE activity_timer_event(int pid) {
  HANDLE found = 0;
  imstest::eventually(
      [&] {
        for (HANDLE thread : cehost::handles_of(static_cast<uint32_t>(pid), cehost::HandleKind::Thread)) {
          char name[16];
          snprintf(name, sizeof name, "%x", static_cast<unsigned>(thread));
          if ((found = OpenEventW(EVENT_ALL_ACCESS, FALSE, cehost::to_utf16(name).c_str()))) return true;
        }
        return false;
      },
      kHangMs);
  return found;
}

// The clock stands still and is stepped, so the device times of the reports are exact however
// busy the machine is: each step is taken once the timer waits again.
TEST_F(ZeftManProcess, RingingFlipsOnlyTheIncomingBitAndKeepsTheUserActiveForTwoMinutes) {
  set(HKCU, u"ControlPanel\\Backlight", u"LockState", 9);
  set(HKCU, u"ControlPanel\\Phone", u"CallState", 7);
  start_zeftman();
  // The boot's housekeeping resets CallState first; the call rows must leave it alone after.
  ASSERT_TRUE(imstest::eventually([&] { return dword(HKCU, u"ControlPanel\\Phone", u"CallState") == 0; }, kHangMs));
  set(HKCU, u"ControlPanel\\Phone", u"CallState", 7);
  cehost::clock_set_rate(1e-9);
  const uint64_t wave = cehost::wave_journal_mark();
  const int64_t mark = imstest::journal_mark();
  shell({"cellular", "ring"});
  // Row 22 reads the headset profile file; rows 7 and 27 act below.
  EXPECT_TRUE(imstest::eventually([&] { return !journal_lines(mark, "XML document").empty(); }, kHangMs));
  EXPECT_TRUE(imstest::eventually([&] { return dword(HKCU, u"ControlPanel\\Backlight", u"LockState") == 0; }, kHangMs));
  // The ringing's own report, then the timer's every 4 s of device time until 120 s. The clock
  // goes on in halves of the interval: a timer that reported at the half, or waited longer
  // than the interval, gives other times or another count.
  ASSERT_TRUE(imstest::eventually([&] { return journal_lines(mark, "user activity").size() == 1; }, kHangMs));
  const HANDLE timer = activity_timer_event(zeftman_->pid());
  ASSERT_NE(timer, 0u) << "no activity timer";
  for (size_t report = 2; report <= 31; ++report) {
    SCOPED_TRACE(report);
    ASSERT_TRUE(imstest::eventually([&] { return cehost::waiting_threads(timer) == 1; }, kHangMs)) << "the timer waits";
    cehost::clock_advance(2000);
    cehost::clock_advance(2000);
    ASSERT_TRUE(imstest::eventually([&] { return journal_lines(mark, "user activity").size() >= report; }, kHangMs));
  }
  std::string seen;
  EXPECT_TRUE(zeftman_->wait_for_output("over LimitTimeout", kHangMs, &seen)) << "the timer ended at its limit";
  CloseHandle(timer);
  cehost::clock_set_rate(1);
  const auto rang = journal_lines(mark, "cellular ring");
  ASSERT_EQ(rang.size(), 1u);
  std::vector<uint64_t> reports;  // device ms after the ringing began, as the sim saw them
  for (const auto& line : journal_lines(mark, "user activity")) reports.push_back(line.time - rang[0].time);
  ASSERT_EQ(reports.size(), 31u) << ::testing::PrintToString(reports);
  EXPECT_EQ(reports.front(), 0u) << "at once";
  for (size_t i = 1; i < reports.size(); ++i) EXPECT_EQ(reports[i] - reports[i - 1], 4000u) << i;
  const auto messages = wave_since(wave);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "1002 1 0"), 1) << ::testing::PrintToString(messages);
  for (const char* other : {"1002 2 0", "1002 3 0"})
    EXPECT_EQ(std::count(messages.begin(), messages.end(), other), 0) << other;
  EXPECT_EQ(dword(HKCU, u"ControlPanel\\Phone", u"CallState"), 7u);  // row 26 did not run
}

TEST_F(ZeftManProcess, RingingThatEndsStopsTheActivityReports) {
  start_zeftman();
  cehost::clock_set_rate(20);
  const int64_t mark = imstest::journal_mark();
  shell({"cellular", "ring"});
  ASSERT_TRUE(imstest::eventually([&] { return journal_lines(mark, "user activity").size() >= 3; }, kHangMs));
  shell({"cellular", "end"});
  const int64_t ended = imstest::journal_mark();
  const uint64_t endTime = cehost::clock_ms();
  ASSERT_TRUE(imstest::eventually([&] { return cehost::clock_ms() - endTime > 20000; }, kHangMs));
  cehost::clock_set_rate(1);
  // At most the report of the ringing's end itself.
  EXPECT_LE(journal_lines(ended, "user activity").size(), 1u);
}

TEST_F(ZeftManProcess, LongStarTogglesTheSilentProfileAndLongTalkPressesKey127) {
  set(HKCU, kProfiles, u"ActiveProfile", u"Normal");
  start_zeftman();
  const char16_t kKeyValue[] = u"Software\\Tarvell\\KeyValue";
  const struct {
    const char* what;
    DWORD scan;
    bool headset;
    const char* cellular;  // null: no call
    std::string profileAfter;
    std::vector<std::string> keys;
    bool vibrates;
    bool reminder;
  } cases[] = {
      {"star: silent", 120, false, nullptr, "Silent", {"0x5b down", "0x5b up silent"}, true, false},
      {"star again: back", 120, false, nullptr, "Normal", {"0x5b down", "0x5b up silent"}, false, true},
      {"star with a headset", 120, true, nullptr, "Normal", {}, false, false},
      {"talk while dialling", 114, false, "dial", "Normal", {"0x7f down", "0x7f up"}, false, false},
      {"talk while dialling, headset", 114, true, "dial", "Normal", {}, false, false},
      {"talk without a call", 114, false, "end", "Normal", {}, false, false},
      {"another code", 5, false, nullptr, "Normal", {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(cehost::hw::headset(c.headset));
    if (c.cellular) shell({"cellular", c.cellular});
    set(HKLM, kKeyValue, u"ScanCode", c.scan);
    const size_t keys = input_mark();
    const int64_t mark = imstest::journal_mark();
    const size_t handled = count_of(zeftman_->read_available(), "long key");
    // ZeftMan says when its handler is done.
    auto done = [&] { return count_of(zeftman_->read_available(), "long key") > handled; };
    if (c.vibrates) {
      // The clock stands still and goes on by 100 ms each time ZeftMan's event thread waits
      // again, so the vibration's device times are exact however busy the machine is (a step
      // taken while the thread was held up elsewhere makes it one step longer).
      const int pid = zeftman_->pid();
      const long events = thread_named(pid, "SystemEvents");
      ASSERT_GT(events, 0);
      // The watcher waits for the long key before the clock stands still: what ZeftMan's
      // threads do before that (its start) runs on device time too.
      ASSERT_NO_FATAL_FAILURE(wait_watched(u"Zeft/LongKeyEVT"));
      imstest::SteppedClock clock(pid, events, 100);
      pulse_when_watched(u"Zeft/LongKeyEVT");
      ASSERT_TRUE(clock.until(done, 30000)) << "the thread took the steps";
    } else {
      pulse_when_watched(u"Zeft/LongKeyEVT");
    }
    ASSERT_TRUE(imstest::eventually(done, kHangMs));
    EXPECT_EQ(keys_since(keys), c.keys);
    EXPECT_EQ(text(HKCU, kProfiles, u"ActiveProfile"), c.profileAfter);
    const auto vibrator = journal_lines(mark, "gpio 0xFFFBB400 0x00000080 vibrator");
    if (c.vibrates) {
      ASSERT_EQ(vibrator.size(), 2u);
      EXPECT_NE(vibrator[0].text.find("high"), std::string::npos);
      EXPECT_NE(vibrator[1].text.find("low"), std::string::npos);
      EXPECT_GE(vibrator[1].time - vibrator[0].time, 500u);  // 500 ms, seen through the journal's stamps
      EXPECT_LE(vibrator[1].time - vibrator[0].time, 600u);
    } else {
      EXPECT_TRUE(vibrator.empty());
    }
    EXPECT_EQ(!journal_lines(mark, "PlaySoundScript \"Reminder\" \"p\"").empty(), c.reminder);
  }
}

TEST_F(ZeftManProcess, RingingOverAHandsFreeLinkIsAnsweredAfterTheProfilesDelay) {
  const std::string file = cehost::device_path(u"\\Application Data\\Profiles\\Headset.prof.xml");
  mkdir(cehost::device_path(u"\\Application Data").c_str(), 0700);
  mkdir(cehost::device_path(u"\\Application Data\\Profiles").c_str(), 0700);
  std::ofstream(file) << "<profile><settings><headset><answer name=\"auto\" delay=\"3\"/></headset></settings></profile>";
  set(HKLM, kHardware, u"Bluetooth", 0x10);
  set(HKCU, kProfiles, u"ActiveProfile", u"Normal");
  wait_home_screen();
  start_zeftman();
  wait_settled();
  const std::vector<std::string> talk = {"0x72 down silent", "0x72 up silent"};
  // The ringing's answer thread and activity timer.
  auto ringing_threads = [&](int answers, int timers) {
    return zeftman_threads("AutoAnswer") == answers && zeftman_threads("ActivityTimer") == timers;
  };
  ASSERT_TRUE(ringing_threads(0, 0));

  // Rings, stops before 3 s: never answered; a second ringing leaves one answer thread. The
  // device clock is held still meanwhile, so however busy the machine, the ringing ends before
  // its 3 s, and only the end can end the answer thread's wait.
  size_t keys = input_mark();
  cehost::clock_set_rate(1e-9);
  const uint64_t rang = cehost::clock_ms();
  shell({"cellular", "ring"});
  ASSERT_TRUE(imstest::eventually([&] { return ringing_threads(1, 1); }, kHangMs));
  shell({"cellular", "end"});
  ASSERT_TRUE(imstest::eventually([&] { return ringing_threads(0, 0); }, kHangMs));
  EXPECT_LT(cehost::clock_ms() - rang, 3000u);
  cehost::clock_set_rate(1);
  // The second ringing's answer is the only one since the first ringing began: the ended
  // ringing's thread is gone and left no answer before it.
  const uint64_t start = cehost::clock_ms();
  shell({"cellular", "ring"});
  ASSERT_TRUE(imstest::eventually([&] { return keys_since(keys) == talk; }, kHangMs)) << ::testing::PrintToString(keys_since(keys));
  EXPECT_GE(cehost::clock_ms() - start, 3000u);
  shell({"cellular", "end"});

  // A delay of 11 never answers.
  std::ofstream(file, std::ios::trunc) << "<profile><settings><headset><answer name=\"auto\" delay=\"11\"/></headset></settings></profile>";
  // The ringing starts its activity timer and no answer thread beside it.
  keys = input_mark();
  shell({"cellular", "ring"});
  EXPECT_TRUE(imstest::eventually([&] { return ringing_threads(0, 1); }, kHangMs)) << "the timer alone";
  shell({"cellular", "end"});
  ASSERT_TRUE(imstest::eventually([&] { return ringing_threads(0, 0); }, kHangMs));
  EXPECT_TRUE(keys_since(keys).empty());
}

TEST_F(ZeftManProcess, TwentyStartsAndStopsLeaveNothingBehind) {
  // Every thread of ZeftMan runs when it is stopped: the WLAN policy's idle thread, the kernel
  // log and its trigger, a time-zone program being retried, the IMEI check waiting for the
  // modem, a cable box open, the service threads waiting.
  set(HKCU, u"Software\\Tarvell\\WlanPower", u"LCDWLANOFF", 8);
  set(HKLM, u"System\\State\\ZeftMan", u"Zeft_AutoTimezoneSet", 2);
  set(HKLM, u"System\\State\\ZeftMan", u"Zeft_USBMode", 2);
  set(HKLM, u"System\\Shell\\Booted", u"Other", 1);
  ASSERT_TRUE(cehost::device::map_set(u"\\Windows\\Clocksync.exe", "/nonexistent/clocksync"));
  int fds = 0;
  const int64_t first = imstest::journal_mark();
  for (int i = 0; i <= 20; ++i) {
    if (i == 1) fds = imstest::open_descriptors();  // once this process has opened what it keeps
    SCOPED_TRACE(i);
    set(HKLM, u"\\Drivers\\BuiltIn\\Battery", u"BKLState", 1);
    set(HKLM, kHardware, u"Wifi", 3);
    start_zeftman();
    const int pid = zeftman_->pid();
    EXPECT_GT(watch_rows(pid), 0);
    const int64_t mark = imstest::journal_mark();
    pulse_when_watched(u"Zeft/LogSystemStart");
    // Now and then with the trigger thread pulsing (the log's start takes 2 s).
    if (i % 5 == 0) {
      EXPECT_TRUE(imstest::eventually([&] { return journal_lines(mark, "CeLogSetZones").size() >= 2; }, kHangMs));
    }
    set(HKLM, u"\\Drivers\\BuiltIn\\Battery", u"BKLState", 0);
    set(HKLM, u"System\\State\\ZeftMan", u"Zeft_CurrentMCC", static_cast<DWORD>(450 + i));
    set(HKLM, u"System\\State\\ZeftMan", u"Zeft_USB_Cable", static_cast<DWORD>(i % 2));
    stop_zeftman(i % 2 ? SIGINT : SIGTERM);
    EXPECT_NE(kill(pid, 0), 0);  // ended and reaped
    for (const char16_t* name : {u"Zeft/LongKeyEVT", u"Zeft/BatteryLevel", u"Zeft/OEMPhonePowered", u"Zeft/TheadEvent",
                                 u"EventFlushRegDb", u"EVT/CelogStart", u"Zeft/RadioON", u"TimeChangedEVT"}) {
      HANDLE left = OpenEventW(SYNCHRONIZE, FALSE, name);
      EXPECT_EQ(left, 0u) << cehost::to_utf8(name);
      if (left) CloseHandle(left);
    }
  }
  EXPECT_EQ(imstest::open_descriptors(), fds);
  // No program ZeftMan started runs on (the flush program's stand-in ends at once).
  EXPECT_TRUE(imstest::eventually([] {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    const bool any = snapshot != INVALID_HANDLE_VALUE && Process32FirstW(snapshot, &entry);
    if (snapshot != INVALID_HANDLE_VALUE) CloseToolhelp32Snapshot(snapshot);
    return !any;
  }, kHangMs));
  EXPECT_TRUE(cehost::device::journal_contains("CreateProcessW \\Windows\\kvlogflush.exe", first));
}

TEST(ZeftManUsage, ArgumentsAreRefusedAndHelpIsShown) {
  const auto help = imstest::run_tool("ZeftMan", {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: ZeftMan", 0), 0u) << help.out;
  const auto bad = imstest::run_tool("ZeftMan", {"now"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("see ZeftMan --help"), std::string::npos) << bad.err;
}

}  // namespace

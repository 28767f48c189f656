// The boot, service and housekeeping handlers of the device manager called as its rows and
// threads call them, in this process with libZeftSvcs.so attached: the IMEI reads, time
// changes, sleep commands, SIM, message store, battery and equipment rows, the time-zone
// program, the display fix at boot, and the threads all joined at the stop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "cehost/device.h"
#include "cehost/host.h"
#include "cehost/radio.h"
#include "devmgr.h"
#include "device_helpers.h"
#include "fresh_device.h"
#include "hang_bound.h"
#include "proc_counts.h"
#include "serial_path.h"
#include "test_support.h"
#include "zeftman_test_support.h"

namespace {

using namespace zefttest;
using namespace zeftman;
using imstest::kHangMs;

constexpr HKEY HKLM = HKEY_LOCAL_MACHINE;
constexpr HKEY HKCU = HKEY_CURRENT_USER;
const char16_t kZeftMan[] = u"System\\State\\ZeftMan";

struct Notified {
  explicit Notified(DWORD v) : value(v) {}
  BYTE* data() { return reinterpret_cast<BYTE*>(&value); }
  DWORD value;
};

template <typename Handler>
void notify(Handler handler, DWORD userData, DWORD value) {
  Notified n(value);
  handler(0, userData, n.data(), sizeof n.value);
}

size_t journal_count(int64_t mark, const std::string& prefix) {
  size_t count = 0;
  std::vector<cehost::device::JournalLine> lines;
  for (;;) {
    lines.clear();
    if (!cehost::device::journal_after(mark, 1000, &lines) || lines.empty()) return count;
    for (const auto& line : lines) {
      if (line.text.compare(0, prefix.size(), prefix) == 0) ++count;
      mark = line.seq;
    }
  }
}

class Housekeeping : public ::testing::Test {
 protected:
  void SetUp() override {
    // Programs mapped and settings written by a test before (the time-zone program, the
    // factory IMEI) would change what the handlers start and read.
    ASSERT_TRUE(imstest::clear_registry());
    ASSERT_TRUE(imstest::clear_program_map());
    ASSERT_TRUE(imstest::clear_settings());
    ASSERT_TRUE(cehost::attach_linked_libraries());
    ASSERT_TRUE(devmgr_start());
  }
  void TearDown() override {
    stop_device_manager();
    EXPECT_EQ(owned_threads(), 0);
    cehost::clock_set_rate(1);
    cehost::detach_linked_libraries();
  }
};

// The fake modem's IMEI answers, one per call.
std::vector<long> g_answers;
size_t g_calls = 0;
long fake_imei(unsigned char* imei) {
  const long answer = g_calls < g_answers.size() ? g_answers[g_calls] : 3;
  ++g_calls;
  if (answer == 0) memcpy(imei, "350611223344556", 15);
  return answer;
}

TEST_F(Housekeeping, ImeiReadsTryAgainWhileARequestIsPendingAtMostFourTimes) {
  cehost::clock_set_rate(1000);
  const struct {
    std::vector<long> answers;
    bool read;
    size_t calls;
  } cases[] = {
      {{0}, true, 1},
      {{7, 7, 0}, true, 3},
      {{7, 7, 7, 0}, true, 4},
      {{7, 7, 7, 7, 0}, false, 4},
      {{3, 0}, false, 1},
      {{4}, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.answers));
    g_answers = c.answers;
    g_calls = 0;
    std::string imei;
    const uint64_t start = cehost::clock_ms();
    EXPECT_EQ(read_imei(fake_imei, &imei), c.read);
    EXPECT_EQ(g_calls, c.calls);
    EXPECT_GE(cehost::clock_ms() - start, (c.calls - 1) * 3000u) << "3000 ms between tries";
    if (c.read) {
      EXPECT_EQ(imei, "35061122334455");
    }
  }
}

TEST_F(Housekeeping, FactoryImeiSettingIsFourteenDigitsOrMatchesNothing) {
  EXPECT_EQ(factory_imei(), kDefaultFactoryImei);
  EXPECT_EQ(std::string(kDefaultFactoryImei).size(), 14u);
  EXPECT_NE(std::string(kDefaultFactoryImei), "00000000000000");
  for (const char* bad : {"3506112233445", "350611223344556", "3506112233445x", ""}) {
    ASSERT_TRUE(cehost::device::set_setting("zeftman.factory_imei", bad));
    EXPECT_EQ(factory_imei(), "") << bad;
  }
  ASSERT_TRUE(cehost::device::set_setting("zeftman.factory_imei", "35061122334455"));
  EXPECT_EQ(factory_imei(), "35061122334455");
}

TEST_F(Housekeeping, TimeChangesByTheirFlags) {
  const DWORD kGone = kMissing;
  const struct {
    const char* what;
    DWORD nitz, line, backup;
    size_t modemRequests;
    DWORD nitzAfter, lineAfter, backupAfter;
  } cases[] = {
      {"the user", 0, 0, 0, 1, 0, 0, 0},
      {"NITZ", 1, 0, 0, 0, 0, 0, 0},
      {"the RTC line and backup", 0, 1, 1, 0, 0, 0, 0},
      {"backup neither 0 nor 1", 0, 0, 5, 0, 0, 0, 5},
      {"flags missing", kGone, kGone, kGone, 0, kGone, kGone, kGone},
  };
  const char16_t* names[] = {u"TimeInfo_NITZ", u"TimeInfo_RTCLine", u"TimeInfo_RTCBackup"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const DWORD before[] = {c.nitz, c.line, c.backup};
    for (int i = 0; i < 3; ++i) {
      remove_value(HKLM, kZeftMan, names[i]);
      if (before[i] != kGone) set(HKLM, kZeftMan, names[i], before[i]);
    }
    set(HKLM, kZeftMan, u"TimeUserSet", 7);
    const int64_t mark = imstest::journal_mark();
    OnTimeChanged(0);
    EXPECT_EQ(journal_count(mark, "ril request devspecific 0x40002"), c.modemRequests);
    EXPECT_EQ(dword(HKLM, kZeftMan, u"TimeUserSet"), c.modemRequests ? 0u : 7u);
    EXPECT_EQ(dword(HKLM, kZeftMan, names[0]), c.nitzAfter);
    EXPECT_EQ(dword(HKLM, kZeftMan, names[1]), c.lineAfter);
    EXPECT_EQ(dword(HKLM, kZeftMan, names[2]), c.backupAfter);
  }
}

TEST_F(Housekeeping, SleepCommandsSetTheirEvents) {
  HANDLE sleep = CreateEventW(nullptr, FALSE, FALSE, u"Zeft/PDASleep");
  HANDLE wake = CreateEventW(nullptr, FALSE, FALSE, u"Zeft/PDAWakeup");
  const struct {
    DWORD command;
    bool sleeps, wakes;
  } cases[] = {{1, true, false}, {0, false, true}, {2, false, false}, {0xFFFFFFFF, false, false}};
  for (const auto& c : cases) {
    notify(OnSleepCommand, 0, c.command);
    EXPECT_EQ(WaitForSingleObject(sleep, 0) == WAIT_OBJECT_0, c.sleeps) << c.command;
    EXPECT_EQ(WaitForSingleObject(wake, 0) == WAIT_OBJECT_0, c.wakes) << c.command;
  }
  OnSleepCommand(0, 0, nullptr, 0);  // the value gone
  EXPECT_EQ(WaitForSingleObject(wake, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  CloseHandle(sleep);
  CloseHandle(wake);
}

TEST_F(Housekeeping, SimMessageStoreBatteryAndEquipmentRows) {
  const char16_t kImsiKey[] = u"\\System\\State\\PHONE";
  // SIM absent: only a value with bit 0x2.
  for (const DWORD status : {0x0u, 0x10u, 0x2u}) {
    set(HKCU, kImsiKey, u"IMSI", u"450061234567890");
    notify(OnSimAbsent, 0, status);
    EXPECT_EQ(text(HKCU, kImsiKey, u"IMSI"), status & 0x2 ? "Not active" : "450061234567890") << status;
  }

  // The message store: reset once, only with the SMS device read and the SIM ready (2).
  const struct {
    DWORD reset, readDevice, sim;
    bool resets;
  } stores[] = {
      {0, 1, 2, true}, {kMissing, 1, 2, false}, {1, 1, 2, false}, {0, 0, 2, false}, {0, 1, 1, false}, {5, 1, 2, true},
  };
  for (const auto& c : stores) {
    SCOPED_TRACE(::testing::Message() << c.reset << " " << c.readDevice << " " << c.sim);
    remove_value(HKLM, kZeftMan, u"ResetMemState");
    if (c.reset != kMissing) set(HKLM, kZeftMan, u"ResetMemState", c.reset);
    set(HKLM, u"Software\\Tarvell\\RIL\\SMS", u"flagReadSMSDevice", c.readDevice);
    set(HKCU, u"Software\\Tarvell\\Phone", u"SIMStatus", c.sim);
    const int64_t mark = imstest::journal_mark();
    OnSmsStoreReady(0, 0, nullptr, 0);
    EXPECT_EQ(journal_count(mark, "ril request devspecific") > 0, c.resets);
    EXPECT_EQ(dword(HKLM, kZeftMan, u"ResetMemState"), c.resets ? 1u : c.reset);
  }

  // Battery compensation goes to the modem unless the radio is off (Status bit 0x10).
  for (const DWORD status : {0x0u, 0x10u}) {
    set(HKLM, u"System\\State\\Phone", u"Status", status);
    const int64_t mark = imstest::journal_mark();
    notify(OnBatteryCompensation, 0, 12);
    EXPECT_EQ(journal_count(mark, "ril request devspecific") > 0, status == 0) << status;
    if (status == 0) {  // the power compensation command with the notified value
      EXPECT_TRUE(cehost::device::journal_contains("ril request devspecific 0x800002 id", mark));
      EXPECT_TRUE(cehost::device::journal_contains("parameter 12", mark));
    }
  }

  // Equipment state: the manager's value is copied when the new one differs.
  set(HKLM, kZeftMan, u"PhoneEquipmentState", 5);
  for (const DWORD lastBooted : {3u, 5u}) {
    set(HKLM, u"Software\\Microsoft\\RIL", u"LastBootedEquipmentState", 9);
    notify(OnEquipmentStateChanged, 0, lastBooted);
    EXPECT_EQ(dword(HKLM, u"Software\\Microsoft\\RIL", u"LastBootedEquipmentState"), lastBooted == 5 ? 9u : 5u);
  }
}

// The shell's icon indication and a change of the home screen's scheme start Nestra with
// ADDICON or REFICON; the IMSI row starts nothing (the alarm row has its own test).
TEST_F(Housekeeping, ShellRowsStartNestraWithTheirCommand) {
  ASSERT_TRUE(cehost::device::map_set(u"\\Windows\\Nestra.exe", imstest::bin_path("cehost-stub")));
  auto nestra_lines = [](int64_t mark, const std::string& argument) {
    size_t count = 0;
    std::vector<cehost::device::JournalLine> lines;
    for (;;) {
      lines.clear();
      if (!cehost::device::journal_after(mark, 1000, &lines) || lines.empty()) return count;
      for (const auto& line : lines) {
        if (line.text.rfind("stub ", 0) == 0 && line.text.find("Nestra.exe") != std::string::npos &&
            line.text.find(argument) != std::string::npos)
          ++count;
        mark = line.seq;
      }
    }
  };
  const struct {
    DWORD userData;
    const char* argument;
  } rows[] = {{1, "\"ADDICON\""}, {2, "\"REFICON\""}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.argument);
    const int64_t mark = imstest::journal_mark();
    OnShellStateChanged(0, row.userData, nullptr, 0);
    EXPECT_TRUE(imstest::eventually([&] { return nestra_lines(mark, row.argument) == 1; }, kHangMs));
  }
  // A start is journaled by the starter before CreateProcessW returns, so the row has started
  // nothing once it has returned.
  const int64_t mark = imstest::journal_mark();
  OnShellStateChanged(0, 3, nullptr, 0);
  EXPECT_EQ(journal_count(mark, "CreateProcessW "), 0u);
}

TEST_F(Housekeeping, ClocksyncIsTriedFiveTimes3000msApartOnlyForAutomaticTimeZones) {
  cehost::clock_set_rate(1e-6);  // the device clock is stepped by hand
  const char16_t kClocksync[] = u"\\Windows\\Clocksync.exe";
  const std::string notMapped = "CreateProcessW \\Windows\\Clocksync.exe: not mapped";
  set(HKLM, kZeftMan, u"Zeft_AutoTimezoneSet", 1);
  int64_t mark = imstest::journal_mark();
  notify(OnTimeZoneTrigger, 1, 450);
  EXPECT_EQ(owned_threads(), 0) << "not automatic";
  // The clock is stepped only once the retry's pause has begun (a wait on the stop event): a
  // step before would move the end of that pause too.
  const uint32_t idle = cehost::waiting_threads(stop_event());
  auto pausing = [&] {
    return imstest::eventually([&] { return cehost::waiting_threads(stop_event()) == idle + 1; }, kHangMs);
  };

  // Four failures, then the fifth attempt starts it.
  set(HKLM, kZeftMan, u"Zeft_AutoTimezoneSet", 2);
  notify(OnTimeZoneTrigger, 2, 2);
  for (size_t failures = 1; failures <= 4; ++failures) {
    ASSERT_TRUE(imstest::eventually([&] { return journal_count(mark, notMapped) == failures; }, kHangMs)) << failures;
    ASSERT_TRUE(pausing()) << failures;
    if (failures == 4) {
      ASSERT_TRUE(cehost::device::map_set(kClocksync, imstest::bin_path("cehost-stub")));
    }
    cehost::clock_advance(3000);
  }
  EXPECT_TRUE(imstest::journal_shows("stub \\Windows\\Clocksync.exe \"\"", kHangMs));
  EXPECT_TRUE(imstest::eventually([&] { return owned_threads() == 0; }, kHangMs));
  EXPECT_EQ(journal_count(mark, notMapped), 4u);

  // Five failures: it gives up.
  ASSERT_TRUE(cehost::device::map_set(kClocksync, "/nonexistent/clocksync"));
  mark = imstest::journal_mark();
  notify(OnTimeZoneTrigger, 1, 451);
  const std::string failed = "CreateProcessW \\Windows\\Clocksync.exe:";
  for (size_t failures = 1; failures <= 5; ++failures) {
    ASSERT_TRUE(imstest::eventually([&] { return journal_count(mark, failed) == failures; }, kHangMs)) << failures;
    if (failures < 5) {
      ASSERT_TRUE(pausing()) << failures;
    }
    cehost::clock_advance(3000);
  }
  EXPECT_TRUE(imstest::eventually([&] { return owned_threads() == 0; }, kHangMs));
  EXPECT_EQ(journal_count(mark, failed), 5u);
}

TEST_F(Housekeeping, TheDisplayTimeoutIsRestoredAtBoot) {
  const char16_t kPower[] = u"ControlPanel\\Power";
  const struct {
    const char* what;
    DWORD display, reference, lock;
    DWORD displayAfter, savedAfter;
  } cases[] = {
      {"short, unlocked", 3, 30, 0, 30, kMissing},
      {"short, locked", 3, 30, 1, 5, 30},
      {"short, locked (bit 1)", 9, 60, 2, 5, 60},
      {"long enough", 10, 30, 1, 10, kMissing},
      {"short, no reference", 3, kMissing, 0, 3, kMissing},
  };
  set(HKLM, u"System\\State\\Phone", u"Status", 0);
  HANDLE awake = CreateEventW(nullptr, TRUE, TRUE, u"All_Awake");  // the alarm fix goes on at once
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set(HKCU, kPower, u"Display", c.display);
    remove_value(HKCU, kPower, u"ReferenceDisplay");
    remove_value(HKCU, kPower, u"TimeoutSaved");
    if (c.reference != kMissing) set(HKCU, kPower, u"ReferenceDisplay", c.reference);
    set(HKLM, u"System\\State", u"Lock", c.lock);
    set(HKLM, kZeftMan, u"Zeft_USBMode", 7);
    set(HKCU, u"ControlPanel\\Phone", u"CallState", 4);
    boot_housekeeping();
    EXPECT_EQ(dword(HKCU, kPower, u"Display"), c.displayAfter);
    EXPECT_EQ(dword(HKCU, kPower, u"TimeoutSaved"), c.savedAfter);
    EXPECT_EQ(dword(HKCU, u"ControlPanel\\Phone", u"CallState"), 0u);
  }
  CloseHandle(awake);
}

TEST_F(Housekeeping, TheAlarmFixFollowsIsSet) {
  const char16_t kAlarms[] = u"System\\State\\Shell\\Alarms";
  HANDLE awake = CreateEventW(nullptr, TRUE, TRUE, u"All_Awake");
  for (const DWORD isSet : {1u, 0u, kMissing}) {
    remove_value(HKCU, u"Software\\State\\Tarvell\\Alarm", u"IsSet");
    if (isSet != kMissing) set(HKCU, u"Software\\State\\Tarvell\\Alarm", u"IsSet", isSet);
    set(HKCU, kAlarms, u"Next", 77);
    notify(OnShellStateChanged, 0, isSet);
    EXPECT_EQ(dword(HKCU, kAlarms, u"Next"), isSet == 1 ? 0u : kMissing) << isSet;
  }
  CloseHandle(awake);
}

}  // namespace

namespace {

// The device manager's serial-path requests (the IMEI check and the path's row) pulse the
// auto-reset event with the path as its data, wait for the consumer's answer, and leave the
// event unset for the next request.
TEST_F(Housekeeping, SerialPathRequestsWaitForTheAnswerAndLeaveTheEventUnset) {
  HANDLE request = CreateEventW(nullptr, FALSE, FALSE, u"Evt_Request_Change_UART_Path");
  ASSERT_NE(request, 0u);
  const struct {
    DWORD value;  // the path's new value
    DWORD path;   // the request
  } cases[] = {{1, 2}, {0, 1}, {3, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::atomic<DWORD> seen{0};
    std::atomic<DWORD> answeredAt{0};
    std::thread consumer([&] {
      if (WaitForSingleObject(request, 20000) != WAIT_OBJECT_0) return;
      seen = GetEventData(request);
      // Answered once the requester, past its 500 ms, waits for the answer (the only waiter).
      imstest::eventually([&] { return cehost::waiting_threads(request) == 1; }, kHangMs);
      answeredAt = GetTickCount();
      SetEvent(request);
    });
    ASSERT_TRUE(imstest::eventually([&] { return cehost::waiting_threads(request) == 1; }, kHangMs));
    const DWORD start = GetTickCount();
    notify(OnUartPathChanged, 0, c.value);
    const DWORD done = GetTickCount();
    consumer.join();
    EXPECT_EQ(seen.load(), c.path);
    EXPECT_GE(done - start, zeft::kSerialPathSettleMs) << "the answer is awaited";
    EXPECT_GE(done, answeredAt.load());
    EXPECT_EQ(WaitForSingleObject(request, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the event is left set";
  }
  // The value gone: as 1.
  std::atomic<DWORD> seen{0};
  std::thread consumer([&] {
    if (WaitForSingleObject(request, 20000) != WAIT_OBJECT_0) return;
    seen = GetEventData(request);
    SetEvent(request);
  });
  ASSERT_TRUE(imstest::eventually([&] { return cehost::waiting_threads(request) == 1; }, kHangMs));
  OnUartPathChanged(0, 0, nullptr, 0);
  consumer.join();
  EXPECT_EQ(seen.load(), 2u);
  CloseHandle(request);
}

}  // namespace

namespace {

// Threads the handlers started and that still wait (the idle policy's check, the time-zone
// program's retries, the cable box's delay) end and are joined by the stop itself.
TEST_F(Housekeeping, TheStopJoinsEveryThreadStillRunning) {
  set(HKLM, u"System\\State\\Hardware", u"Wifi", 3);
  ASSERT_TRUE(cehost::device::map_set(u"\\Windows\\Clocksync.exe", "/nonexistent/clocksync"));
  set(HKLM, kZeftMan, u"Zeft_AutoTimezoneSet", 2);
  set(HKLM, kZeftMan, u"Zeft_USBMode", 2);
  set(HKLM, u"System\\Shell\\Booted", u"Other", 1);
  // The device clock held: no thread's wait ends by itself, so a thread the stop did not end
  // never leaves however long it is watched.
  cehost::clock_set_rate(1e-6);
  auto start_waiting_threads = [] {
    notify(OnBacklightStateChanged, 0, 0);
    notify(OnTimeZoneTrigger, 2, 2);
    notify(OnUsbCableChanged, 0, 1);
  };
  // Once first, for the platform's own threads that start at a first use and stay.
  start_waiting_threads();
  stop_device_manager();
  ASSERT_TRUE(devmgr_start());
  // The threads just joined leave the process a moment after their end is signalled.
  imstest::settled_thread_count();
  const std::vector<long> earlier = imstest::thread_ids();
  start_waiting_threads();
  EXPECT_EQ(owned_threads(), 3);
  std::vector<long> started;
  ASSERT_TRUE(imstest::eventually(
      [&] {
        started.clear();
        for (long tid : imstest::thread_ids())
          if (std::find(earlier.begin(), earlier.end(), tid) == earlier.end()) started.push_back(tid);
        return started.size() >= 3;
      },
      kHangMs));
  stop_device_manager();
  EXPECT_EQ(owned_threads(), 0);
  // Each of them leaves a moment after its end is signalled; one the stop did not end stays.
  for (long tid : started)
    EXPECT_TRUE(imstest::eventually([&] { return !imstest::thread_present(tid); }, kHangMs)) << "a thread runs on";
}

// The idle policy's backlight watch is made by its thread, which a loaded machine may run only
// after the stop closed the watches: it makes none then, and one made before is closed.
TEST_F(Housekeeping, ThePolicyWatchIsClosedByTheStopOrNotMadeAfterIt) {
  set(HKCU, u"Software\\Tarvell\\WlanPower", u"LCDWLANOFF", 8);
  const int before = watch_rows(getpid());
  ASSERT_GE(before, 0);
  // Made before the stop: the thread waits for the shell, and the stop closes the watch.
  std::thread policy([] { WlanPowerPolicyThread(nullptr); });
  EXPECT_TRUE(imstest::eventually([&] { return watch_rows(getpid()) == before + 1; }, kHangMs));
  devmgr_request_stop();
  policy.join();
  close_wlan_policy();
  EXPECT_EQ(watch_rows(getpid()), before);
  // Reached after the stop closed the watches.
  WlanPowerPolicyThread(nullptr);
  EXPECT_EQ(watch_rows(getpid()), before) << "a watch made after the stop's close";
}

}  // namespace

// ZeftMan as a process beside `cehost-sim run`, for the tests that start it: the journals'
// lines since a mark, the watches it holds, and its start and clean stop.
#pragma once
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cehost/debug_output.h"
#include "cehost/device.h"
#include "cehost/host.h"
#include "cehost/wave.h"
#include "device_helpers.h"
#include "cehost/phone.h"
#include "fresh_device.h"
#include "proc_counts.h"
#include "stepped_clock.h"
#include "test_support.h"
#include "zeftman_test_support.h"
#include "voip_registry.h"

namespace zefttest {

// Waits that only end a hang: a loaded machine is slow, not stuck.
using imstest::kHangMs;

inline constexpr HKEY HKLM = HKEY_LOCAL_MACHINE;
inline constexpr HKEY HKCU = HKEY_CURRENT_USER;
inline const WCHAR* const kVoip = kVoipProfileKey;
inline const char16_t kHardware[] = u"System\\State\\Hardware";
inline const char16_t kProfiles[] = u"ControlPanel\\Profiles";

// The fields after "TIME PID HANDLE" of the wave lines written after `mark`.
inline std::vector<std::string> wave_since(uint64_t mark) {
  std::vector<std::string> out;
  for (const std::string& line : cehost::wave_journal_after(mark)) {
    std::istringstream in(line);
    std::string time, pid, handle, message, p1, p2;
    in >> time >> pid >> handle >> message >> p1 >> p2;
    out.push_back(message + " " + p1 + " " + p2);
  }
  return out;
}

// Device-journal lines after `mark` that start with `prefix`, with their device times.
inline std::vector<cehost::device::JournalLine> journal_lines(int64_t mark, const std::string& prefix) {
  std::vector<cehost::device::JournalLine> out, lines;
  for (;;) {
    lines.clear();
    if (!cehost::device::journal_after(mark, 1000, &lines) || lines.empty()) return out;
    for (const auto& line : lines) {
      if (line.text.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
      mark = line.seq;
    }
  }
}

// ZeftMan's threads as /proc shows them, and its clock stepped in lock-step with one of them.
using imstest::thread_blocks;
using imstest::thread_named;
using imstest::thread_waits;

inline size_t count_of(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

inline bool sanitizer_report(const std::string& output) {
  return output.find("Sanitizer") != std::string::npos || output.find("runtime error") != std::string::npos;
}

class ZeftManProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh device: nothing booted yet, no setting, no call logged, no file an earlier test
    // wrote (a profile), no box an earlier test showed.
    ASSERT_TRUE(imstest::empty_registry());
    ASSERT_TRUE(imstest::clear_settings());
    ASSERT_TRUE(cehost::phone::call_log_clear());
    std::error_code error;
    std::filesystem::remove_all(cehost::device_path(u"\\Application Data"), error);
    ASSERT_FALSE(error) << error.message();
    unlink((imstest::test_root() + "/run/messagebox").c_str());
    ASSERT_TRUE(cehost::device::map_set(u"\\Windows\\OssVcs.dll", std::string(IMS_LIB_DIR) + "/libOssVcs.so"));
    ASSERT_TRUE(cehost::device::map_set(u"\\Windows\\kvlog.dll", std::string(IMS_LIB_DIR) + "/libkvlog.so"));
    for (const char16_t* outside : {u"\\Windows\\kvlogflush.exe", u"\\Windows\\Clocksync.exe", u"\\Windows\\Nestra.exe"})
      ASSERT_TRUE(cehost::device::map_set(outside, imstest::bin_path("cehost-stub")));
    sim_mark_ = imstest::journal_mark();
    sim_ = std::make_unique<imstest::ChildProcess>(imstest::bin_path("cehost-sim"), std::vector<std::string>{"run"});
    ASSERT_TRUE(sim_->wait_for_output("running ", kHangMs));
  }
  // Runs the platform with `script` in place of the default boot.
  void restart_sim(const std::string& script) {
    kill(sim_->pid(), SIGTERM);
    ASSERT_EQ(sim_->wait(kHangMs), 0);
    const std::string file = imstest::test_root() + "/boot-test.sim";
    FILE* out = fopen(file.c_str(), "w");
    ASSERT_NE(out, nullptr);
    fputs(script.c_str(), out);
    fclose(out);
    sim_mark_ = imstest::journal_mark();
    sim_ = std::make_unique<imstest::ChildProcess>(imstest::bin_path("cehost-sim"), std::vector<std::string>{"run", file});
    ASSERT_TRUE(sim_->wait_for_output("running ", kHangMs));
  }
  // Waits until the default boot of this test's platform has made the home screen ready (the
  // journal keeps the lines of the platforms that earlier tests of this process ran).
  void wait_home_screen() const {
    ASSERT_TRUE(imstest::eventually(
        [&] { return cehost::device::journal_contains("sim event create OEM/HomeScreenReady", sim_mark_); }, kHangMs));
  }
  // Waits until the threads that run once at start have done their work (the home screen is
  // ready).
  void wait_settled() {
    std::string seen;
    ASSERT_TRUE(zeftman_->wait_for_output("ZeftMan: WLAN policy", kHangMs, &seen)) << seen;
    ASSERT_TRUE(zeftman_->wait_for_output("ZeftMan: time changes watched", kHangMs, &seen)) << seen;
  }
  void TearDown() override {
    cehost::clock_set_rate(1);  // also after a test that failed with the clock held
    if (zeftman_) stop_zeftman(SIGTERM);
    kill(sim_->pid(), SIGTERM);
    EXPECT_EQ(sim_->wait(kHangMs), 0);
  }
  void start_zeftman() {
    // The phone's Status is there before, as on the handset: its first write is a change.
    set(HKLM, u"System\\State\\Phone", u"Status", 0);
    // The boot's last value is written anew by this start (a test's own value stands before).
    if (dword(HKCU, u"ControlPanel\\Phone", u"CallProgressIdleTimeout") == kBootIdleTimeout)
      set(HKCU, u"ControlPanel\\Phone", u"CallProgressIdleTimeout", 0);
    // Its debug lines are read on its standard error, where the environment setting sends them too.
    zeftman_ = std::make_unique<imstest::ChildProcess>(
        "/usr/bin/env", std::vector<std::string>{std::string(cehost::kDebugStderrSetting) + "=1", imstest::bin_path("ZeftMan")},
        false, true);
    std::string seen;
    ASSERT_TRUE(zeftman_->wait_for_output("ZeftMan: running", kHangMs, &seen)) << seen;
    // The start-up fixes' and the boot's own changes have reached the audio path once the boot
    // has written its last value and ZeftMan's callbacks have caught up.
    ASSERT_TRUE(imstest::eventually(
        [&] { return dword(HKCU, u"ControlPanel\\Phone", u"CallProgressIdleTimeout") == kBootIdleTimeout; }, kHangMs))
        << "the boot's values";
    ASSERT_TRUE(zeftman_caught_up());
  }
  static constexpr DWORD kBootIdleTimeout = 3000;  // the boot's last value
  // Ends ZeftMan with `signal`; it must stop cleanly and leave no watch behind.
  void stop_zeftman(int signal) {
    const int pid = zeftman_->pid();
    kill(pid, signal);
    EXPECT_EQ(zeftman_->wait(kHangMs), 0);
    const std::string output = zeftman_->read_available();
    EXPECT_NE(output.find("ZeftMan: stopped"), std::string::npos) << output;
    EXPECT_FALSE(sanitizer_report(output)) << output;
    EXPECT_EQ(watch_rows(pid), 0);
    zeftman_.reset();
  }
  // True once ZeftMan's registry callbacks for every change written before the call have
  // returned: they run one at a time in the order of the changes, and its equipment-state row,
  // called after them, puts back the equipment state written here.
  static bool zeftman_caught_up() {
    static DWORD round = 0;
    const DWORD equipment = 0x4500 + ++round;
    set(HKLM, u"System\\State\\ZeftMan", u"PhoneEquipmentState", equipment);
    set(HKLM, u"Software\\Microsoft\\RIL", u"LastBootedEquipmentState", equipment + 0x100);
    return imstest::eventually(
        [&] { return dword(HKLM, u"Software\\Microsoft\\RIL", u"LastBootedEquipmentState") == equipment; }, kHangMs);
  }
  // ZeftMan's threads named `name`.
  int zeftman_threads(const std::string& name) const {
    int count = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(zeftman_->pid()) + "/task", error)) {
      std::ifstream comm(task.path() / "comm");
      std::string got;
      if (std::getline(comm, got) && got == name) ++count;
    }
    return count;
  }
  // Waits until ZeftMan's watcher has made a named event and waits on it.
  static void wait_watched(const char16_t* name) {
    HANDLE event = 0;
    ASSERT_TRUE(imstest::eventually([&] { return (event = OpenEventW(EVENT_ALL_ACCESS, FALSE, name)) != 0; }, kHangMs))
        << cehost::to_utf8(name);
    const bool waits = imstest::eventually([&] { return cehost::waiting_threads(event) == 1; }, kHangMs);
    CloseHandle(event);
    ASSERT_TRUE(waits) << cehost::to_utf8(name) << " is not waited on";
  }
  // Pulses a named event once ZeftMan's watcher has made it and waits on it.
  static void pulse_when_watched(const char16_t* name) {
    ASSERT_NO_FATAL_FAILURE(wait_watched(name));
    const HANDLE event = OpenEventW(EVENT_ALL_ACCESS, FALSE, name);
    ASSERT_NE(event, 0u) << cehost::to_utf8(name);
    PulseEvent(event);
    CloseHandle(event);
  }
  static void shell(const std::vector<std::string>& args) {
    EXPECT_EQ(imstest::run_program(imstest::bin_path("cehost-shell"), args), 0);
  }
  std::unique_ptr<imstest::ChildProcess> sim_, zeftman_;
  int64_t sim_mark_ = 0;  // the journal's newest line before the platform started
};

}  // namespace zefttest

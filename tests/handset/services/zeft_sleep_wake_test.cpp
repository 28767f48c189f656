// Sleep and wake-up against cehost-sim, which plays the serial-path switch of the modem side:
// the request reaches it with its value, and the display time-out follows.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <thread>

#include "cehost/handset_hw.h"
#include "cehost/host.h"
#include "cehost/power.h"
#include "device_helpers.h"
#include "test_support.h"
#include "zeft_test_support.h"

namespace {

using namespace zefttest;

class ZeftSleepWake : public Library {
 protected:
  void SetUp() override {
    Library::SetUp();
    // The user starts idle, whatever an earlier test left: cehost-sim shows an active user in a
    // set PowerManager/UserActivity_Active, which releases its waiters before any pulse. Set
    // before cehost-sim starts, so that it never sees the user active.
    ASSERT_TRUE(cehost::power::set_user_active(false));
    const std::string script = imstest::test_root() + "/ready.sim";
    std::ofstream(script) << "api 21 ready\n";
    sim_ = std::make_unique<imstest::ChildProcess>(imstest::bin_path("cehost-sim"), std::vector<std::string>{"run", script});
    ASSERT_TRUE(sim_->wait_for_output("running ", 10000));
    ASSERT_TRUE(imstest::journal_shows("sim script done", 10000));
  }
  void TearDown() override {
    // A case that took the shell's readiness away gives it back, as the script set it.
    cehost::api_set_ready(21, true);
    if (sim_) {
      kill(sim_->pid(), SIGTERM);
      EXPECT_EQ(sim_->wait(10000), 0);
    }
    Library::TearDown();
  }
  static DWORD display(const char16_t* name) {
    DWORD value = 0;
    return RegistryGetDWORD(HKEY_CURRENT_USER, u"ControlPanel\\Power", name, &value) == S_OK ? value : 9999;
  }
  std::unique_ptr<imstest::ChildProcess> sim_;
};

TEST_F(ZeftSleepWake, RequestsCarrySleepAndWakeToTheModemSideAndTheDisplayFollows) {
  const struct {
    const char* what;
    bool shellReady;
    DWORD modemAwake;  // word 0 of the boot page
    DWORD displayBefore;
    const char* service;
    std::vector<std::string> requests;  // what the modem side hears
    DWORD displayAfter, referenceAfter;  // 9999: not written
  } cases[] = {
      {"sleep", true, 0, 120, "ZeftDPASleep", {"UART path request 1"}, 3, 9999},
      {"wake from 3", true, 0, 3, "ZeftPDAWakeupEvent", {"UART path request 2"}, 60, 60},
      {"wake from 30", true, 0, 30, "ZeftPDAWakeupEvent", {"UART path request 2"}, 60, 60},
      {"wake from 120", true, 0, 120, "ZeftPDAWakeupEvent", {"UART path request 2"}, 120, 9999},
      {"wake, modem awake", true, 1, 30, "ZeftPDAWakeupEvent", {}, 60, 60},
      {"sleep, shell not ready", false, 0, 120, "ZeftDPASleep", {}, 120, 9999},
      {"wake, shell not ready", false, 0, 30, "ZeftPDAWakeupEvent", {}, 30, 9999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cehost::api_set_ready(21, c.shellReady);
    ASSERT_TRUE(cehost::hw::set_boot_word(0, c.modemAwake));
    ASSERT_EQ(RegistrySetDWORD(HKEY_CURRENT_USER, u"ControlPanel\\Power", u"Display", c.displayBefore), S_OK);
    HKEY key = 0;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, u"ControlPanel\\Power", 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
      RegDeleteValueW(key, u"ReferenceDisplay");
      RegCloseKey(key);
    }
    // A request is a pulse: it reaches the modem side only while it waits, which it does again
    // once it has seen its last answer taken.
    HANDLE uart = OpenEventW(SYNCHRONIZE, FALSE, u"Evt_Request_Change_UART_Path");
    ASSERT_NE(uart, 0u);
    ASSERT_TRUE(imstest::eventually([&] { return cehost::waiting_threads(uart) == 1; }, 10000));
    CloseHandle(uart);
    const int64_t mark = journal_mark();
    EXPECT_EQ(result(c.service), 1);
    EXPECT_EQ(journal_since(mark, "UART path request"), c.requests);
    EXPECT_EQ(display(u"Display"), c.displayAfter);
    EXPECT_EQ(display(u"ReferenceDisplay"), c.referenceAfter);
  }
  EXPECT_FALSE(cehost::device::journal_contains("UART path answer not taken")) << "every answer was taken";
}

TEST_F(ZeftSleepWake, WakingUpReportsUserActivity) {
  HANDLE active = CreateEventW(nullptr, TRUE, FALSE, u"PowerManager/UserActivity_Active");
  ASSERT_NE(active, 0u);
  std::atomic<bool> woken{false};
  std::thread waiter([&] { woken = WaitForSingleObject(active, 20000) == WAIT_OBJECT_0; });
  // Not an ASSERT: the waiter is joined whatever happens (it gives up after its own wait).
  EXPECT_TRUE(imstest::eventually([&] { return cehost::waiting_threads(active) == 1; }, 10000));
  EXPECT_EQ(result("ZeftPDAWakeupEvent"), 1);
  waiter.join();
  EXPECT_TRUE(woken) << "the pulse released the waiter";
  CloseHandle(active);
}

}  // namespace

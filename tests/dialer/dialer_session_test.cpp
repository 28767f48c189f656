// The dialer's use of IMS over the recording stand-in: the Wi-Fi check that starts it, the
// log-off, and the end of the use at the window's destruction, which waits for a start
// under way to report (IMS refuses a de-initialisation until then), never longer than 5 s,
// and after which a late callback only returns.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "cehost/host.h"
#include "dialer_app.h"
#include "dialer_registry.h"
#include "dialer_session.h"
#include "device_helpers.h"
#include "hang_bound.h"
#include "fake_ims.h"

using namespace dialertest;

namespace {

using Lines = std::vector<std::string>;

size_t index_of(const Lines& lines, const std::string& line) {
  return static_cast<size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
}

class DialerSession : public ::testing::Test {
 protected:
  void SetUp() override {
    g_ims.reset(&journal);
    RegistrySetString(HKEY_CURRENT_USER, kVoipProfileKey, kValueNumber, u"1001");
    RegistrySetString(HKEY_CURRENT_USER, kVoipProfileKey, kValuePassword, u"pw");
    RegistrySetDWORD(HKEY_LOCAL_MACHINE, kHardwareStateKey, kValueWifi, kWifiConnected);
    ASSERT_TRUE(CreateDialerObjects(fake_ims_api()));
  }
  void TearDown() override {
    if (reporter.joinable()) reporter.join();
    DestroyDialerObjects();
  }
  // IMS takes its start, refusing any de-initialisation until it reports success after `ms`.
  void start_reporting_after(int ms) {
    g_ims.deInitResult = 0;
    CheckWifiAndStartIms();
    imstest::eventually([&] { return journal.count("QelIms_Init") != 0; }, imstest::kHangMs, 2000);
    ASSERT_EQ(journal.count("QelIms_Init"), 1u);
    if (ms < 0) return;
    reporter = std::thread([ms] {
      // The report comes `ms` after the start: an end asked meanwhile has to wait for it.
      usleep(static_cast<useconds_t>(ms) * 1000);
      g_ims.deInitResult = 1;
      if (ImsUiCallback callback = g_ims.callback.load()) callback(1, nullptr);
    });
  }

  Journal journal;
  std::thread reporter;
};

TEST_F(DialerSession, NoWifiStartsNothing) {
  RegistrySetDWORD(HKEY_LOCAL_MACHINE, kHardwareStateKey, kValueWifi, 0);
  RegistrySetDWORD(HKEY_LOCAL_MACHINE, kVoipStateKey, kValueFailureReason, 0);
  const int registrations = g_ims.registerCallbackCalls.load();
  CheckWifiAndStartIms();
  // A start registers the stack's callback on this thread before its own thread initialises:
  // none came, so no initialisation is under way.
  EXPECT_EQ(g_ims.registerCallbackCalls.load(), registrations);
  EXPECT_EQ(journal.count("QelIms_Init"), 0u);
  DWORD reason = 0;
  RegistryGetDWORD(HKEY_LOCAL_MACHINE, kVoipStateKey, kValueFailureReason, &reason);
  EXPECT_EQ(reason, 1u);
  // Nothing started: the log-off does nothing.
  VoipLogOff();
  EXPECT_EQ(journal.count("QelIms_DeInit"), 0u);
}

TEST_F(DialerSession, EndWaitsForTheStartUnderWay) {
  start_reporting_after(800);
  const auto start = std::chrono::steady_clock::now();
  EndImsUse();
  const auto took = std::chrono::steady_clock::now() - start;
  const Lines lines = journal.lines();
  EXPECT_GE(took, std::chrono::milliseconds(600));
  ASSERT_LT(index_of(lines, "QelIms_login 1001 pw"), lines.size()) << "the start reported and logged in";
  ASSERT_LT(index_of(lines, "QelIms_DeInit"), lines.size());
  EXPECT_LT(index_of(lines, "QelIms_login 1001 pw"), index_of(lines, "QelIms_DeInit"))
      << "the de-initialisation follows the report, when IMS takes it";
  EXPECT_FALSE(App().adapter->GetPendingFlag());
}

TEST_F(DialerSession, EndWaitsAtMostFiveSeconds) {
  start_reporting_after(-1);
  cehost::clock_set_rate(10.0);
  const uint64_t start = cehost::clock_ms();
  EndImsUse();
  const uint64_t waited = cehost::clock_ms() - start;
  cehost::clock_set_rate(1.0);
  EXPECT_GE(waited, 4900u);
  EXPECT_LT(waited, 7000u);
  EXPECT_EQ(journal.count("QelIms_DeInit"), 1u) << "tried once the wait is over";
}

TEST_F(DialerSession, CallbacksAfterTheEndOnlyReturn) {
  start_reporting_after(0);
  reporter.join();
  EndImsUse();
  ImsUiCallback callback = g_ims.callback.load();
  ASSERT_NE(callback, nullptr);
  const size_t before = journal.lines().size();
  callback(9, "2002");  // an incoming call
  callback(1, nullptr);  // a start's success: no log-in follows
  EXPECT_EQ(App().callMgr->GetStateId(), VOIP_STATE_INIT);
  EXPECT_EQ(journal.lines().size(), before);
}

}  // namespace

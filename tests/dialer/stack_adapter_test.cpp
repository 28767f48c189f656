// The stack adapter and its callback against a recording IMS table: every event code with
// the registry values, flags, machine events and log lines it gives; caller texts from the
// network; DTMF key states; the dial text; the versions; and the retries on a stepped clock.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

#include "cehost/host.h"
#include "debug_log.h"
#include "debug_log_reader.h"
#include "device_helpers.h"
#include "dialer_registry.h"
#include "dialer_version.h"
#include "fake_ims.h"
#include "phone_number.h"
#include "test_support.h"
#include "voip_call_mgr.h"
#include "voip_stack_adapter.h"

using namespace dialertest;

namespace {

using Lines = std::vector<std::string>;
constexpr DWORD kUnset = 99;

DWORD state_value(LPCWSTR name) {
  DWORD value = kUnset;
  if (FAILED(RegistryGetDWORD(HKEY_LOCAL_MACHINE, kVoipStateKey, name, &value))) return kUnset;
  return value;
}

std::string state_text(LPCWSTR name) {
  WCHAR text[256] = {};
  if (FAILED(RegistryGetString(HKEY_LOCAL_MACHINE, kVoipStateKey, name, text, 256))) return "(absent)";
  return cehost::to_utf8(text);
}

class StackAdapter : public ::testing::Test {
 protected:
  // Also called again inside a test for a fresh adapter and machine.
  void SetUp() override {
    mgr.reset();
    adapter.reset();
    ASSERT_TRUE(imstest::empty_registry());  // no state an earlier adapter published
    journal.take();
    ASSERT_TRUE(DebugLogCreate());
    // The clock moves only when a test steps it.
    cehost::clock_set_rate(1e-9);
    g_ims.reset(&journal);
    RegistrySetString(HKEY_CURRENT_USER, kVoipProfileKey, kValueNumber, u"1001");
    RegistrySetString(HKEY_CURRENT_USER, kVoipProfileKey, kValuePassword, u"s3cr3t-pw");
    adapter = std::make_unique<VoipQelIMSStackAdapter>(fake_ims_api());
    mgr = std::make_unique<VoipCallMgr>(&ring, &view, &log, adapter.get(), &finder, &ticks);
  }
  void TearDown() override {
    mgr.reset();
    adapter.reset();
    DebugLogClose();
    cehost::clock_set_rate(1.0);
  }

  // The callback as IMS calls it, through what the adapter registered.
  void event(unsigned code, const char* data = nullptr) {
    ImsUiCallback callback = g_ims.callback.load();
    ASSERT_NE(callback, nullptr);
    EXPECT_EQ(callback(code, data), 1);
  }
  void reach(int state) {
    switch (state) {
      case VOIP_STATE_DIALING: mgr->Dial(u"0212345678"); break;
      case VOIP_STATE_INCOMING: mgr->OnIncoming(u"01012345678"); break;
      case VOIP_STATE_TALKING:
        mgr->Dial(u"0212345678");
        mgr->OnReceiverAccept();
        break;
      default: break;
    }
    ASSERT_EQ(mgr->GetStateId(), state);
    journal.take();
  }
  // Real time for another thread to act: generous, for a loaded machine under ThreadSanitizer.
  bool shows(const std::string& line, int ms = 20000) {
    return imstest::eventually([&] { return journal.count(line) > 0; }, ms);
  }
  // Waits until the retry thread sleeps until a retry's time. The clock may only be stepped
  // then: a step before its sleep begins would move the end of that sleep too.
  // The retry thread sleeps until a retry's time; with `after`, in a sleep it began after that
  // count of sleeps (it woke from the earlier one and looked again).
  bool retry_sleeps(uint32_t after = 0) {
    return imstest::eventually(
        [&] {
          const HANDLE wake = adapter->RetryWakeEvent();
          return adapter->RetryInTimedWait() && adapter->RetryTimedWaits() > after && wake &&
                 cehost::waiting_threads(wake) == 1;
        },
        20000);
  }
  // Steps the clock; the device time after the step. What the retry thread does on it
  // carries that time (or a later one), never an earlier one.
  uint64_t advance(DWORD ms) {
    cehost::clock_advance(ms);
    return cehost::clock_ms();
  }

  Journal journal;
  FakeView view{&journal};
  FakeRingTone ring{&journal};
  FakeCallLog log{&journal};
  FakeFinder finder;
  FakeTicks ticks{&journal};
  std::unique_ptr<VoipQelIMSStackAdapter> adapter;
  std::unique_ptr<VoipCallMgr> mgr;
};

TEST_F(StackAdapter, ConstructionWritesNothingAndStartPublishes) {
  EXPECT_EQ(state_value(kValueLoginState), kUnset);
  EXPECT_EQ(state_text(kValueDialerVersion), "(absent)");
  EXPECT_EQ(g_ims.registerCallbackCalls, 0);
  adapter->Start();
  EXPECT_EQ(state_value(kValueLoginState), 0u);
  EXPECT_EQ(state_text(kValueImsVersion), "8.1.AJ15.0936.D");
  EXPECT_EQ(state_text(kValueDialerVersion), utf8(DialerVersion()));
  EXPECT_EQ(g_ims.registerCallbackCalls, 1);
  // A dial before the stack starts hears its failure through the registered callback.
  g_ims.dialResult = 1;
  mgr->Dial(u"1234");
  event(17);
  EXPECT_EQ(mgr->GetStateId(), VOIP_STATE_DISCONNECT);
}

TEST(DialerVersion, FromTheBuildDateAndTime) {
  struct {
    const char* date;
    const char* time;
    const char* want;
  } cases[] = {
      {"Oct 15 2007", "09:50:00", "AJ15.0950.R"},
      {"Jan  5 2024", "23:07:59", "AA05.2307.R"},
      {"Dec 31 2099", "00:00:01", "AL31.0000.R"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8(DialerVersionText(c.date, c.time)), c.want) << c.date;
  EXPECT_EQ(utf8(DialerVersion()).size(), 11u);
}

struct CodeRow {
  unsigned code;
  int state;                // the machine's state before the event
  DWORD loginState;         // kUnset: not written
  DWORD failure;            // kUnset: not written
  bool pending, registered;
  Lines actions;            // the machine's and the library's calls, in order
  int next;
  Lines names;              // debug-log lines of the event
  bool retry = false;       // a retry waits afterwards
};

std::vector<CodeRow> code_rows() {
  const int INIT = VOIP_STATE_INIT, DIAL = VOIP_STATE_DIALING, RING = VOIP_STATE_INCOMING,
            TALK = VOIP_STATE_TALKING, BUSY = VOIP_STATE_USER_BUSY, DISC = VOIP_STATE_DISCONNECT;
  const Lines endedFromDial = {"view.StopTone", "view.BacklightRelease", "log.Open",
                               "log.AddOutgoing |0212345678|1000|1000", "log.Close", "ticks.Start",
                               "view.ShowDialingFail"};
  const Lines endedFromTalk = {"view.ReleaseVibeRingTone", "log.Open", "log.AddOutgoing |0212345678|1000|1000",
                               "log.Close", "ticks.Start", "view.ShowDisconnect"};
  std::vector<CodeRow> rows = {
      {0, INIT, kUnset, kUnset, false, false, {}, INIT, {"EVT_UI_IMS_MIN"}},
      {1, INIT, 1, kUnset, true, false, {"QelIms_login 1001 s3cr3t-pw"}, INIT,
       {"EVT_UI_IMS_INIT_SUCCESS", "Sip_Login", "QelIms_login true"}},
      {2, INIT, 0, kUnset, false, false, {}, INIT, {"EVT_UI_IMS_INIT_FAILURE"}, true},
      {3, INIT, kUnset, kUnset, false, false, {}, INIT, {"EVT_UI_IMS_DEINIT_SUCCESS"}},
      {4, INIT, kUnset, kUnset, false, false, {}, INIT, {"EVT_UI_IMS_DEINIT_FAILURE"}},
      {5, INIT, 2, 0, false, true, {}, INIT, {"Register_Success", "Init Success"}},
      {6, INIT, 1, kUnset, false, false, {}, INIT, {"EVT_UI_IMS_REGISTER_FAILURE"}, true},
      {7, INIT, kUnset, kUnset, false, false, {}, INIT, {"EVT_UI_IMS_DEREGISTER_SUCCESS"}},
      {8, INIT, kUnset, kUnset, false, false, {}, INIT, {"EVT_UI_IMS_DEREGISTER_FAILURE"}},
      {9, INIT, kUnset, kUnset, false, false, {"view.ShowIncoming", "ring.Play ", "view.BacklightOn"}, RING,
       {"EVT_UI_IMS_INCOMING_CALL", "VoipCallMgr::OnIncoming", "DEF_INCOMING_EVENT"}},
      {10, INIT, kUnset, kUnset, false, false, {}, INIT, {"EVT_UI_IMS_INCOMMING_CALL_RMTUSRNM"}},
      {11, INIT, kUnset, kUnset, false, false, {}, INIT, {"EVT_UI_IMS_BELL"}},
      {12, INIT, kUnset, kUnset, false, false, {}, INIT, {"EVT_UI_IMS_BELL_SRVCLST"}},
      {13, INIT, kUnset, kUnset, false, false, {}, INIT, {"EVT_UI_IMS_ENTERPRISE_SERVICE"}},
      {14, DIAL, kUnset, kUnset, false, false,
       {"view.KeepAudioOnNextToneStop", "view.StopTone", "view.BacklightRelease", "view.ShowTalking",
        "view.SetVibeRingTone"},
       TALK, {"EVT_UI_IMS_CALL_ACCEPTED", "DEF_RECEIVER_ACCEPT_EVENT"}},
      {15, DIAL, kUnset, kUnset, false, false,
       {"view.StopTone", "view.BacklightRelease", "view.PlayBusy", "view.ShowUserBusy"}, BUSY,
       {"EVT_UI_IMS_CALL_REJECTED", "DEF_DIAL_REJECTED_EVENT"}},
      {16, DIAL, kUnset, kUnset, false, false, endedFromDial, DISC, {"EVT_UI_IMS_ALREADY_IN_CALL", "DEF_DIAL_FAIL"}},
      {17, DIAL, kUnset, kUnset, false, false, endedFromDial, DISC, {"EVT_UI_IMS_CALL_FAILED", "DEF_DIAL_FAIL"}},
      {18, TALK, kUnset, kUnset, false, false, endedFromTalk, DISC,
       {"EVT_UI_IMS_CALL_END", "DEF_RECEIVER_DISCONNECT_EVENT"}},
      {19, RING, kUnset, kUnset, false, false, {}, RING, {"EVT_UI_IMS_CALL_CANCELLED"}},
      {20, RING, kUnset, kUnset, false, false,
       {"ring.Stop", "view.BacklightRelease", "log.Open", "log.AddMissedCall |01012345678|1000", "log.Close",
        "ticks.Start", "view.ShowDisconnect"},
       DISC, {"EVT_UI_IMS_CANCEL_200OK", "DEF_RECEIVER_DISCONNECT_EVENT"}},
      {20, DIAL, kUnset, kUnset, false, false, {}, DIAL, {"EVT_UI_IMS_CANCEL_200OK"}},
      {20, TALK, kUnset, kUnset, false, false, {}, TALK, {"EVT_UI_IMS_CANCEL_200OK"}},
      {20, INIT, kUnset, kUnset, false, false, {}, INIT, {"EVT_UI_IMS_CANCEL_200OK"}},
      {21, TALK, kUnset, kUnset, false, false, endedFromTalk, DISC,
       {"EVT_UI_IMS_CANCEL_ACK", "DEF_RECEIVER_DISCONNECT_EVENT"}},
      {22, TALK, kUnset, kUnset, false, false, {}, TALK, {"EVT_UI_IMS_200OK_ACK"}},
      {23, INIT, kUnset, kUnset, false, false, {}, INIT, {"EVT_UI_IMS_SHUTDOWN"}},
      {24, DIAL, kUnset, kUnset, false, false, {"view.PlayRingBack"}, DIAL,
       {"EVT_UI_IMS_180_RINGING", "DEF_RINGING180_EVENT"}},
      {25, INIT, kUnset, 1, false, false, {}, INIT, {"EVT_UI_IMS_WIFI_NOT_CONNECTED"}},
      {26, INIT, kUnset, 2, false, false, {}, INIT, {"EVT_UI_IMS_INVALID_SERVER_NAME"}},
      {27, INIT, kUnset, 3, false, false, {}, INIT, {"EVT_UI_IMS_INVALID_USERID"}},
      {28, INIT, kUnset, 3, false, false, {}, INIT, {"EVT_UI_IMS_INVALID_USERID"}},
      {29, DIAL, kUnset, kUnset, false, false, {"view.KeepAudioOnNextToneStop", "view.StopTone"}, DIAL,
       {"EVT_UI_IMS_183_RINGING"}},
      {30, INIT, kUnset, kUnset, false, false, {}, INIT, {"EVT_UI_IMS_MAX"}},
      {31, INIT, kUnset, kUnset, false, false, {}, INIT, {"SIP Stack Callback Evt (31)"}},
  };
  return rows;
}

TEST_F(StackAdapter, EveryEventCode) {
  for (const CodeRow& row : code_rows()) {
    SCOPED_TRACE("code " + std::to_string(row.code) + " in state " + std::to_string(row.state));
    TearDown();
    SetUp();
    adapter->Start();
    reach(row.state);
    RegistrySetDWORD(HKEY_LOCAL_MACHINE, kVoipStateKey, kValueLoginState, kUnset);
    RegistrySetDWORD(HKEY_LOCAL_MACHINE, kVoipStateKey, kValueFailureReason, kUnset);
    const size_t logBefore = debug_log_lines().size();
    event(row.code, row.code == 9 ? "01012345678" : nullptr);
    EXPECT_EQ(state_value(kValueLoginState), row.loginState);
    EXPECT_EQ(state_value(kValueFailureReason), row.failure);
    EXPECT_EQ(adapter->GetPendingFlag() != 0, row.pending);
    EXPECT_EQ(adapter->IsRegistered() != 0, row.registered);
    EXPECT_EQ(journal.take(), row.actions);
    EXPECT_EQ(mgr->GetStateId(), row.next);
    EXPECT_EQ(adapter->RetryWaiting(), row.retry);
    Lines logged = debug_log_lines();
    logged.erase(logged.begin(), logged.begin() + static_cast<long>(logBefore));
    Lines wanted = {"Callback Enter Critical Section (g_iCritSecCount) 1"};
    wanted.insert(wanted.end(), row.names.begin(), row.names.end());
    wanted.push_back("Callback Leave Critical Section (g_iCritSecCount)0");
    EXPECT_TRUE(in_order(logged, wanted)) << ::testing::PrintToString(logged);
  }
}

TEST_F(StackAdapter, CallerTextsFromTheNetworkAreBoundedAndFormatted) {
  adapter->Start();
  const std::string digits300(300, '7');
  // A caller text with no terminator within the bound: only the bound is read.
  char* unterminated = static_cast<char*>(malloc(kMaxCallerBytes));
  memset(unterminated, '5', kMaxCallerBytes);
  struct {
    const char* text;
    std::u16string want;
  } cases[] = {
      {nullptr, kNoCallerNumber},
      {"", kNoCallerNumber},
      {"Anonymous", kNoCallerNumber},
      {"anonymous.invalid", kNoCallerNumber},
      {"0212345678", u"02-1234-5678"},
      {"+821012345678", u"8210-12345678"},
      {"\xff\xfe" "02\xc3" "1234\xe2\x82" "5678", u"02-1234-5678"},
      {"02\r\n1234\x01\x7f" "5678", u"02-1234-5678"},
      {digits300.c_str(), FormatPhoneNumber(std::u16string(kMaxCallerBytes, u'7'))},
      {unterminated, FormatPhoneNumber(std::u16string(kMaxCallerBytes, u'5'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? std::string(c.text, strnlen(c.text, 40)) : "(null)");
    mgr->Hangup();  // from the last case's ringing back to idle
    event(9, c.text);
    ASSERT_EQ(mgr->GetStateId(), VOIP_STATE_INCOMING);
    EXPECT_EQ(utf8(mgr->ContactNumber()), utf8(c.want));
  }
  free(unterminated);
}

TEST_F(StackAdapter, HeldKeySendsFirstDownRepeatsAndRelease) {
  adapter->Start();
  reach(VOIP_STATE_TALKING);
  mgr->OnKeyDown(0x35);
  mgr->OnKeyDown(0x35);
  mgr->OnKeyDown(0x35);
  mgr->OnKeyUp(0x35);
  mgr->OnKeyDown(DIALER_KEY_STAR);
  mgr->OnKeyUp(DIALER_KEY_STAR);
  EXPECT_EQ(journal.take(), (Lines{"QelIms_SendDTMF 5 257", "QelIms_SendDTMF 5 256", "QelIms_SendDTMF 5 256",
                                   "QelIms_SendDTMF 5 258", "QelIms_SendDTMF 10 257", "QelIms_SendDTMF 10 258"}));
}

TEST_F(StackAdapter, DialSendsOnlyTheDialCharacters) {
  adapter->Start();
  mgr->Dial(u"1 (234) 56-78*#");
  EXPECT_EQ(journal.count("QelIms_StartVoipCall 12345678*#"), 1u);
  EXPECT_EQ(mgr->GetStateId(), VOIP_STATE_DIALING);
}

// A dial IMS refuses at once (0: nothing sent, no event to come) ends on the failed
// screen instead of waiting in ST_DIALING.
TEST_F(StackAdapter, RefusedDialEndsOnTheFailedScreen) {
  adapter->Start();
  struct {
    std::u16string number;
    int result;
    std::string sent;
  } cases[] = {
      {u"0212345678", 0, "QelIms_StartVoipCall 0212345678"},
      {u"abc", 0, "QelIms_StartVoipCall "},
      {std::u16string(256, u'1'), 1, ""},  // too long to hand over whole: not sent at all
  };
  for (const auto& c : cases) {
    SetUp();
    adapter->Start();
    g_ims.dialResult = c.result;
    mgr->Dial(c.number);
    EXPECT_EQ(mgr->GetStateId(), VOIP_STATE_DISCONNECT);
    const Lines actions = journal.take();
    EXPECT_EQ(std::count(actions.begin(), actions.end(), "view.ShowDialingFail"), 1);
    // Nothing stays held: no hold is taken, or the last one is released after it.
    const auto lastOn = std::find(actions.rbegin(), actions.rend(), "view.BacklightOn");
    const auto lastRelease = std::find(actions.rbegin(), actions.rend(), "view.BacklightRelease");
    EXPECT_TRUE(lastOn == actions.rend() || lastRelease < lastOn);
    if (!c.sent.empty()) {
      EXPECT_EQ(std::count(actions.begin(), actions.end(), c.sent), 1);
    } else {
      for (const std::string& line : actions) EXPECT_EQ(line.rfind("QelIms_StartVoipCall", 0), std::string::npos);
    }
    TearDown();
  }
}

TEST_F(StackAdapter, AnswerAndIgnoreReachTheStackOnlyWhileRinging) {
  adapter->Start();
  mgr->Answer();
  mgr->Ignore();
  EXPECT_EQ(journal.take(), Lines{});
  event(9, "01012345678");
  event(20);  // the caller gave up
  journal.take();
  mgr->Answer();
  mgr->Ignore();
  EXPECT_EQ(journal.take(), Lines{});
  EXPECT_EQ(mgr->GetStateId(), VOIP_STATE_DISCONNECT);
}

TEST_F(StackAdapter, LoginUsesTheProfileAndNeverLogsThePassword) {
  adapter->Start();
  event(1);
  EXPECT_EQ(journal.count("QelIms_login 1001 s3cr3t-pw"), 1u);
  const std::string text = cehost::to_utf8(debug_log_text());
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
  EXPECT_NE(text.find("QelIms_login true"), std::string::npos);
}

TEST_F(StackAdapter, LoginRefusesAProfileTooLongToHandOverWhole) {
  adapter->Start();
  RegistrySetString(HKEY_CURRENT_USER, kVoipProfileKey, kValuePassword, std::u16string(200, u'가').c_str());
  event(1);
  EXPECT_EQ(journal.count("QelIms_login"), 0u);
  EXPECT_EQ(state_value(kValueLoginState), 1u);
}

TEST_F(StackAdapter, InitRunsOnItsThreadAndFailuresRetryEveryThreeSeconds) {
  adapter->Start();
  adapter->Sip_Init();
  ASSERT_TRUE(shows("QelIms_Init"));
  EXPECT_EQ(state_value(kValueLoginState), 0u);
  for (int round = 0; round < 3; ++round) {
    journal.take();
    event(2);
    ASSERT_TRUE(retry_sleeps()) << round;
    const uint64_t early = advance(kInitRetryMs - 1);
    advance(1);
    EXPECT_TRUE(shows("QelIms_Init")) << round;
    EXPECT_GT(journal.last_at("QelIms_Init"), early) << round << ": started before its time";
  }
}

TEST_F(StackAdapter, RegistrationFailuresBackOffFromFiveSecondsToFiveMinutes) {
  adapter->Start();
  const DWORD waits[] = {5000, 10000, 20000, 40000, 80000, 160000, 300000, 300000};
  for (DWORD wait : waits) {
    SCOPED_TRACE(wait);
    journal.take();
    event(6);
    EXPECT_EQ(state_value(kValueLoginState), 1u);
    EXPECT_FALSE(adapter->IsRegistered());
    EXPECT_EQ(journal.take(), Lines{}) << "the callback itself neither waits nor de-initialises";
    ASSERT_TRUE(retry_sleeps());
    const uint64_t early = advance(wait - 1);
    advance(1);
    ASSERT_TRUE(shows("QelIms_Init"));
    EXPECT_EQ(journal.take(), (Lines{"QelIms_DeInit", "QelIms_Init"}));
    EXPECT_GT(journal.last_at("QelIms_DeInit"), early) << "retried before its time";
  }
  event(5);  // registered: the next failure waits 5 s again
  EXPECT_EQ(adapter->RegisterRetryDelay(), kRegisterRetryFirstMs);
  event(6);
  ASSERT_TRUE(retry_sleeps());
  advance(kRegisterRetryFirstMs);
  EXPECT_TRUE(shows("QelIms_Init"));
}

TEST_F(StackAdapter, SuccessOrLogOffCancelsTheRegistrationRetry) {
  adapter->Start();
  event(6);
  event(5);  // the stack registered by itself
  EXPECT_FALSE(adapter->RetryWaiting());
  advance(kRegisterRetryMaxMs);
  EXPECT_EQ(journal.count("QelIms_DeInit"), 0u);

  event(6);
  adapter->Sip_DeInit();  // a log-off
  EXPECT_EQ(journal.take(), Lines{"QelIms_DeInit"});
  advance(kRegisterRetryMaxMs);
  EXPECT_EQ(journal.take(), Lines{});
}

TEST_F(StackAdapter, RegistrationRetryWaitsForTheCallToEnd) {
  adapter->Start();
  reach(VOIP_STATE_TALKING);
  event(6);
  ASSERT_TRUE(retry_sleeps());
  const uint32_t sleeps = adapter->RetryTimedWaits();
  const uint64_t talking = advance(kRegisterRetryFirstMs * 4);
  // The thread wakes at the retry's time, finds the call and sleeps again to look for its end.
  ASSERT_TRUE(retry_sleeps(sleeps));
  EXPECT_EQ(journal.count("QelIms_DeInit"), 0u);
  EXPECT_EQ(mgr->GetStateId(), VOIP_STATE_TALKING);
  // Events are handled while the retry waits.
  mgr->OnKeyDown(0x31);
  EXPECT_EQ(journal.count("QelIms_SendDTMF 1 257"), 1u);
  mgr->Hangup();
  ASSERT_EQ(mgr->GetStateId(), VOIP_STATE_DISCONNECT);
  ASSERT_TRUE(retry_sleeps());  // still the look for the call's end
  advance(kCallEndPollMs);
  EXPECT_TRUE(shows("QelIms_Init"));
  EXPECT_TRUE(in_order(journal.lines(), {"QelIms_StopVoipCall", "QelIms_DeInit", "QelIms_Init"}));
  EXPECT_GT(journal.last_at("QelIms_DeInit"), talking) << "a failed refresh never drops the call";
  EXPECT_EQ(journal.count("QelIms_DeInit"), 1u);
}

TEST_F(StackAdapter, ReInitWaitsForTheDeInitAndOneSecond) {
  adapter->Start();
  // A de-initialisation that has not reported yet: the start waits for it.
  g_ims.deInitReports = false;
  adapter->Sip_DeInit();
  EXPECT_TRUE(adapter->DeInitPending());
  journal.take();
  adapter->Sip_Init();
  ASSERT_TRUE(imstest::eventually([&] { return adapter->ReInitWanted() && !adapter->InitRunning(); }));
  EXPECT_TRUE(in_order(debug_log_lines(), {"Init is skipped because deinit is not completed",
                                           "Init will be called after deinit completed"}));
  EXPECT_EQ(journal.count("QelIms_Init"), 0u);
  event(3);
  EXPECT_FALSE(adapter->DeInitPending());
  ASSERT_TRUE(retry_sleeps());
  const uint64_t early = advance(kReInitDelayMs - 1);
  advance(1);
  EXPECT_TRUE(shows("QelIms_Init"));
  EXPECT_GT(journal.last_at("QelIms_Init"), early) << "started again before its time";
  EXPECT_FALSE(adapter->ReInitWanted());
}

// QelIms_DeInit refused (nothing was started): no success event will come, so the flag is
// cleared at once and a wanted start runs as after a de-initialisation.
TEST_F(StackAdapter, RefusedDeInitClearsThePendingFlag) {
  adapter->Start();
  g_ims.deInitResult = 0;
  adapter->SetReInitWanted(true);
  adapter->Sip_DeInit();
  EXPECT_FALSE(adapter->DeInitPending());
  ASSERT_TRUE(retry_sleeps());
  advance(kReInitDelayMs);
  EXPECT_TRUE(shows("QelIms_Init"));

  SetUp();
  adapter->Start();
  g_ims.deInitResult = 0;
  adapter->Sip_DeInit();
  EXPECT_FALSE(adapter->DeInitPending());
  adapter->Sip_Init();
  EXPECT_TRUE(shows("QelIms_Init")) << "a later start is not held back";
}

TEST_F(StackAdapter, DeInitWithReInitWantedStartsAgainAfterASecond) {
  adapter->Start();
  adapter->SetReInitWanted(true);
  adapter->Sip_DeInit();
  EXPECT_EQ(state_value(kValueLoginState), 0u);
  EXPECT_FALSE(adapter->DeInitPending());
  ASSERT_TRUE(retry_sleeps());
  advance(kReInitDelayMs);
  EXPECT_TRUE(shows("QelIms_Init"));
}

}  // namespace

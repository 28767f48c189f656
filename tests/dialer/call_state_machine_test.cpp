// The call state machine against recording fakes: every row of the states' entry, exit and
// event tables (actions in order, next state, what the entry was given), every pair that no
// row names left unhandled, and the edge cases of the dial and key paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <tuple>

#include "debug_log.h"
#include "debug_log_reader.h"
#include "dialer_fakes.h"
#include "voip_call_mgr.h"

using namespace dialertest;

namespace {

constexpr char16_t kDialled[] = u"0212345678";
constexpr char16_t kCaller[] = u"01012345678";
constexpr int32_t kDigit5 = 0x35;

using Lines = std::vector<std::string>;

class CallStateMachine : public ::testing::Test {
 protected:
  // Also called again inside a test, for a fresh machine with fresh fakes.
  void SetUp() override {
    ASSERT_TRUE(DebugLogCreate());
    mgr.reset();
    view.tick = 1000;
    view.dialerForeground = true;
    ticks.running = false;
    log.records = 0;
    adapter.failDialInside = false;
    journal.take();
    mgr = std::make_unique<VoipCallMgr>(&ring, &view, &log, &adapter, &finder, &ticks);
  }
  void TearDown() override {
    mgr.reset();
    DebugLogClose();
  }

  // Drives a fresh machine into `state` the usual way and forgets what that did.
  void reach(int state) {
    switch (state) {
      case VOIP_STATE_DIALING: mgr->Dial(kDialled); break;
      case VOIP_STATE_INCOMING: mgr->OnIncoming(kCaller); break;
      case VOIP_STATE_TALKING:
        mgr->Dial(kDialled);
        mgr->OnReceiverAccept();
        break;
      case VOIP_STATE_USER_BUSY:
        mgr->Dial(kDialled);
        mgr->OnDialRejected();
        break;
      case VOIP_STATE_DISCONNECT:
        mgr->Dial(kDialled);
        mgr->OnReceiverAccept();
        mgr->OnReceiverDisconnect();
        break;
      default: break;
    }
    ASSERT_EQ(mgr->GetStateId(), state);
    journal.take();
  }

  int send(int32_t kind, int32_t key = 0, const std::u16string& number = u"") {
    return mgr->SendEvent(VoipCallEvent{kind, key, number});
  }

  Journal journal;
  FakeView view{&journal};
  FakeRingTone ring{&journal};
  FakeCallLog log{&journal};
  FakeAdapter adapter{&journal};
  FakeFinder finder;
  FakeTicks ticks{&journal};
  std::unique_ptr<VoipCallMgr> mgr;
};

struct Row {
  int state;
  int32_t kind;
  int32_t key;
  Lines actions;
  int next;
  Lines debug = {};  // lines of the debug log, in this order among others
};

const std::string kOutgoingRecord = "log.AddOutgoing |0212345678|1000|1000";
const std::string kMissedRecord = "log.AddMissedCall |01012345678|1000";
const Lines kWriteOutgoing = {"log.Open", kOutgoingRecord, "log.Close"};
const Lines kWriteMissed = {"log.Open", kMissedRecord, "log.Close"};

Lines join(std::initializer_list<Lines> parts) {
  Lines all;
  for (const Lines& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// What entering each state does (the entries of a call dialled to kDialled or ringing
// from kCaller, with no contact).
const Lines kEnterDialing = {"view.ShowDialing", "adapter.Sip_Dial 0212345678", "view.BacklightOn"};
const Lines kEnterIncoming = {"view.ShowIncoming", "ring.Play ", "view.BacklightOn"};
const Lines kEnterTalking = {"view.ShowTalking", "view.SetVibeRingTone"};
const Lines kEnterBusy = {"view.PlayBusy", "view.ShowUserBusy"};
const Lines kExitDialing = {"view.StopTone", "view.BacklightRelease"};
const Lines kExitIncoming = {"ring.Stop", "view.BacklightRelease"};
const Lines kExitTalking = {"view.ReleaseVibeRingTone"};
const Lines kExitBusy = {"view.StopTone"};
const Lines kExitDisconnect = {"ticks.Stop"};

// Every row of the states' event tables.
std::vector<Row> event_rows() {
  const int INIT = VOIP_STATE_INIT, DIAL = VOIP_STATE_DIALING, RING = VOIP_STATE_INCOMING,
            TALK = VOIP_STATE_TALKING, BUSY = VOIP_STATE_USER_BUSY, DISC = VOIP_STATE_DISCONNECT;
  const int32_t DOWN = DEF_KEY_EVENT_DOWN, UP = DEF_KEY_EVENT_UP;
  const int32_t END = DIALER_KEY_END, HOME = DIALER_KEY_HOME, TALKKEY = DIALER_KEY_TALK, BACK = DIALER_KEY_BACK,
                STAR = DIALER_KEY_STAR, POUND = DIALER_KEY_POUND;
  const Lines enterEnded = join({kWriteOutgoing, {"ticks.Start", "view.ShowDisconnect"}});
  const Lines enterFailed = join({kWriteOutgoing, {"ticks.Start", "view.ShowDialingFail"}});
  std::vector<Row> rows = {
      // st_Init
      {INIT, DEF_INCOMING_EVENT, 0, kEnterIncoming, RING},
      {INIT, DEF_DIAL_EVENT, 0, kEnterDialing, DIAL,
       {"DEF_DIAL_EVENT", "st_Init::OnDialEvent", "EnterCriticalSection (crit) 1", "ST_DIALING::Entry",
        "LeaveCriticalSection (crit) 1"}},
      {INIT, DOWN, END, {"view.PressEndKey 0"}, INIT, {"DEF_KEY_EVENT_DOWN 35"}},
      {INIT, UP, END, {"view.PressEndKey 1"}, INIT, {"DEF_KEY_EVENT_UP 35"}},
      {INIT, DOWN, HOME, {"view.PressHomeKey 0"}, INIT},
      {INIT, UP, HOME, {"view.PressHomeKey 1"}, INIT},
      {INIT, DOWN, TALKKEY, {"view.PressTalkKey 0"}, INIT},
      {INIT, UP, TALKKEY, {"view.PressTalkKey 1"}, INIT},
      // ST_DIALING
      {DIAL, DEF_RECEIVER_ACCEPT_EVENT, 0, join({{"view.KeepAudioOnNextToneStop"}, kExitDialing, kEnterTalking}),
       TALK, {"st_Talking::Entry"}},
      {DIAL, DEF_RINGING180_EVENT, 0, {"view.PlayRingBack"}, DIAL},
      {DIAL, DEF_DIAL_FAIL, 0, join({kExitDialing, enterFailed}), DISC, {"DEF_DIAL_FAIL", "OnDialingFail"}},
      {DIAL, DEF_HANGUP_EVENT, 0, join({kExitDialing, enterFailed}), DISC, {"DEF_HANGUP_EVENT", "OnDialingFail"}},
      {DIAL, DEF_DIAL_REJECTED_EVENT, 0, join({kExitDialing, kEnterBusy}), BUSY},
      {DIAL, DOWN, END, join({{"adapter.Sip_Hangup"}, kExitDialing, {"view.ShowInit"}, kWriteOutgoing}), INIT},
      // st_Incoming
      {RING, DEF_ACCEPT_EVENT, 0, join({{"adapter.Sip_Accept"}, kExitIncoming, kEnterTalking}), TALK},
      {RING, UP, TALKKEY, join({{"adapter.Sip_Accept"}, kExitIncoming, kEnterTalking}), TALK},
      {RING, UP, END, join({{"adapter.Sip_Ignore"}, kExitIncoming, {"view.ShowInit"}, kWriteMissed}), INIT},
      {RING, DEF_IGNORE_EVENT, 0, join({{"adapter.Sip_Ignore"}, kExitIncoming, {"view.ShowInit"}, kWriteMissed}),
       INIT},
      {RING, DEF_RECEIVER_DISCONNECT_EVENT, 0,
       join({kExitIncoming, kWriteMissed, {"ticks.Start", "view.ShowDisconnect"}}), DISC},
      {RING, DEF_HANGUP_EVENT, 0, join({kExitIncoming, {"view.ShowInit"}, kWriteMissed}), INIT},
      {RING, DEF_DIAL_FAIL, 0, join({kExitIncoming, {"view.ShowInit"}, kWriteMissed}), INIT, {"OnDialingFail"}},
      // st_Talking
      {TALK, DEF_RECEIVER_DISCONNECT_EVENT, 0, join({kExitTalking, enterEnded}), DISC, {"st_Talking::Exit"}},
      {TALK, DEF_HANGUP_EVENT, 0, join({{"adapter.Sip_Hangup"}, kExitTalking, enterEnded}), DISC},
      {TALK, DOWN, TALKKEY, {}, TALK},
      {TALK, DOWN, HOME, {"view.PressHomeKey 0"}, TALK},
      {TALK, DOWN, kDigit5, {"adapter.SendDTMF 5 0"}, TALK},
      {TALK, DOWN, STAR, {"adapter.SendDTMF 10 0"}, TALK},
      {TALK, DOWN, POUND, {"adapter.SendDTMF 11 0"}, TALK},
      {TALK, DOWN, END, {}, TALK},
      {TALK, DOWN, BACK, {}, TALK},
      {TALK, UP, TALKKEY, {}, TALK},
      {TALK, UP, END, join({{"adapter.Sip_Hangup"}, kExitTalking, enterEnded}), DISC,
       {"DEF_KEY_EVENT_UP 35", "DEF_HANGUP_EVENT"}},
      {TALK, UP, HOME, {"view.PressHomeKey 1"}, TALK},
      {TALK, UP, kDigit5, {"adapter.SendDTMF 5 1"}, TALK},
      {TALK, UP, STAR, {"adapter.SendDTMF 10 1"}, TALK},
      {TALK, UP, POUND, {"adapter.SendDTMF 11 1"}, TALK},
      {TALK, UP, BACK, {}, TALK},
      // st_UserBusy
      {BUSY, DEF_INCOMING_EVENT, 0, join({kExitBusy, kWriteOutgoing, kEnterIncoming}), RING},
      {BUSY, DEF_DIAL_EVENT, 0, join({kExitBusy, kWriteOutgoing, kEnterDialing}), DIAL,
       {"OnDialEvent", "st_Disconnect::OnDialEvent"}},
      {BUSY, DEF_RECEIVER_DISCONNECT_EVENT, 0, join({kExitBusy, enterEnded}), DISC},
      {BUSY, DEF_HANGUP_EVENT, 0, join({{"adapter.Sip_Hangup"}, kExitBusy, enterEnded}), DISC},
      {BUSY, DOWN, TALKKEY, {}, BUSY},
      {BUSY, DOWN, HOME, {"view.PressHomeKey 0"}, BUSY},
      {BUSY, DOWN, END, {}, BUSY},
      {BUSY, DOWN, kDigit5, {}, BUSY},
      {BUSY, DOWN, BACK, {}, BUSY},
      {BUSY, UP, TALKKEY, {}, BUSY},
      {BUSY, UP, END, join({{"adapter.Sip_Hangup"}, kExitBusy, enterEnded}), DISC},
      {BUSY, UP, HOME, {"view.PressHomeKey 1"}, BUSY},
      {BUSY, UP, kDigit5, {}, BUSY},
      {BUSY, UP, STAR, {}, BUSY},
      // st_Disconnect
      {DISC, DEF_INCOMING_EVENT, 0, join({kExitDisconnect, kEnterIncoming}), RING},
      {DISC, DEF_DIAL_EVENT, 0, join({kExitDisconnect, kEnterDialing}), DIAL,
       {"OnDialEvent", "st_Disconnect::OnDialEvent"}},
      {DISC, DEF_TICK_EVENT, 0, {}, DISC},
      {DISC, DOWN, kDigit5, {"view.OpenPlatformDialer 53"}, DISC},
      {DISC, DOWN, STAR, {"view.OpenPlatformDialer 119"}, DISC},
      {DISC, DOWN, POUND, {"view.OpenPlatformDialer 120"}, DISC},
      {DISC, DOWN, END, {"view.PressEndKey 0"}, DISC},
      {DISC, DOWN, HOME, {"view.PressHomeKey 0"}, DISC},
      {DISC, DOWN, TALKKEY, {"view.PressTalkKey 0"}, DISC},
      {DISC, UP, END, {"view.PressEndKey 1"}, DISC},
      {DISC, UP, HOME, {"view.PressHomeKey 1"}, DISC},
      {DISC, UP, TALKKEY, {"view.PressTalkKey 1"}, DISC},
  };
  // Other keys down in ST_DIALING and any key up there, other keys up and any key down in
  // st_Incoming: consumed without action.
  for (int32_t key : {HOME, TALKKEY, BACK, kDigit5, STAR, POUND}) rows.push_back({DIAL, DOWN, key, {}, DIAL});
  for (int32_t key : {END, HOME, TALKKEY, BACK, kDigit5, STAR, POUND}) {
    rows.push_back({DIAL, UP, key, {}, DIAL});
    rows.push_back({RING, DOWN, key, {}, RING});
  }
  for (int32_t key : {HOME, BACK, kDigit5, STAR, POUND}) rows.push_back({RING, UP, key, {}, RING});
  for (int32_t key : {STAR, POUND}) rows.push_back({BUSY, DOWN, key, {}, BUSY});
  rows.push_back({BUSY, UP, POUND, {}, BUSY});
  rows.push_back({BUSY, UP, BACK, {}, BUSY});
  return rows;
}

std::string describe(const Row& row) {
  return "state " + std::to_string(row.state) + " kind " + std::to_string(row.kind) + " key " +
         std::to_string(row.key);
}

TEST_F(CallStateMachine, EveryRowOfTheEventTables) {
  for (const Row& row : event_rows()) {
    SCOPED_TRACE(describe(row));
    SetUp();
    reach(row.state);
    const size_t logBefore = debug_log_lines().size();
    const std::u16string number = row.kind == DEF_DIAL_EVENT ? kDialled : kCaller;
    EXPECT_EQ(send(row.kind, row.key, number), 1);
    EXPECT_EQ(journal.take(), row.actions);
    EXPECT_EQ(mgr->GetStateId(), row.next);
    Lines logged = debug_log_lines();
    logged.erase(logged.begin(), logged.begin() + static_cast<long>(logBefore));
    EXPECT_TRUE(in_order(logged, row.debug)) << ::testing::PrintToString(logged);
    TearDown();
  }
}

// A pair no row names leaves the state as it is, does nothing and reports "not handled".
TEST_F(CallStateMachine, EveryOtherPairIsNotHandled) {
  std::set<std::tuple<int, int32_t, int32_t>> handled;
  for (const Row& row : event_rows()) handled.insert({row.state, row.kind, row.key});
  const int32_t keys[] = {DIALER_KEY_BACK, DIALER_KEY_END,  DIALER_KEY_HOME, 0x30,
                          kDigit5,         0x39,            DIALER_KEY_TALK, DIALER_KEY_STAR,
                          DIALER_KEY_POUND};
  for (int state = VOIP_STATE_INIT; state <= VOIP_STATE_USER_BUSY; ++state) {
    for (int32_t kind = DEF_INCOMING_EVENT; kind <= DEF_RINGING180_EVENT; ++kind) {
      const bool keyed = kind == DEF_KEY_EVENT_DOWN || kind == DEF_KEY_EVENT_UP;
      for (int32_t key : keyed ? std::vector<int32_t>(std::begin(keys), std::end(keys)) : std::vector<int32_t>{0}) {
        const int32_t named = key == 0x30 || key == 0x39 ? kDigit5 : key;
        if (handled.count({state, kind, named})) continue;
        SCOPED_TRACE("state " + std::to_string(state) + " kind " + std::to_string(kind) + " key " + std::to_string(key));
        SetUp();
        reach(state);
        EXPECT_EQ(send(kind, key, kDialled), 0);
        EXPECT_EQ(journal.take(), Lines{});
        EXPECT_EQ(mgr->GetStateId(), state);
        TearDown();
      }
    }
  }
}

TEST_F(CallStateMachine, DialFailWithoutAHandlerWritesTheDefaultText) {
  for (int state : {VOIP_STATE_INIT, VOIP_STATE_TALKING, VOIP_STATE_USER_BUSY, VOIP_STATE_DISCONNECT}) {
    SetUp();
    reach(state);
    EXPECT_EQ(mgr->OnDialFail(), 0);
    EXPECT_EQ(debug_log_lines().back(), "Default Dial Fail Handler::state") << state;
    TearDown();
  }
}

TEST_F(CallStateMachine, UnknownKindIsLoggedAndNotHandled) {
  EXPECT_EQ(send(42), 0);
  EXPECT_EQ(debug_log_lines().back(), "sip stack event no =42");
  EXPECT_EQ(journal.take(), Lines{});
}

TEST_F(CallStateMachine, OnlyTheSevenDialerKeysReachTheStates) {
  for (int32_t key : {0x41, 0x70, 0x73, 0x5B, 0x25, 0x0D, 0x2F, 0x3A}) {
    EXPECT_FALSE(mgr->OnKeyDown(key)) << key;
    EXPECT_FALSE(mgr->OnKeyUp(key)) << key;
  }
  EXPECT_EQ(journal.take(), Lines{});
  EXPECT_TRUE(mgr->OnKeyDown(DIALER_KEY_HOME));
  EXPECT_EQ(journal.take(), Lines{"view.PressHomeKey 0"});
}

TEST_F(CallStateMachine, EntryArgumentsCarryTheNumberAndTheContact) {
  finder.contacts[u"02-1234-5678"] = {u"Gildong", u"Hong", u"\\Windows\\Gildong.wav"};
  mgr->OnIncoming(u"02-1234-5678");
  EXPECT_EQ(journal.take(), (Lines{"view.ShowIncoming", "ring.Play \\Windows\\Gildong.wav", "view.BacklightOn"}));
  EXPECT_EQ(utf8(mgr->ContactNumber()), "02-1234-5678");
  EXPECT_EQ(utf8(mgr->ContactDisplayName()), "Hong, Gildong");
  mgr->Ignore();
  EXPECT_EQ(journal.count("log.AddMissedCall Hong, Gildong|02-1234-5678|1000"), 1u);
  journal.take();
  mgr->Dial(u"1234");
  EXPECT_EQ(journal.take(), (Lines{"view.ShowDialing", "adapter.Sip_Dial 1234", "view.BacklightOn"}));
  EXPECT_EQ(utf8(mgr->ContactDisplayName()), "");
}

// The stack refuses a call inside Sip_Dial: the failure runs nested in the entry, whose exit
// has run by the time the dial returns, so the rest of the entry takes no backlight hold.
TEST_F(CallStateMachine, DialRefusedInsideTheEntryLeavesNoBacklightHeld) {
  adapter.failDialInside = true;
  mgr->Dial(kDialled);
  EXPECT_EQ(mgr->GetStateId(), VOIP_STATE_DISCONNECT);
  const Lines actions = journal.take();
  EXPECT_EQ(actions, join({{"view.ShowDialing", "adapter.Sip_Dial 0212345678"}, kExitDialing, kWriteOutgoing,
                           {"ticks.Start", "view.ShowDialingFail"}}));
  EXPECT_TRUE(in_order(debug_log_lines(), {"EnterCriticalSection (crit) 1", "ST_DIALING::Entry",
                                           "EnterCriticalSection (crit) 2", "LeaveCriticalSection (crit) 2",
                                           "LeaveCriticalSection (crit) 1"}));
}

TEST_F(CallStateMachine, EndWhileDiallingGoesStraightToIdle) {
  mgr->Dial(kDialled);
  view.tick = 4000;
  mgr->OnKeyDown(DIALER_KEY_END);
  EXPECT_EQ(mgr->GetStateId(), VOIP_STATE_INIT);
  const Lines actions = journal.take();
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "view.ShowDisconnect"), 0);
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "log.AddOutgoing |0212345678|1000|1000"), 1)
      << "start and end are both the dial's";
}

TEST_F(CallStateMachine, DtmfDigitsEnterTheBufferOnKeyUpOnly) {
  reach(VOIP_STATE_TALKING);
  mgr->OnKeyUp(DIALER_KEY_BACK);  // an empty buffer stays empty
  EXPECT_EQ(utf8(mgr->DialBuffer()), "");
  mgr->OnKeyDown(0x31);
  EXPECT_EQ(utf8(mgr->DialBuffer()), "");
  mgr->OnKeyUp(0x31);
  mgr->OnKeyDown(DIALER_KEY_STAR);
  mgr->OnKeyUp(DIALER_KEY_STAR);
  mgr->OnKeyDown(DIALER_KEY_POUND);
  mgr->OnKeyUp(DIALER_KEY_POUND);
  EXPECT_EQ(utf8(mgr->DialBuffer()), "1*#");
  mgr->OnKeyUp(DIALER_KEY_BACK);
  EXPECT_EQ(utf8(mgr->DialBuffer()), "1*");
  mgr->Hangup();
  EXPECT_EQ(utf8(mgr->DialBuffer()), "") << "cleared when the call ends";
}

TEST_F(CallStateMachine, CallDurationRunsWhileTalkingAndStopsAtTheEnd) {
  mgr->Dial(kDialled);
  view.tick = 2000;
  mgr->OnReceiverAccept();
  view.tick = 5000;
  EXPECT_EQ(mgr->CallDuration(), 3000u);
  mgr->Hangup();
  view.tick = 9000;
  EXPECT_EQ(mgr->CallDuration(), 3000u);
  view.tick = 5001 + kEndedScreenMs;
  mgr->OnTimerTick();
  EXPECT_EQ(mgr->GetStateId(), VOIP_STATE_INIT);
  EXPECT_EQ(mgr->CallDuration(), 0u);
}

// Ticks run only while the ended screen shows; after 5 s they take the machine to idle.
TEST_F(CallStateMachine, EndedScreenTicksStartAndStopWithTheState) {
  EXPECT_FALSE(ticks.running);
  reach(VOIP_STATE_DISCONNECT);
  EXPECT_TRUE(ticks.running);
  view.tick = 1000 + kEndedScreenMs;
  mgr->OnTimerTick();
  EXPECT_EQ(mgr->GetStateId(), VOIP_STATE_DISCONNECT) << "exactly 5000 ms is not more than 5000";
  view.tick = 1001 + kEndedScreenMs;
  mgr->OnTimerTick();
  EXPECT_EQ(mgr->GetStateId(), VOIP_STATE_INIT);
  EXPECT_FALSE(ticks.running);
  EXPECT_EQ(journal.take(), (Lines{"ticks.Stop", "view.ShowInit"})) << "the call is not written again";
  EXPECT_EQ(mgr->DisconnectState()->EntryTick(), 0u);
  for (int state : {VOIP_STATE_DIALING, VOIP_STATE_INCOMING}) {
    SetUp();
    reach(state);
    EXPECT_FALSE(ticks.running);
    mgr->OnTimerTick();
    EXPECT_EQ(mgr->GetStateId(), state);
    TearDown();
  }
}

TEST_F(CallStateMachine, DialRequestWhileTalkingHangsUpThenDialsAtTheRelease) {
  reach(VOIP_STATE_TALKING);
  mgr->RequestDial(u"0311234");
  EXPECT_EQ(mgr->GetStateId(), VOIP_STATE_DISCONNECT);
  EXPECT_TRUE(mgr->HasPendingDial());
  EXPECT_EQ(journal.take(), join({{"adapter.Sip_Hangup"}, kExitTalking, kWriteOutgoing,
                                  {"ticks.Start", "view.ShowDisconnect"}}));
  mgr->OnReceiverDisconnect();  // the stack released the hung-up call
  EXPECT_EQ(mgr->GetStateId(), VOIP_STATE_DIALING);
  EXPECT_EQ(journal.take(), join({kExitDisconnect, {"view.ShowDialing", "adapter.Sip_Dial 0311234", "view.BacklightOn"}}));
  EXPECT_FALSE(mgr->HasPendingDial());
}

TEST_F(CallStateMachine, DialRequestWhileTalkingDialsAfterTwoSecondsWithoutRelease) {
  reach(VOIP_STATE_TALKING);
  mgr->RequestDial(u"0311234");
  journal.take();
  view.tick = 1000 + kPendingDialWaitMs - 1;
  mgr->OnTimerTick();
  EXPECT_EQ(mgr->GetStateId(), VOIP_STATE_DISCONNECT);
  view.tick = 1000 + kPendingDialWaitMs;
  mgr->OnTimerTick();
  EXPECT_EQ(mgr->GetStateId(), VOIP_STATE_DIALING);
  EXPECT_EQ(journal.count("adapter.Sip_Dial 0311234"), 1u);
  mgr->OnReceiverDisconnect();  // the late release dials nothing more
  EXPECT_EQ(journal.count("adapter.Sip_Dial 0311234"), 1u);
}

TEST_F(CallStateMachine, AnotherDialOrAnIncomingCallDropsTheWaitingDial) {
  reach(VOIP_STATE_TALKING);
  mgr->RequestDial(u"0311234");
  mgr->RequestDial(u"1234");
  EXPECT_EQ(mgr->GetStateId(), VOIP_STATE_DIALING);
  EXPECT_FALSE(mgr->HasPendingDial());
  mgr->OnReceiverDisconnect();
  view.tick = 9000;
  mgr->OnTimerTick();
  EXPECT_EQ(journal.count("adapter.Sip_Dial 0311234"), 0u);

  SetUp();
  reach(VOIP_STATE_TALKING);
  mgr->RequestDial(u"0311234");
  mgr->OnIncoming(kCaller);
  EXPECT_EQ(mgr->GetStateId(), VOIP_STATE_INCOMING);
  EXPECT_FALSE(mgr->HasPendingDial());
  mgr->Ignore();
  mgr->OnReceiverDisconnect();
  EXPECT_EQ(journal.count("adapter.Sip_Dial 0311234"), 0u);
}

TEST_F(CallStateMachine, DialRequestOutsideACallDialsAtOnce) {
  mgr->RequestDial(kDialled);
  EXPECT_EQ(mgr->GetStateId(), VOIP_STATE_DIALING);
  EXPECT_FALSE(mgr->HasPendingDial());
}

// A busy callee's call is written when the next call begins without the ended screen.
TEST_F(CallStateMachine, BusyCallIsWrittenWhenTheNextCallBegins) {
  reach(VOIP_STATE_USER_BUSY);
  mgr->Dial(u"1234");
  EXPECT_EQ(log.records, 1);
  mgr->OnKeyDown(DIALER_KEY_END);
  EXPECT_EQ(log.records, 2);
}

// Talk during a call goes to the platform only while its phone screen is in front;
// otherwise its release brings the dialer forward when the dialer is behind.
TEST_F(CallStateMachine, TalkDuringACallFollowsTheForegroundWindow) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.lpszClassName = u"MSCdial";
  ASSERT_NE(RegisterClassW(&wc), 0);
  wc.lpszClassName = u"SomeApp";
  ASSERT_NE(RegisterClassW(&wc), 0);
  const HWND phone = CreateWindowExW(0, u"MSCdial", u"", WS_VISIBLE, 0, 0, 320, 240, 0, 0, 0, nullptr);
  const HWND other = CreateWindowExW(0, u"SomeApp", u"", WS_VISIBLE, 0, 0, 320, 240, 0, 0, 0, nullptr);
  ASSERT_TRUE(phone && other);
  for (int state : {VOIP_STATE_TALKING, VOIP_STATE_USER_BUSY}) {
    SCOPED_TRACE(state);
    SetUp();
    reach(state);
    ASSERT_TRUE(SetForegroundWindow(phone));
    mgr->OnKeyDown(DIALER_KEY_TALK);
    mgr->OnKeyUp(DIALER_KEY_TALK);
    EXPECT_EQ(journal.take(), (Lines{"view.PressTalkKey 0", "view.PressTalkKey 1"}));
    ASSERT_TRUE(SetForegroundWindow(other));
    view.dialerForeground = false;
    mgr->OnKeyDown(DIALER_KEY_TALK);
    mgr->OnKeyUp(DIALER_KEY_TALK);
    EXPECT_EQ(journal.take(), Lines{"view.BringDialerForward"});
    view.dialerForeground = true;
    mgr->OnKeyUp(DIALER_KEY_TALK);
    EXPECT_EQ(journal.take(), Lines{});
  }
  DestroyWindow(other);
  DestroyWindow(phone);
}

}  // namespace

namespace {

TEST(VoipContactInfo, DisplayNameJoinsLastAndFirstName) {
  const struct {
    const char16_t* first;
    const char16_t* last;
    const char* want;
  } cases[] = {
      {u"Gildong", u"Hong", "Hong, Gildong"},
      {u"길동", u"홍", "홍길동"},
      {u"Gildong", u"", "Gildong"},
      {u"", u"Hong", "Hong"},
      {u"Zoë", u"Müller", "Müller, Zoë"},  // Latin-1 letters keep the separator
      {u"", u"", ""},
  };
  for (const auto& c : cases) {
    VoipContactInfo info(u"1234");
    info.firstName = c.first;
    info.lastName = c.last;
    EXPECT_EQ(utf8(info.DisplayName()), c.want);
  }
}

}  // namespace

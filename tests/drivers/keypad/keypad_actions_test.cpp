// The key policy's slower actions on KeyEventThread: program starts, the hand-over to the
// dialer, the long Talk and Pound actions, the data-call release and their bad inputs.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "cehost/device.h"
#include "cehost/host.h"
#include "device_helpers.h"
#include "fresh_device.h"
#include "hang_bound.h"
#include "keybd_ce.h"
#include "keypad_driver.h"
#include "keypad_keys.h"
#include "keypad_test_support.h"
#include "stepped_clock.h"
#include "test_support.h"
#include "windows.h"

namespace {

using namespace keypad;

std::mutex g_lock;
std::vector<uint32_t> g_presses;
std::atomic<bool> g_dialOnTalk{false};

BOOL record(UINT code, UINT, UINT state) {
  if (!(state & KEY_STATE_DOWN)) return TRUE;
  std::lock_guard<std::mutex> guard(g_lock);
  g_presses.push_back(code);
  // A Talk press that makes the phone dial, as the platform's phone screen would.
  if ((code & 0xFF) == 0x72 && g_dialOnTalk.load())
    reg_set_dword(HKEY_LOCAL_MACHINE, u"System\\State\\Phone", u"Status", kStatusDialling);
  return TRUE;
}

std::vector<uint32_t> presses() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_presses;
}

// The journal's last line before the running test began.
int64_t g_testMark = 0;

// Journal lines of the running test that hold `needle`.
size_t journal_count(const std::string& needle) {
  std::vector<cehost::device::JournalLine> lines;
  size_t count = 0;
  int64_t mark = g_testMark;
  for (;;) {
    lines.clear();
    if (!cehost::device::journal_after(mark, 1000, &lines) || lines.empty()) return count;
    for (const auto& line : lines)
      if (line.text.find(needle) != std::string::npos) ++count;
    mark = lines.back().seq;
  }
}

class KeypadActions : public ::testing::Test {
 protected:
  void SetUp() override {
    // What earlier tests of the process left: registry values, keys, journal lines.
    ASSERT_TRUE(imstest::clear_registry());
    {
      std::lock_guard<std::mutex> guard(g_lock);
      g_presses.clear();
    }
    g_dialOnTalk.store(false);
    g_testMark = imstest::journal_mark();
    const imstest::ToolRun run = imstest::run_tool("cehost-shell", {"map", "--defaults", imstest::bin_path("")});
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_TRUE(open_policy());
    driver().callback = record;
    driver().stop.store(false);
    driver().stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    thread_ = CreateThread(nullptr, 0, KeyEventThread, nullptr, 0, nullptr);
    ASSERT_TRUE(thread_);
    policy().foreground.store(kClassOther);
  }
  void TearDown() override {
    driver().stop.store(true);
    SetEvent(driver().stopEvent);
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
    CloseHandle(driver().stopEvent);
    driver().stopEvent = 0;
    driver().callback = nullptr;
    close_policy();
  }
  // The key thread's line at the end of its action on `event`.
  static std::string done_line(KeyEvent event, DWORD data = 0) {
    return "keypad: key event " + std::to_string(event) + " (" + std::to_string(data) + ") done";
  }
  // Waits until the key thread has ended one more action on `event` than the `before` counted.
  static void settle(KeyEvent event, DWORD data, size_t before) {
    const std::string done = done_line(event, data);
    ASSERT_TRUE(imstest::eventually([&] { return journal_count(done) > before; }, imstest::kHangMs)) << done;
  }
  // Signals `event` and waits until the key thread has acted on it.
  static void act_and_settle(KeyEvent event, DWORD data = 0) {
    const size_t before = journal_count(done_line(event, data));
    signal_event(event, data);
    ASSERT_NO_FATAL_FAILURE(settle(event, data, before));
  }
  HANDLE thread_ = 0;
};

TEST_F(KeypadActions, TheDiagnosticEventStartsPixodsysWithItsCase) {
  // The start is journaled before the key thread's action ends; the started program's own
  // line ("stub ...") may come at any time after, so only the starts are counted.
  ASSERT_NO_FATAL_FAILURE(act_and_settle(kEvDiagnostic, 7));
  EXPECT_EQ(journal_count("CreateProcessW \\Windows\\pixodsys.exe \"-case 7\" pid"), 1u);
  EXPECT_EQ(journal_count("CreateProcessW "), 1u) << "one start";
}

TEST_F(KeypadActions, LongPoundOnTheHomeScreenLocksOnlyWhenNothingElseGoesOn) {
  struct Case {
    const char* name;
    DWORD status;
    DWORD playState, cameraActive, recording;
    const char* query;
    bool starts;
  };
  const Case cases[] = {
      {"nothing going on", 0, 0, 0, 0, "1", true},
      {"a call dialling", kStatusDialling, 0, 0, 0, "1", false},
      {"a call ringing", kStatusRinging, 0, 0, 0, "1", false},
      {"a call connected", kStatusConnected, 0, 0, 0, "1", false},
      {"a data call", kStatusDataCall, 0, 0, 0, "1", false},
      {"the player playing", 0, 3, 0, 0, "1", false},
      {"the camera active", 0, 0, 2, 0, "1", false},
      {"a recording", 0, 0, 0, 1, "1", false},
      {"the platform query says no", 0, 0, 0, 0, "0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reg_set_dword(HKEY_LOCAL_MACHINE, u"System\\State\\Phone", u"Status", c.status);
    reg_set_dword(HKEY_CURRENT_USER, u"Software\\State\\Tarvell\\WMP", u"WMPPlayState", c.playState);
    reg_set_dword(HKEY_CURRENT_USER, u"Software\\Tarvell\\CameraActive", u"IsActive", c.cameraActive);
    reg_set_dword(HKEY_LOCAL_MACHINE, u"System\\State\\ZeftMan", u"Zeft_OnRecording", c.recording);
    ASSERT_TRUE(cehost::device::set_setting("platform.query239", c.query));
    const size_t before = journal_count("CreateProcessW \\Windows\\shlock.exe \"1\"");
    ASSERT_NO_FATAL_FAILURE(act_and_settle(kEvLongPound));
    EXPECT_EQ(journal_count("CreateProcessW \\Windows\\shlock.exe \"1\"") - before, c.starts ? 1u : 0u);
  }
  EXPECT_GE(journal_count("platform query 239"), 2u) << "the query is journaled";
}

TEST_F(KeypadActions, EndDuringADataConnectionReleasesTheDataCall) {
  reg_set_dword(HKEY_LOCAL_MACHINE, u"Software\\Tarvell\\RIL", u"isExDataActive", 1);
  reg_set_dword(HKEY_LOCAL_MACHINE, u"System\\State\\Phone", u"Status", 0x4);
  ASSERT_NO_FATAL_FAILURE(act_and_settle(kEvEndDown));
  EXPECT_TRUE(imstest::eventually([] { return journal_count("OrtelCallReleaseExec 0x4") > 0; }, imstest::kHangMs));
  // A voice call or the data-call bit: nothing is released.
  for (DWORD status : {kStatusConnected, kStatusRinging, kStatusDialling, kStatusDataCall}) {
    reg_set_dword(HKEY_LOCAL_MACHINE, u"System\\State\\Phone", u"Status", status);
    ASSERT_NO_FATAL_FAILURE(act_and_settle(kEvEndDown));
  }
  reg_set_dword(HKEY_LOCAL_MACHINE, u"Software\\Tarvell\\RIL", u"isExDataActive", 0);
  reg_set_dword(HKEY_LOCAL_MACHINE, u"System\\State\\Phone", u"Status", 0);
  ASSERT_NO_FATAL_FAILURE(act_and_settle(kEvEndDown));
  EXPECT_EQ(journal_count("OrtelCallReleaseExec"), 1u);
}

// The long hot key starts LpressAppPath as one file, never split or passed to a shell; a
// missing, empty or over-long value starts nothing.
TEST_F(KeypadActions, TheLongHotKeyStartsLpressAppPathWholeOrNothing) {
  struct Case {
    std::u16string value;
    const char* journaled;
  };
  const Case cases[] = {
      {u"\\Windows\\QuickLauncher.exe", "CreateProcessW \\Windows\\QuickLauncher.exe \"\" pid"},
      {u"\\Windows\\QuickLauncher.exe -x; rm -rf /", "did not start"},
      {u"\"\\Windows\\QuickLauncher.exe\"", "did not start"},
      {u"", "LpressAppPath is missing, empty or too long"},
      {u"\\Windows\\" + std::u16string(300, u'a') + u".exe", "LpressAppPath is missing, empty or too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(cehost::to_utf8(c.value));
    reg_set_text(HKEY_LOCAL_MACHINE, u"System\\State\\ZeftMan", u"LpressAppPath", c.value.c_str());
    const size_t before = journal_count(c.journaled);
    ASSERT_NO_FATAL_FAILURE(act_and_settle(kEvLongHot));
    EXPECT_EQ(journal_count(c.journaled), before + 1);
  }
  EXPECT_EQ(journal_count("CreateProcessW \\Windows\\QuickLauncher.exe \"\" pid"), 1u) << "the bad values started nothing";
}

TEST_F(KeypadActions, TheLongTalkActionRunsTwoRoundsUnlessACallStarts) {
  auto talks = [] {
    size_t n = 0;
    for (uint32_t code : presses()) n += (code & 0xFF) == 0x72;
    return n;
  };
  // Nothing going on: Talk twice, 200 ms apart. The action is settled (its end journaled, after
  // the second Talk) before the next one is counted from, so that its end is not taken for the
  // next one's.
  ASSERT_NO_FATAL_FAILURE(act_and_settle(kEvLongTalk));
  EXPECT_EQ(talks(), 2u);
  // The first Talk starts a call: one round only.
  g_dialOnTalk.store(true);
  ASSERT_NO_FATAL_FAILURE(act_and_settle(kEvLongTalk));
  g_dialOnTalk.store(false);
  EXPECT_EQ(talks(), 3u);
  // A cellular call dialling: ScanCode 114 for the device manager, no Talk.
  ASSERT_NO_FATAL_FAILURE(act_and_settle(kEvLongTalk));
  EXPECT_EQ(reg_dword(HKEY_LOCAL_MACHINE, u"Software\\Tarvell\\KeyValue", u"ScanCode", 0), 114u);
  EXPECT_EQ(talks(), 3u);
  // The video call running: VTTalkKey.
  reg_set_dword(HKEY_LOCAL_MACHINE, u"Software\\Tarvell\\VT\\KeyValue", u"IS_VTRUN", 1);
  ASSERT_NO_FATAL_FAILURE(act_and_settle(kEvLongTalk));
  EXPECT_EQ(reg_dword(HKEY_LOCAL_MACHINE, u"Software\\Tarvell\\VT\\KeyValue", u"VTTalkKey", 0), 1u);
  EXPECT_EQ(talks(), 3u);
}

TEST_F(KeypadActions, LongStarHandsScanCode120ToTheDeviceManager) {
  HANDLE longKey = CreateEventW(nullptr, TRUE, FALSE, u"Zeft/LongKeyEVT");
  ASSERT_TRUE(longKey);
  HANDLE waiter = CreateThread(
      nullptr, 0,
      [](LPVOID event) -> DWORD {
        return WaitForSingleObject(static_cast<HANDLE>(reinterpret_cast<uintptr_t>(event)), imstest::kHangMs);
      },
      reinterpret_cast<LPVOID>(static_cast<uintptr_t>(longKey)), 0, nullptr);
  EXPECT_TRUE(imstest::eventually([&] { return cehost::waiting_threads(longKey) == 1; }));
  const size_t actions = journal_count(done_line(kEvLongStar));
  signal_event(kEvLongStar);
  WaitForSingleObject(waiter, INFINITE);
  // The pulse comes before the action's end: the action is over before the next one is counted
  // from, so that its end is not taken for the next one's.
  ASSERT_NO_FATAL_FAILURE(settle(kEvLongStar, 0, actions));
  DWORD result = 1;
  GetExitCodeThread(waiter, &result);
  EXPECT_EQ(result, WAIT_OBJECT_0) << "Zeft/LongKeyEVT pulsed";
  EXPECT_EQ(reg_dword(HKEY_LOCAL_MACHINE, u"Software\\Tarvell\\KeyValue", u"ScanCode", 0), 120u);
  CloseHandle(waiter);
  CloseHandle(longKey);
  // Locked keys: nothing.
  reg_set_dword(HKEY_LOCAL_MACHINE, u"Software\\Tarvell\\KeyValue", u"ScanCode", 0);
  policy().keysLocked.store(true);
  ASSERT_NO_FATAL_FAILURE(act_and_settle(kEvLongStar));
  EXPECT_EQ(reg_dword(HKEY_LOCAL_MACHINE, u"Software\\Tarvell\\KeyValue", u"ScanCode", 7), 0u);
  policy().keysLocked.store(false);
}

// A dialer that answers only once the key thread has given up on it: the send gives up after
// 2 s, the key is not delivered again and the key thread takes the next event.
std::atomic<int> g_dialerKeys{0};
HANDLE g_dialerAnswers = 0;  // manual reset: set once the test has seen the send give up
LRESULT CALLBACK slow_dialer(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_DIALER_KEY) {
    if (wParam == 1 && lParam == 8908) g_dialerKeys.fetch_add(1);
    WaitForSingleObject(g_dialerAnswers, 60000);  // the bound only ends a hang
    return 0;
  }
  if (message == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

DWORD WINAPI dialer_thread(LPVOID out) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = slow_dialer;
  wc.lpszClassName = u"VoipDialer";
  RegisterClassW(&wc);
  HWND window = CreateWindowExW(0, u"VoipDialer", u"Dialer", 0, 0, 0, 10, 10, 0, 0, 0, nullptr);
  static_cast<std::atomic<HWND>*>(out)->store(window);
  MSG msg;
  while (GetMessageW(&msg, 0, 0, 0) > 0) DispatchMessageW(&msg);
  return 0;
}

// The device clock's step while the key thread waits for the dialer.
constexpr uint32_t kSendStepMs = 10;

TEST_F(KeypadActions, ADialerThatTakesThreeSecondsIsGivenUpAfterTwo) {
  g_dialerKeys.store(0);
  g_dialerAnswers = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(g_dialerAnswers, 0u);
  std::atomic<HWND> window{0};
  HANDLE dialer = CreateThread(nullptr, 0, dialer_thread, &window, 0, nullptr);
  ASSERT_NE(dialer, 0u);
  // The dialer answers, closes and is joined however the test ends.
  struct Ender {
    ~Ender() {
      SetEvent(g_dialerAnswers);
      if (window.load()) PostMessageW(window.load(), WM_CLOSE, 0, 0);
      WaitForSingleObject(dialer, INFINITE);
      CloseHandle(dialer);
      CloseHandle(g_dialerAnswers);
      g_dialerAnswers = 0;
    }
    std::atomic<HWND>& window;
    HANDLE dialer;
  } ender{window, dialer};
  ASSERT_TRUE(imstest::eventually([&] { return window.load() != 0; }, imstest::kHangMs));
  reg_set_dword(HKEY_LOCAL_MACHINE, kVoipStateKey, u"Handle", window.load());
  ASSERT_TRUE(dialer_alive());
  const int64_t mark = imstest::journal_mark();
  {
    // The send's 2 s on the device clock stepped with the key thread: it gives up at 2 s of
    // device time however busy the machine is.
    std::vector<long> keyThread = imstest::threads_named(getpid(), "kpd events");
    ASSERT_EQ(keyThread.size(), 1u) << "the key thread";
    imstest::SteppedClock clock(getpid(), std::move(keyThread), kSendStepMs);
    signal_event(kEvDialerKey, 1);
    ASSERT_TRUE(clock.until([] { return journal_count(keypadtest::kDialerGivenUp) > 0; }, 5000))
        << "the send did not give up";
  }
  EXPECT_EQ(g_dialerKeys.load(), 1) << "WM_DIALER_KEY 1124 (1, 8908)";
  signal_event(kEvDiagnostic, 4);  // the next event: taken once the send gave up
  ASSERT_TRUE(imstest::eventually([] { return journal_count("keypad: key event 10 (4) done") > 0; }, imstest::kHangMs));
  // How long the key thread waited, by the device time of its own journal lines.
  const int64_t waited = keypadtest::dialer_send_wait_ms(mark);
  ASSERT_GE(waited, 0) << "the send and its giving up are journaled";
  EXPECT_GE(waited, 2000);
  EXPECT_LE(waited, 2000 + 2 * static_cast<int64_t>(kSendStepMs)) << "the key thread waited no longer than 2 s";
  EXPECT_EQ(g_dialerKeys.load(), 1) << "once";
  EXPECT_TRUE(presses().empty()) << "no Talk delivered after the time-out";
}

TEST_F(KeypadActions, TwentyProgramStartsLeaveNoHandle) {
  ASSERT_NO_FATAL_FAILURE(act_and_settle(kEvDiagnostic, 1));
  const uint32_t handles = cehost::handles_held();
  for (int i = 0; i < 20; ++i) ASSERT_NO_FATAL_FAILURE(act_and_settle(kEvDiagnostic, 1 + i % 9));
  EXPECT_EQ(cehost::handles_held(), handles);
}

// The actions of the long Home, the mail key short and long, the long action key, the long
// Back and the browser key, each where it is allowed and where it is not.
TEST_F(KeypadActions, ProgramStartsAndDialNumberResetsOfTheKeyEvents) {
  enum Gate { kAllowed, kKeysLocked, kDeviceLocked, kSimPin, kCamera };
  struct Case {
    const char* name;
    KeyEvent event;
    Gate gate;
    const char16_t* front;
    const char* starts;  // the program start journaled, or nothing
    bool homeUp;         // "KPD/HomeUp" pulsed
    bool dialCleared;    // Diallen 0 and Dialnum ""
  };
  const char* taskManager = "CreateProcessW \\Windows\\TaskManager.exe \"\" pid";
  const char* sms = "CreateProcessW \\Windows\\VRDSMSApp.exe \"\" pid";
  const char* smsWrite = "CreateProcessW \\Windows\\VRDSMSApp.exe \"-Key -WriteMsg\" pid";
  const char* launcher = "CreateProcessW \\Windows\\QuickLauncher.exe \"\" pid";
  const char* wipi = "CreateProcessW \\Windows\\wipi.exe \"\" pid";
  const Case cases[] = {
      {"long Home", kEvLongHome, kAllowed, u"KeypadFront", taskManager, true, false},
      {"long Home, keys locked", kEvLongHome, kKeysLocked, u"KeypadFront", nullptr, false, false},
      {"long Home, device locked", kEvLongHome, kDeviceLocked, u"KeypadFront", nullptr, false, false},
      {"long Home, SIM PIN", kEvLongHome, kSimPin, u"KeypadFront", nullptr, false, false},
      {"short mail", kEvMail, kAllowed, u"KeypadFront", sms, false, false},
      {"short mail, keys locked", kEvMail, kKeysLocked, u"KeypadFront", sms, false, false},
      {"long mail", kEvLongMail, kAllowed, u"KeypadFront", smsWrite, false, true},
      {"long mail, phone screen", kEvLongMail, kAllowed, u"MSCdial", smsWrite, false, false},
      {"long action key", kEvLongAction, kAllowed, u"KeypadFront", launcher, false, false},
      {"long action key, camera", kEvLongAction, kCamera, u"KeypadFront", nullptr, false, false},
      {"long action key, keys locked", kEvLongAction, kKeysLocked, u"KeypadFront", nullptr, false, false},
      {"long action key, SIM PIN", kEvLongAction, kSimPin, u"KeypadFront", nullptr, false, false},
      {"long Back, phone screen", kEvLongBack, kAllowed, u"MSCdial", nullptr, false, true},
      {"long Back", kEvLongBack, kAllowed, u"KeypadFront", nullptr, false, false},
      {"browser", kEvBrowser, kAllowed, u"KeypadFront", wipi, false, false},
      {"browser, device locked", kEvBrowser, kDeviceLocked, u"KeypadFront", nullptr, false, false},
      {"browser, SIM PIN", kEvBrowser, kSimPin, u"KeypadFront", nullptr, false, false},
  };
  keypadtest::PulseCounter pulses({u"KPD/HomeUp"});
  ASSERT_TRUE(pulses.armed());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HWND front = keypadtest::make_window(c.front);
    ASSERT_TRUE(front && SetForegroundWindow(front));
    policy().keysLocked.store(c.gate == kKeysLocked);
    policy().deviceLocked.store(c.gate == kDeviceLocked);
    policy().foreground.store(c.gate == kSimPin ? kClassSimPin : c.gate == kCamera ? kClassCamera : kClassOther);
    reg_set_dword(HKEY_LOCAL_MACHINE, u"Software\\Tarvell\\KeyValue", u"Diallen", 3);
    reg_set_text(HKEY_LOCAL_MACHINE, u"Software\\Tarvell\\KeyValue", u"Dialnum", u"123");
    const size_t starts = journal_count("CreateProcessW ");
    const size_t expected = c.starts ? journal_count(c.starts) : 0;
    ASSERT_NO_FATAL_FAILURE(act_and_settle(c.event));
    EXPECT_EQ(journal_count("CreateProcessW ") - starts, c.starts ? 1u : 0u);
    if (c.starts) {
      EXPECT_EQ(journal_count(c.starts), expected + 1) << c.starts;
    }
    const keypadtest::Pulses homeUp = c.homeUp ? keypadtest::Pulses{{"KPD/HomeUp", 1}} : keypadtest::Pulses{};
    EXPECT_EQ(pulses.take(homeUp), homeUp);
    WCHAR number[16] = {};
    ASSERT_TRUE(reg_text(HKEY_LOCAL_MACHINE, u"Software\\Tarvell\\KeyValue", u"Dialnum", number, 16));
    EXPECT_EQ(reg_dword(HKEY_LOCAL_MACHINE, u"Software\\Tarvell\\KeyValue", u"Diallen", 7), c.dialCleared ? 0u : 3u);
    EXPECT_EQ(std::u16string(number), c.dialCleared ? u"" : u"123");
    DestroyWindow(front);
  }
  policy().keysLocked.store(false);
  policy().deviceLocked.store(false);
}

}  // namespace

// Dialhub in its own process, with the platform's windows, driven as the other programs
// drive it: a second start, dial requests of every shape, Talk and End from the keypad, the
// log-in request, the soft-key commands, the "\depot" wipe, twenty starts and stops, and its
// end by SIGTERM and SIGINT.
// No SIP stack answers here (Wi-Fi is off, or the server is silent); the handset's own
// address is 127.0.171.2.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cehost/device.h"
#include "cehost/host.h"
#include "device_helpers.h"
#include "dialer_handset.h"
#include "hang_bound.h"
#include "proc_counts.h"
#include "registry_marker.h"
#include "test_support.h"
#include "dialer_window.h"

namespace {

using e2e::DialerHandset;

constexpr const WCHAR* kVoipState = kVoipStateKey;
constexpr UINT kDialerKey = WM_DIALER_KEY;
constexpr UINT kDialerLogin = WM_DIALER_LOGIN;
constexpr UINT kQueryRegistered = WM_DIALER_QUERY_REGISTERED;
constexpr UINT kShowCall = 2366;

size_t count(const std::vector<std::string>& lines, const std::string& line) {
  size_t n = 0;
  for (const std::string& l : lines) n += l == line;
  return n;
}

int fds_of(pid_t pid) { return imstest::count_dir_entries(("/proc/" + std::to_string(pid) + "/fd").c_str()); }

std::string fs(const std::string& relative) { return imstest::test_root() + "/fs/" + relative; }

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

void touch(const std::string& path) { std::ofstream(path) << "x"; }

class Dialhub : public ::testing::Test {
 protected:
  void prepare(bool wifi = false, bool platform = true, bool account = false) {
    ASSERT_TRUE(imstest::empty_registry());  // no account or state of an earlier test's handset
    DialerHandset::Setup setup;
    setup.wifi = wifi;
    setup.audio = false;
    if (account)
      setup.account = {{"Number", "1001"}, {"Password", "process-Pw-1"}, {"Address", "127.0.171.4"},
                       {"DomainName", "ims.example"}, {"Port", "5060"}};
    std::string error;
    ASSERT_TRUE(handset.prepare(setup, &error)) << error;
    if (platform) {
      ASSERT_TRUE(handset.start_platform(&error)) << error;
    }
  }
  void start() {
    std::string error;
    ASSERT_TRUE(handset.start(&error)) << error;
  }
  void TearDown() override {
    cehost::clock_set_rate(1);  // also after a test that failed with the clock held
    if (handset.running()) {
      EXPECT_EQ(handset.stop(), 0) << handset.output();
    }
    EXPECT_EQ(handset.problems(), "") << handset.output();
  }
  // Runs a second Dialhub to its end: its exit status.
  int second_start() { return imstest::run_program(imstest::bin_path("Dialhub"), {}); }

  DialerHandset handset{"127.0.171.2"};
};

TEST_F(Dialhub, SecondStartLeavesTheFirstAlone) {
  prepare();
  start();
  const HWND first = handset.window();
  const std::vector<std::string> log = handset.debug_log();
  ASSERT_FALSE(log.empty());
  RegistrySetDWORD(HKEY_LOCAL_MACHINE, kVoipState, u"VOIP_LoginState", 7);
  mkdir(fs("depot").c_str(), 0700);
  touch(fs("depot/kept.txt"));
  EXPECT_EQ(second_start(), 0);
  EXPECT_EQ(handset.machine_dword(kVoipState, u"Handle"), static_cast<DWORD>(first));
  EXPECT_EQ(handset.machine_dword(kVoipState, u"VOIP_LoginState"), 7u) << "the second start writes nothing";
  EXPECT_EQ(handset.debug_log(), log) << "the first's log is not made anew";
  EXPECT_TRUE(exists(fs("depot/kept.txt"))) << "the second start wipes nothing";
  EXPECT_EQ(FindWindowW(u"VoipDialer", nullptr), first);
  EXPECT_TRUE(handset.running());
  // Two starts at once leave one dialer.
  ASSERT_EQ(handset.stop(), 0);
  std::atomic<int> results[2] = {{-1}, {-1}};
  std::thread a([&] { results[0] = second_start(); });
  std::thread b([&] { results[1] = second_start(); });
  ASSERT_TRUE(imstest::eventually([] { return FindWindowW(u"VoipDialer", nullptr) != 0; }, imstest::kHangMs));
  const HWND one = FindWindowW(u"VoipDialer", nullptr);
  ASSERT_NE(one, 0u);
  // The one that found the other ends at once; the one with the window runs until closed.
  EXPECT_TRUE(imstest::eventually([&] { return results[0] >= 0 || results[1] >= 0; }, imstest::kHangMs));
  EXPECT_TRUE(results[0] == 0 || results[1] == 0);
  EXPECT_EQ(FindWindowW(u"VoipDialer", nullptr), one);
  PostMessageW(one, WM_CLOSE, 0, 0);
  a.join();
  b.join();
  EXPECT_EQ(results[0].load(), 0);
  EXPECT_EQ(results[1].load(), 0);
}

struct Block {
  const char* name;
  WPARAM wParam;
  ULONG_PTR length;
  std::u16string chars;
  long bytes;  // -1: (length + 2) * 2
  LRESULT result;
  std::u16string shown;  // the number on the screen when taken
};

TEST_F(Dialhub, DialRequestBlocks) {
  prepare();
  start();
  std::u16string digits64(64, u'1'), digits65(65, u'1');
  const Block blocks[] = {
      {"plug-in block", 0, 10, u"0212345678", -1, 1, u"02-1234-5678"},
      {"wParam 1", 1, 10, u"0212345678", -1, 0, u""},
      {"length 0", 0, 0, u"", -1, 0, u""},
      {"length 65", 0, 65, digits65, -1, 0, u""},
      {"length 64", 0, 64, digits64, -1, 1, digits64.substr(0, 4) + u"-" + digits64.substr(4)},
      {"bytes short by one character", 0, 10, u"0212345678", 22, 0, u""},
      {"bytes long by one character", 0, 10, u"0212345678", 26, 0, u""},
      {"odd byte count", 0, 10, u"0212345678", 25, 0, u""},
      {"no dial character", 0, 5, u"abc-/", -1, 0, u""},
      {"blanks only", 0, 3, u"   ", -1, 0, u""},
      {"only the first n characters", 0, 4, u"1234567890", -1, 1, u"1234"},
      {"dashes and blanks dropped", 0, 13, u"02-1234 5678x", -1, 1, u"02-1234-5678"},
      {"star and pound", 0, 2, u"*#", -1, 1, u"*#"},
      {"a zero inside", 0, 5, std::u16string(u"12\0" u"34", 5), -1, 1, u"1234"},
  };
  // The refused blocks' lines so far.
  const auto refusals = [&] {
    size_t refused = 0;
    for (const std::string& line : handset.debug_log()) refused += line.rfind("WM_COPYDATA refused", 0) == 0;
    return refused;
  };
  for (const Block& b : blocks) {
    SCOPED_TRACE(b.name);
    const size_t dialsBefore = count(handset.debug_log(), "Sip_Dial");
    const size_t refusedBefore = refusals();
    std::vector<char16_t> chars(b.chars.begin(), b.chars.end());
    chars.resize(b.length + 2, 0);
    const DWORD bytes = b.bytes < 0 ? static_cast<DWORD>((b.length + 2) * 2) : static_cast<DWORD>(b.bytes);
    EXPECT_EQ(handset.copy_data(b.wParam, b.length, chars, bytes), b.result);
    if (b.result) {
      ASSERT_TRUE(handset.wait_log("Show Dialing Fail", 5000));
      EXPECT_EQ(count(handset.debug_log(), "Sip_Dial"), dialsBefore + 1);
      EXPECT_TRUE(handset.wait_text(b.shown, 5000)) << handset.screen_text();
    } else {
      // The handler that refused it has written its line: it dialled nothing before.
      EXPECT_TRUE(imstest::eventually([&] { return refusals() == refusedBefore + 1; }, 5000))
          << "a refused block leaves a line";
      EXPECT_EQ(count(handset.debug_log(), "Sip_Dial"), dialsBefore) << "nothing dialled";
    }
  }
  EXPECT_EQ(refusals(), 8u) << "each refused block leaves a line";
}

TEST_F(Dialhub, DialWithoutStackFails) {
  prepare();
  start();
  handset.mark();
  // The home key's name (the default value) and program, change by change: the platform reads
  // the key only when its reload message comes, which may be after the failed screen cleared
  // it again.
  static std::mutex seenLock;
  static std::vector<std::u16string> seen[2];
  seen[0].clear();
  seen[1].clear();
  HREGNOTIFY watches[2] = {};
  const char16_t* const values[2] = {nullptr, u"Open"};
  for (DWORD which = 0; which < 2; ++which)
    ASSERT_EQ(RegistryNotifyCallback(
                  HKEY_CURRENT_USER, u"Software\\Microsoft\\Home\\Keys\\113", values[which],
                  [](HREGNOTIFY, DWORD userData, const PBYTE data, const UINT size) {
                    std::lock_guard<std::mutex> guard(seenLock);
                    std::u16string text(reinterpret_cast<const char16_t*>(data), data ? size / sizeof(char16_t) : 0);
                    while (!text.empty() && text.back() == 0) text.pop_back();
                    seen[userData].push_back(text);
                  },
                  which, nullptr, &watches[which]),
              S_OK);
  // The device clock stands from the dial on, and is stepped: the failed screen stays 5 s of
  // it, judged at the dialer's tick after each step.
  cehost::clock_set_rate(1e-6);
  EXPECT_EQ(handset.dial(u"0212345678"), 1);
  const bool failed = handset.wait_text(u"통화에 실패했습니다.", 20000);
  EXPECT_TRUE(handset.wait_text(u"02-1234-5678", 20000)) << handset.screen_text();
  const auto tick_after = [&](DWORD ms) {
    const size_t ticks = count(handset.debug_log(), "DEF_TICK_EVENT");
    cehost::clock_advance(ms);
    return imstest::eventually([&] { return count(handset.debug_log(), "DEF_TICK_EVENT") > ticks; }, 20000);
  };
  const bool ticked = failed && tick_after(4000);
  const bool shownAt4s = IsWindowVisible(handset.window());
  const bool tickedAgain = ticked && tick_after(1100);  // past its 5 s
  const bool goneAfter5s = imstest::eventually([&] { return !IsWindowVisible(handset.window()); }, 20000);
  cehost::clock_set_rate(1);
  ASSERT_TRUE(failed) << handset.screen_text();
  EXPECT_TRUE(ticked && tickedAgain) << "the dialer took no tick after a step of its clock";
  EXPECT_TRUE(shownAt4s) << "still shown at 4 s";
  EXPECT_TRUE(goneAfter5s) << "gone after 5 s";
  const std::vector<std::string> log = handset.debug_log();
  const auto dialing = std::find(log.begin(), log.end(), "Show Dialing");
  ASSERT_NE(dialing, log.end());
  EXPECT_NE(std::find(dialing, log.end(), "Show Dialing Fail"), log.end());
  EXPECT_EQ(handset.machine_dword(kVoipState, u"VOIP_CallState"), 0u);
  // The dialling screen's home key, then the failed screen's home key off; the platform is told
  // and reads the key as it stands last. The notices come on the registry's own thread: both
  // changes of each value are waited for before the watches close.
  EXPECT_TRUE(imstest::eventually(
      [&] {
        std::lock_guard<std::mutex> guard(seenLock);
        return seen[0].size() >= 2 && seen[1].size() >= 2;
      },
      imstest::kHangMs));
  for (HREGNOTIFY watch : watches) RegistryCloseNotification(watch);
  {
    std::lock_guard<std::mutex> guard(seenLock);
    EXPECT_EQ(seen[0], (std::vector<std::u16string>{u"통화 상태", u""}));
    EXPECT_EQ(seen[1], (std::vector<std::u16string>{u"\\Program Files\\Tarvell\\Zelko Dialer\\Dialhub.exe", u""}));
  }
  EXPECT_TRUE(handset.wait_journal("DesktopExplorerWindow 32835 113 0 name \"\" open \"\"", 20000));
  EXPECT_TRUE(handset.wait_log("Show Init", 20000));
  // The ticks ran for the ended screen only (one a step above): an idle dialer takes none.
  // With the clock held, a step of a second would make a tick due; the dialer's thread takes a
  // due timer before it waits again, so it comes before the answers to queries sent after.
  cehost::clock_set_rate(1e-6);
  const size_t ticks = count(handset.debug_log(), "DEF_TICK_EVENT");
  cehost::clock_advance(1000);
  for (int query = 0; query < 2; ++query) EXPECT_EQ(handset.send(kQueryRegistered, 1230, 0), 0);
  cehost::clock_set_rate(1);
  EXPECT_GE(ticks, 2u);
  EXPECT_EQ(count(handset.debug_log(), "DEF_TICK_EVENT"), ticks);
}

// A number typed on the platform's phone screen reaches the dialer through the dial-parser
// plug-in; the phone screen dials nothing itself.
TEST_F(Dialhub, DialThroughThePhoneScreen) {
  prepare();
  start();
  RegistrySetDWORD(HKEY_LOCAL_MACHINE, kVoipState, u"VOIP_LoginState", 2);
  handset.mark();
  ASSERT_EQ(imstest::run_program(imstest::bin_path("cehost-shell"), {"dial", "0212345678"}), 0);
  EXPECT_TRUE(handset.wait_journal("MSCdial talk \"0212345678\" PreprocessDialRequest 2", 10000));
  EXPECT_TRUE(handset.wait_text(u"02-1234-5678", 5000)) << handset.screen_text();
  EXPECT_TRUE(handset.wait_log("Sip_Dial", 5000));
  EXPECT_TRUE(handset.journal("MSCdial dials").empty());
  EXPECT_TRUE(handset.journal("DialPars PreprocessDialRequest").empty());
}

TEST_F(Dialhub, StartKeepsTheForeground) {
  prepare();
  HWND desktop = FindWindowW(u"DesktopExplorerWindow", nullptr);
  ASSERT_NE(desktop, 0u);
  SetForegroundWindow(desktop);
  // The platform's windows have settled: the desktop is the active application.
  ASSERT_TRUE(imstest::eventually(
      [&] {
        WCHAR active[64] = u"";
        RegistryGetString(HKEY_CURRENT_USER, u"System\\State\\Shell", u"Active Application", active, 64);
        return std::u16string(active) == u"Desktop" && GetForegroundWindow() == desktop;
      },
      20000));
  static std::atomic<int> changes{0};
  HREGNOTIFY watch = 0;
  ASSERT_EQ(RegistryNotifyCallback(
                HKEY_CURRENT_USER, u"System\\State\\Shell", u"Active Application",
                [](HREGNOTIFY, DWORD, const PBYTE, const UINT) { ++changes; }, 0, nullptr, &watch),
            S_OK);
  // A change written before the watch began has reached it once the callbacks have caught up.
  ASSERT_TRUE(imstest::registry_callbacks_caught_up());
  changes = 0;
  // The start has ended (its Wi-Fi check is logged): what it changed is in the registry, and
  // this process's watch has been called for it once the callbacks have caught up.
  start();
  ASSERT_TRUE(imstest::registry_callbacks_caught_up());
  EXPECT_EQ(GetForegroundWindow(), desktop) << "the program that started the dialer stays in front";
  EXPECT_EQ(changes.load(), 0) << "the foreground never moved";
  RegistryCloseNotification(watch);
}

TEST_F(Dialhub, MediaPlayerPausedAndResumed) {
  prepare();
  std::string out;
  ASSERT_EQ(imstest::run_program(imstest::bin_path("cehost-shell"), {"player", "play"}, &out), 0) << out;
  start();
  handset.mark();
  EXPECT_EQ(handset.dial(u"0212345678"), 1);
  EXPECT_TRUE(handset.wait_journal("WMPwin 33070 PlayStatus 3 -> 2", 3000));
  // Back to the blank screen after the failed call: the player plays on.
  EXPECT_TRUE(handset.wait_journal("WMPwin 33068 PlayStatus 2 -> 3", 8000));
}

// The bound on waiting for what the dialer or the platform does, or a program it starts or
// ends: seconds on a loaded machine; only a hang reaches it.
constexpr int kEventMs = 30000;

// Watches a named event from its own thread: whether a pulse released the waiter.
class EventWaiter {
 public:
  explicit EventWaiter(const char16_t* name) : event_(CreateEventW(nullptr, TRUE, FALSE, name)) {
    thread_ = std::thread([this] {
      released_ = WaitForSingleObject(event_, 10000) == WAIT_OBJECT_0;
    });
    // Its thread is in the wait.
    imstest::eventually([&] { return cehost::waiting_threads(event_) == 1; }, 10000);
  }
  bool released() {
    thread_.join();
    CloseHandle(event_);
    return released_;
  }

 private:
  HANDLE event_;
  std::thread thread_;
  std::atomic<bool> released_{false};
};

TEST_F(Dialhub, KeypadKeys) {
  prepare();
  start();
  const auto injected = [&] { return handset.input_journal(); };
  // End while idle: the platform's End key, silent (flags 4 and 6), and the KPD/EndDown pulse.
  EventWaiter endDown(u"KPD/EndDown");
  std::string before = injected();
  handset.press_end();
  EXPECT_TRUE(endDown.released());
  std::string after = injected().substr(before.size());
  EXPECT_NE(after.find("0x73 down silent to"), std::string::npos) << after;
  EXPECT_NE(after.find("0x73 up silent to"), std::string::npos) << after;
  EXPECT_NE(after.find("DesktopExplorerWindow"), std::string::npos) << after;
  // Home and Talk.
  before = injected();
  handset.mark();
  handset.send(kDialerKey, 0, 8908);
  handset.send(kDialerKey, 1, 8908);
  after = injected().substr(before.size());
  EXPECT_NE(after.find("0x5b down silent"), std::string::npos) << after;
  EXPECT_NE(after.find("0x72 up silent"), std::string::npos) << after;
  // The platform takes the keys in its own time: this Talk has to be taken before a call rings,
  // or it answers that call itself.
  EXPECT_TRUE(handset.wait_journal("DesktopExplorerWindow Talk opens the phone screen", kEventMs));
  // Other values do nothing.
  before = injected();
  for (auto [w, l] : std::vector<std::pair<WPARAM, LPARAM>>{{2, 8907}, {2, 0}, {3, 8908}, {0xFFFFFFFF, 8908}, {1, -1}})
    EXPECT_EQ(handset.send(kDialerKey, w, l), 0);
  EXPECT_EQ(injected(), before);
  // Talk while a cellular call rings answers it through the platform's key.
  std::string out;
  ASSERT_EQ(imstest::run_program(imstest::bin_path("cehost-shell"), {"cellular", "ring"}, &out), 0) << out;
  handset.mark();
  handset.press_talk();
  EXPECT_TRUE(handset.wait_journal("DesktopExplorerWindow Talk answers", kEventMs));
}

TEST_F(Dialhub, BadMessagesAreIgnored) {
  prepare();
  start();
  const std::string keysBefore = handset.input_journal();
  std::mt19937 random(35);
  int refused = 0;
  for (int i = 0; i < 10000; ++i) {
    WPARAM w = random() % 8;
    LPARAM l = static_cast<LPARAM>(random());
    if (l == 8908) ++l;
    refused += !handset.post(kDialerKey, w, l);
  }
  EXPECT_LT(refused, 10000);
  for (auto [w, l] : std::vector<std::pair<WPARAM, LPARAM>>{{1233, 0}, {0, 1221}, {1221, 1233}, {0xFFFFFFFF, 0}})
    EXPECT_EQ(handset.send(kShowCall, w, l), 0);
  EXPECT_EQ(handset.send(kQueryRegistered, 1230, 0), 0) << "answers after the flood";
  EXPECT_EQ(handset.send(kQueryRegistered, 1, 0), 0);
  EXPECT_EQ(handset.input_journal(), keysBefore) << "no key was pressed";
  EXPECT_EQ(count(handset.debug_log(), "Sip_Dial"), 0u) << "nothing dialled";
  EXPECT_TRUE(handset.running());
}

TEST_F(Dialhub, LoginRequest) {
  prepare();
  start();
  EXPECT_EQ(handset.send(kDialerLogin, 1, 0), 0);
  EXPECT_EQ(handset.send(kDialerLogin, 1212, 5), 0);
  EXPECT_EQ(count(handset.debug_log(), "WM_USER+22 1"), 2u);
  EXPECT_EQ(handset.send(kDialerLogin, 1212, 0), 0);
  EXPECT_EQ(count(handset.debug_log(), "WM_USER+22 3"), 0u) << "no Wi-Fi: nothing starts";
  const size_t inits = count(handset.debug_log(), "Sip_Init");
  RegistrySetDWORD(HKEY_LOCAL_MACHINE, u"System\\State\\Hardware", u"Wifi", 0x10);
  EXPECT_EQ(handset.send(kDialerLogin, 1212, 0), 0);
  EXPECT_EQ(count(handset.debug_log(), "WM_USER+22 3"), 1u);
  // IMS had nothing to de-initialise: the new start follows a second later.
  EXPECT_TRUE(imstest::eventually([&] { return count(handset.debug_log(), "Sip_Init") > inits; }, 20000));
  EXPECT_EQ(count(handset.debug_log(), "Sip_Init"), inits + 1);

  // The delayed log-in, on a device clock that stands still and is stepped: the window answers
  // at once, the log-in follows 3000 ms later, and a request with another wParam neither starts
  // one nor moves the one pending (its own would be due 2000 ms later).
  const size_t logins = count(handset.debug_log(), "Sip_Login");
  cehost::clock_set_rate(1e-6);
  EXPECT_EQ(handset.send(WM_DIALER_DELAYED_LOGIN, 1212, 0), 0);
  EXPECT_EQ(handset.send(kQueryRegistered, 1230, 0), 0);
  EXPECT_EQ(count(handset.debug_log(), "Sip_Login"), logins) << "the window answered before the log-in";
  cehost::clock_advance(2000);
  EXPECT_EQ(handset.send(WM_DIALER_DELAYED_LOGIN, 1, 0), 0);
  EXPECT_EQ(handset.send(kQueryRegistered, 1230, 0), 0);
  EXPECT_EQ(count(handset.debug_log(), "Sip_Login"), logins) << "not before 3000 ms";
  cehost::clock_advance(1000);
  const bool loggedIn = imstest::eventually([&] { return count(handset.debug_log(), "Sip_Login") > logins; }, 20000);
  cehost::clock_set_rate(1);
  EXPECT_TRUE(loggedIn) << "no log-in 3000 ms after the request: another wParam moved it";
  EXPECT_EQ(count(handset.debug_log(), "Sip_Login"), logins + 1);
}

TEST_F(Dialhub, SoftKeyCommands) {
  prepare();
  ASSERT_TRUE(cehost::device::map_set(u"\\Windows\\VoipPhonebook.exe", imstest::bin_path("cehost-app")));
  start();
  ASSERT_EQ(handset.dial(u"0212345678"), 1);
  ASSERT_TRUE(handset.wait_log("Show Dialing Fail", kEventMs));
  handset.mark();
  handset.post(WM_COMMAND, 32821, 0);
  handset.post(WM_COMMAND, 32828, 0);
  handset.post(WM_COMMAND, 32829, 0);
  EXPECT_TRUE(handset.wait_journal("cehost-app \"calendar\" started", kEventMs));
  EXPECT_TRUE(handset.wait_journal("cehost-app \"contacts\" started", kEventMs));
  EXPECT_TRUE(handset.wait_journal("PhoneShowCallLog 0", kEventMs));
  EXPECT_EQ(handset.journal("CreateProcessW \\Windows\\calendar.exe \"\"").size(), 1u);
  for (const char16_t* title : {u"calendar", u"contacts"}) {
    HWND app = FindWindowW(u"CEHOSTAPP", title);
    ASSERT_NE(app, 0u) << cehost::to_utf8(title);
    PostMessageW(app, WM_CLOSE, 0, 0);
  }
  EXPECT_TRUE(handset.wait_journal("cehost-app \"calendar\" ended", kEventMs));
  // Save to Contacts: the number of the call; a repeat within 2 s is ignored.
  handset.post(WM_COMMAND, 32831, 0);
  handset.post(WM_COMMAND, 32831, 0);
  EXPECT_TRUE(handset.wait_journal("CreateProcessW \\Windows\\VoipPhonebook.exe \"-tel:02-1234-5678\"", kEventMs));
  EXPECT_EQ(handset.send(kQueryRegistered, 1230, 0), 0) << "the window answers";
  // The repeat is handled before the command posted after it, which the journal shows.
  handset.post(WM_COMMAND, 32829, 0);
  EXPECT_TRUE(imstest::eventually([&] { return handset.journal("PhoneShowCallLog 0").size() == 2; }, kEventMs));
  EXPECT_EQ(handset.journal("CreateProcessW \\Windows\\VoipPhonebook.exe").size(), 1u);
  // The 2 s pass on the device's clock.
  cehost::clock_advance(2000);
  handset.post(WM_COMMAND, 32831, 0);
  EXPECT_TRUE(handset.wait_journal("cehost-app \"VoipPhonebook\" started with \"-tel:02-1234-5678\"", kEventMs));
  imstest::eventually([&] { return handset.journal("CreateProcessW \\Windows\\VoipPhonebook.exe").size() >= 2; },
                      kEventMs);
  EXPECT_EQ(handset.journal("CreateProcessW \\Windows\\VoipPhonebook.exe").size(), 2u);
  // Both started programs are closed and seen to end: none outlives the test.
  const std::string started = "cehost-app \"VoipPhonebook\" started", ended = "cehost-app \"VoipPhonebook\" ended";
  imstest::eventually([&] { return handset.journal(started).size() >= 2; }, kEventMs);
  imstest::eventually(
      [&] {
        if (HWND app = FindWindowW(u"CEHOSTAPP", nullptr)) PostMessageW(app, WM_CLOSE, 0, 0);
        return handset.journal(ended).size() >= handset.journal(started).size();
      },
      kEventMs);
  EXPECT_EQ(handset.journal(ended).size(), handset.journal(started).size());
}

TEST_F(Dialhub, DepotWipe) {
  prepare(false, false);
  mkdir(fs("depot").c_str(), 0700);
  touch(fs("depot/a.txt"));
  touch(fs("depot/B.BIN"));
  start();
  EXPECT_FALSE(exists(fs("depot/a.txt")));
  EXPECT_FALSE(exists(fs("depot"))) << "the emptied folder goes";
  ASSERT_EQ(handset.stop(), 0);
  // A sub-folder is not descended, so it and the folder stay.
  mkdir(fs("depot").c_str(), 0700);
  mkdir(fs("depot/sub").c_str(), 0700);
  touch(fs("depot/a.txt"));
  touch(fs("depot/sub/c.txt"));
  start();
  EXPECT_FALSE(exists(fs("depot/a.txt")));
  EXPECT_TRUE(exists(fs("depot/sub/c.txt")));
}

// SIGTERM and SIGINT end the dialer as a close does, idle and busy: the window's end runs (its
// handle is withdrawn) and stops and joins the animation, tick and stack threads before the
// objects they use go. Exit 0, no sanitizer finding, nothing of it left running.
TEST_F(Dialhub, StopSignalsEndItAsACloseDoes) {
  prepare(false, true, true);
  enum Busy { kIdle, kLoggingIn, kDialling };
  const struct {
    const char* name;
    int signal;
    Busy busy;
  } cases[] = {{"idle, SIGTERM", SIGTERM, kIdle},
               {"idle, SIGINT", SIGINT, kIdle},
               {"logging in on a silent server, SIGTERM", SIGTERM, kLoggingIn},
               {"dialling, its screen animated on every pass, SIGTERM", SIGTERM, kDialling}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RegistrySetDWORD(HKEY_LOCAL_MACHINE, u"System\\State\\Hardware", u"Wifi", c.busy == kLoggingIn ? 0x10 : 0);
    start();
    if (c.busy == kLoggingIn) {
      ASSERT_TRUE(handset.wait_log("QelIms_login true", 10000));
    }
    if (c.busy == kDialling) {
      ASSERT_EQ(handset.dial(u"0212345678"), 1);
      ASSERT_TRUE(handset.wait_text(u"02-1234-5678", 5000)) << handset.screen_text();
    }
    EXPECT_EQ(handset.end_by_signal(c.signal, 20000), "");
    EXPECT_EQ(handset.machine_dword(kVoipState, u"Handle"), 0u) << "the window's end ran, as at a close";
  }
}

// Twenty starts and stops, half of them with a start of IMS under way or a registration
// waiting on a silent server: each stop ends the process within 6 s of device time, cleanly,
// and nothing of it stays on the device.
TEST_F(Dialhub, StartStopCycles) {
  prepare(true, true, true);
  const pid_t platform = handset.platform_pid();
  int descriptors = 0, platformDescriptors = 0;
  std::vector<pid_t> pids;
  for (int cycle = 0; cycle < 21; ++cycle) {
    // The first cycle opens what this process and the platform keep (databases, sockets).
    if (cycle == 1) {
      // Lets the hang-ups of the first dialer's connections be seen before the counts are
      // taken: one seen later only loosens the check at the end.
      usleep(500000);
      descriptors = imstest::open_descriptors();
      platformDescriptors = fds_of(platform);
      ASSERT_GT(platformDescriptors, 0);
    }
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    RegistrySetDWORD(HKEY_LOCAL_MACHINE, u"System\\State\\Hardware", u"Wifi", cycle % 2 ? 0x10 : 0);
    start();
    pids.push_back(handset.pid());
    if (cycle % 4 == 1) {
      // Stopped while its registration waits on the silent server.
      ASSERT_TRUE(handset.wait_log("QelIms_login true", imstest::kHangMs));
    }
    // The stop is timed on the device clock run slow: its 6 s are a minute of real time, so a
    // busy machine cannot stretch a stop past them, while a stop that waited out a time of the
    // device (the silent server's) would.
    cehost::clock_set_rate(0.1);
    const uint64_t stopping = cehost::clock_ms();
    EXPECT_EQ(handset.stop(imstest::kHangMs), 0) << handset.output();
    const uint64_t stopMs = cehost::clock_ms() - stopping;
    cehost::clock_set_rate(1);
    EXPECT_LE(stopMs, 6000u) << "device ms; " << handset.last_stop_ms() << " real ms";
    EXPECT_EQ(handset.problems(), "") << handset.output();
  }
  EXPECT_EQ(FindWindowW(u"VoipDialer", nullptr), 0u);
  EXPECT_EQ(handset.machine_dword(kVoipState, u"Handle"), 0u);
  std::vector<std::string> state;
  ASSERT_TRUE(cehost::device::state_lines(&state));
  for (const std::string& line : state)
    for (pid_t pid : pids) {
      const std::string mine = "pid " + std::to_string(pid);
      EXPECT_EQ(line.find(mine + " "), std::string::npos) << line;
      EXPECT_NE(line, "process " + std::to_string(pid));
    }
  for (pid_t pid : pids) EXPECT_FALSE(cehost::device::process_alive(pid));
  // Windows of the dead processes (the bars too) are gone from the device's table.
  EXPECT_EQ(FindWindowW(u"SoftKeyBar", nullptr), 0u);
  // Connections to the ended processes close once their hang-up is seen.
  imstest::eventually([&] { return imstest::open_descriptors() <= descriptors; }, imstest::kHangMs);
  EXPECT_EQ(imstest::open_descriptors(), descriptors);
  imstest::eventually([&] { return fds_of(platform) <= platformDescriptors; }, imstest::kHangMs);
  EXPECT_EQ(fds_of(platform), platformDescriptors) << "the platform's windows keep nothing of the dialers";
}

}  // namespace

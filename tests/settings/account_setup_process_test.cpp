// VoipAccountSetup in its own process, beside the platform's windows and a dialer: a window of
// the dialer's class in this process, or the real Dialhub. What it shows in both languages,
// how it follows the dialer, Restart, the check box, the close on deactivation, a second
// start, and twenty starts and exits. The handset's own address is 127.0.236.2.
#include <gtest/gtest.h>
#include <dirent.h>

#include <atomic>
#include <future>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cehost/device.h"
#include "cehost/host.h"
#include "cehost/screen.h"
#include "device_helpers.h"
#include "dialer_handset.h"
#include "hang_bound.h"
#include "proc_counts.h"
#include "test_support.h"
#include "windows.h"
#include "voip_registry.h"

namespace {

using e2e::DialerHandset;

constexpr const WCHAR* kVoip = kVoipStateKey;
constexpr WCHAR kClass[] = u"VOIPACCOUNTSETUP";
constexpr WORD kExit = 32771;
constexpr WORD kRestart = 32772;

struct Language {
  unsigned id;
  std::u16string deRegistered, registering, registered, stopped, checkBox;
  std::u16string failures[4];
};

const Language kEnglish{1033,
                        u"DeRegistered",
                        u"Registering...",
                        u"Registered",
                        u"VOIP app Stopped",
                        u"VOIP Selected",
                        {u"WIFI not Connected", u"Invalid Server Name", u"Invalid ID or Pass", u"Not in Zelko"}};
const Language kKorean{1042,
                       u"로그아웃 되었습니다.",
                       u"로그인 중 입니다.",
                       u"로그인 되었습니다.",
                       u"VOIP app가 종료 되었습니다.",
                       u"voip로 발신",
                       {u"WIFI 연결이 해제되었습니다.", u"잘못된 서버이름", u"잘못된 ID , Password", u"Zelko이 아닙니다"}};

// A window of the dialer's class, on a thread of this process, standing for a running dialer.
class DialerStandIn {
 public:
  DialerStandIn() {
    std::promise<void> made;
    std::future<void> madeSeen = made.get_future();
    thread_ = std::thread([this, made = std::move(made)]() mutable {
      WNDCLASSW wc{};
      wc.lpfnWndProc = DefWindowProcW;
      wc.lpszClassName = u"VoipDialer";
      RegisterClassW(&wc);
      HWND window = CreateWindowExW(0, u"VoipDialer", u"", 0, 0, 0, 1, 1, 0, 0, 0, nullptr);
      thread_id_ = GetCurrentThreadId();
      hwnd_ = window ? window : 0xFFFFFFFFu;
      made.set_value();
      MSG msg;
      while (GetMessageW(&msg, 0, 0, 0) > 0) DispatchMessageW(&msg);
      if (window) DestroyWindow(window);
      UnregisterClassW(u"VoipDialer", 0);
    });
    madeSeen.wait();
  }
  ~DialerStandIn() {
    PostThreadMessageW(thread_id_, WM_QUIT, 0, 0);
    thread_.join();
  }
  HWND hwnd() const { return hwnd_; }

 private:
  std::thread thread_;
  std::atomic<DWORD> thread_id_{0};
  std::atomic<HWND> hwnd_{0};
};

class AccountSetup : public ::testing::Test {
 protected:
  void prepare(unsigned language = 1033) {
    DialerHandset::Setup setup;
    setup.wifi = false;
    setup.audio = false;
    setup.language = language;
    std::string error;
    ASSERT_TRUE(handset.prepare(setup, &error)) << error;
    ASSERT_TRUE(handset.start_platform(&error)) << error;
    // The platform brings its home screen forward once all its windows are made: a screen
    // started before that would lose the foreground and close.
    ASSERT_TRUE(imstest::journal_shows("platform windows 0x"));
  }
  // Starts the account screen and waits for its window and first frame.
  HWND start_screen() {
    screen = std::make_unique<imstest::ChildProcess>(imstest::bin_path("VoipAccountSetup"), std::vector<std::string>{});
    HWND window = 0;
    if (!imstest::eventually([&] { return (window = FindWindowW(kClass, nullptr)) != 0; }, imstest::kHangMs)) return 0;
    cehost::screen::Frame frame;
    imstest::eventually([&] { return cehost::screen::read_frame(window, &frame); }, imstest::kHangMs);
    return window;
  }
  // The texts the account window drew last.
  std::vector<std::u16string> texts(HWND window) {
    std::vector<std::u16string> out;
    cehost::screen::Frame frame;
    if (!cehost::screen::read_frame(window, &frame)) return out;
    for (const auto& item : frame.items)
      if (item.kind == cehost::screen::ItemKind::Text || item.kind == cehost::screen::ItemKind::Control)
        out.push_back(item.text);
    return out;
  }
  bool shows(HWND window, const std::u16string& text) {
    for (const auto& t : texts(window))
      if (t == text) return true;
    return false;
  }
  bool eventually_shows(HWND window, const std::u16string& text, bool shown = true, int ms = 10000) {
    return imstest::eventually([&] { return shows(window, text) == shown; }, ms);
  }
  int check_state(HWND window) {
    cehost::screen::Frame frame;
    if (!cehost::screen::read_frame(window, &frame)) return -1;
    for (const auto& item : frame.items)
      if (item.kind == cehost::screen::ItemKind::Control && item.id == 11) return item.state;
    return -1;
  }
  // Exit, and the program's end.
  int exit_screen(HWND window) {
    PostMessageW(window, WM_COMMAND, kExit, 0);
    return screen->wait(20000);
  }
  void TearDown() override {
    if (handset.running()) {
      EXPECT_EQ(handset.stop(), 0) << handset.output();
    }
    EXPECT_EQ(handset.problems(), "") << handset.output();
  }

  DialerHandset handset{"127.0.236.2"};
  std::unique_ptr<imstest::ChildProcess> screen;
};

TEST_F(AccountSetup, TextsInBothLanguages) {
  prepare();
  for (const Language* language : {&kEnglish, &kKorean}) {
    SCOPED_TRACE(language->id);
    ASSERT_TRUE(cehost::device::set_setting("language", std::to_string(language->id)));
    RegistrySetString(HKEY_LOCAL_MACHINE, kVoip, u"ims_dll_version", u"IMS 2.0.1");
    RegistrySetString(HKEY_LOCAL_MACHINE, kVoip, u"dialer_version", u"Dialhub 1.4");
    RegistrySetString(HKEY_CURRENT_USER, kVoipProfileKey, u"AuthenticationId", u"alice@ims.example");
    RegistrySetDWORD(HKEY_LOCAL_MACHINE, kVoip, u"Handle", 0);
    RegistrySetDWORD(HKEY_LOCAL_MACHINE, kVoip, u"REG_FAILURE_NO", 0);
    RegistrySetDWORD(HKEY_LOCAL_MACHINE, kVoip, u"VOIP_LoginState", 2);
    HWND window = start_screen();
    ASSERT_NE(window, 0u);
    // No dialer: logged out and stopped, whatever the published state says. The check box
    // paints itself after the window's own texts, and each paint shows a frame: it may come
    // in a later one.
    EXPECT_TRUE(eventually_shows(window, language->deRegistered));
    EXPECT_TRUE(shows(window, language->stopped));
    EXPECT_TRUE(eventually_shows(window, language->checkBox));
    EXPECT_TRUE(shows(window, u"ims dll ver : IMS 2.0.1"));
    EXPECT_TRUE(shows(window, u"dialer app ver : Dialhub 1.4"));
    EXPECT_TRUE(shows(window, u"Caller ID: alice@ims.example"));

    // A dialer appears: the failure line clears a second later and the status follows.
    DialerStandIn dialer;
    const auto published = std::chrono::steady_clock::now();
    RegistrySetDWORD(HKEY_LOCAL_MACHINE, kVoip, u"Handle", dialer.hwnd());
    EXPECT_TRUE(eventually_shows(window, language->stopped, false));
    EXPECT_GE(std::chrono::steady_clock::now() - published, std::chrono::milliseconds(900));
    RegistrySetDWORD(HKEY_LOCAL_MACHINE, kVoip, u"VOIP_LoginState", 1);
    EXPECT_TRUE(eventually_shows(window, language->registering));
    RegistrySetDWORD(HKEY_LOCAL_MACHINE, kVoip, u"VOIP_LoginState", 2);
    EXPECT_TRUE(eventually_shows(window, language->registered));
    for (DWORD failure = 1; failure <= 4; ++failure) {
      RegistrySetDWORD(HKEY_LOCAL_MACHINE, kVoip, u"REG_FAILURE_NO", failure);
      EXPECT_TRUE(eventually_shows(window, language->failures[failure - 1])) << failure;
    }
    // A change of the login state while the dialer runs clears the failure line.
    RegistrySetDWORD(HKEY_LOCAL_MACHINE, kVoip, u"VOIP_LoginState", 0);
    EXPECT_TRUE(eventually_shows(window, language->deRegistered));
    EXPECT_FALSE(shows(window, language->failures[3]));
    EXPECT_EQ(exit_screen(window), 0);
  }
}

// A stale Handle that names another program's window is not taken for the dialer.
TEST_F(AccountSetup, StaleHandleIsNoDialer) {
  prepare();
  const HWND home = FindWindowW(u"DesktopExplorerWindow", nullptr);
  for (DWORD handle : {static_cast<DWORD>(home), 0xFFFFFFFFu}) {
    RegistrySetDWORD(HKEY_LOCAL_MACHINE, kVoip, u"Handle", handle);
    RegistrySetDWORD(HKEY_LOCAL_MACHINE, kVoip, u"VOIP_LoginState", 2);
    HWND window = start_screen();
    ASSERT_NE(window, 0u);
    EXPECT_TRUE(eventually_shows(window, u"DeRegistered"));
    EXPECT_TRUE(shows(window, u"VOIP app Stopped"));
    EXPECT_EQ(exit_screen(window), 0);
    EXPECT_TRUE(IsWindow(home)) << "never closed";
  }
}

TEST_F(AccountSetup, DialerStartsAndRestarts) {
  prepare();
  HWND window = start_screen();
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(eventually_shows(window, u"VOIP app Stopped"));
  std::string error;
  ASSERT_TRUE(handset.start(&error)) << error;
  const HWND first = handset.window();
  // Without Wi-Fi the dialer reports it; the stopped line is gone.
  EXPECT_TRUE(eventually_shows(window, u"VOIP app Stopped", false));
  EXPECT_TRUE(eventually_shows(window, u"WIFI not Connected"));
  EXPECT_EQ(GetForegroundWindow(), window) << "the account screen stays in front";
  EXPECT_EQ(FindWindowW(kClass, nullptr), window);

  PostMessageW(window, WM_COMMAND, kRestart, 0);
  // The first dialer ends; a new one publishes its window.
  EXPECT_TRUE(imstest::eventually([&] { return !handset.running(); }, 20000));
  HWND second = 0;
  EXPECT_TRUE(imstest::eventually(
      [&] {
        second = handset.machine_dword(kVoip, u"Handle");
        return second != 0 && second != first && IsWindow(second);
      },
      30000));
  EXPECT_EQ(FindWindowW(u"VoipDialer", nullptr), second);
  EXPECT_EQ(GetForegroundWindow(), window);
  // The new dialer is the account screen's child: closed before the screen goes.
  PostMessageW(second, WM_CLOSE, 0, 0);
  EXPECT_TRUE(imstest::eventually([&] { return !IsWindow(second); }, 20000));
  EXPECT_EQ(exit_screen(window), 0);
}

TEST_F(AccountSetup, CheckBoxAndDeactivation) {
  prepare();
  RegistrySetDWORD(HKEY_LOCAL_MACHINE, kVoip, u"UseVoipCall", 0);
  HWND window = start_screen();
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(imstest::eventually([&] { return check_state(window) == 0; }));
  handset.key(VK_RETURN);
  EXPECT_TRUE(imstest::eventually([&] { return check_state(window) == 1; }));
  EXPECT_EQ(handset.machine_dword(kVoip, u"UseVoipCall"), 0u) << "written only at the end";
  // A second start brings the first forward and ends.
  EXPECT_EQ(imstest::run_program(imstest::bin_path("VoipAccountSetup"), {}), 0);
  EXPECT_EQ(GetForegroundWindow(), window);
  EXPECT_TRUE(IsWindow(window));
  // Another window brought forward ends the program, which stores the check box.
  SetForegroundWindow(FindWindowW(u"DesktopExplorerWindow", nullptr));
  EXPECT_EQ(screen->wait(20000), 0);
  EXPECT_FALSE(IsWindow(window));
  EXPECT_EQ(handset.machine_dword(kVoip, u"UseVoipCall"), 1u);
  // Enter again on a fresh start clears it.
  window = start_screen();
  ASSERT_TRUE(imstest::eventually([&] { return check_state(window) == 1; }));
  handset.key(VK_RETURN);
  EXPECT_TRUE(imstest::eventually([&] { return check_state(window) == 0; }));
  EXPECT_EQ(exit_screen(window), 0);
  EXPECT_EQ(handset.machine_dword(kVoip, u"UseVoipCall"), 0u);
}

int open_sockets_of_windows() {
  const std::string run = imstest::test_root() + "/run";
  int n = 0;
  if (DIR* d = opendir(run.c_str())) {
    while (dirent* e = readdir(d)) n += std::string(e->d_name).rfind("wnd-", 0) == 0;
    closedir(d);
  }
  return n;
}

TEST_F(AccountSetup, TwentyStartsAndExits) {  // and one before counting
  prepare();
  int sockets = -1;
  for (int i = 0; i < 21; ++i) {
    // Counted after the first run, once this process listens for its own posts' answers.
    if (i == 1) sockets = open_sockets_of_windows();
    HWND window = start_screen();
    ASSERT_NE(window, 0u) << i;
    ASSERT_EQ(exit_screen(window), 0) << i;
  }
  EXPECT_EQ(FindWindowW(kClass, nullptr), 0u);
  EXPECT_EQ(imstest::zombie_children(), 0);
  EXPECT_EQ(open_sockets_of_windows(), sockets) << "each program's window socket goes with it";
  // The only soft-key bar left is none of the program's.
  cehost::screen::Screen shown;
  ASSERT_TRUE(cehost::screen::compose(&shown));
  for (HWND w : shown.windows) {
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    EXPECT_EQ(pid, static_cast<DWORD>(handset.platform_pid()));
  }
}

}  // namespace

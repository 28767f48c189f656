// The settings shell and the account screen's window in this process: the instance rules of the
// three program starts, the language asked once, the trace of a bar that cannot be made, the
// watches racing the painter, bad registry values, and twenty creations leaving nothing behind.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "account_window.h"
#include "cehost/device.h"
#include "cehost/host.h"
#include "device_helpers.h"
#include "proc_counts.h"
#include "registry_marker.h"
#include "settings_form_helpers.h"
#include "settings_shell.h"
#include "stderr_capture.h"
#include "test_support.h"
#include "windows.h"

namespace {

constexpr const WCHAR* kVoip = kVoipStateKey;
constexpr WCHAR kTitle[] = u"VOIP 설정";
constexpr WCHAR kClass[] = u"VOIPACCOUNTSETUP";

using settingstest::pump_until;

// Runs the window's life to its quit.
void close_screen(HWND window) {
  PostMessageW(window, WM_COMMAND, IDM_ACCOUNT_EXIT, 0);
  EXPECT_TRUE(settingstest::pump_to_quit());
  UnregisterClassW(kClass, 0);
}

// A window of the program's class and title on a thread of its own, as another instance.
class OtherInstance {
 public:
  OtherInstance() {
    std::promise<void> made;
    std::future<void> madeSeen = made.get_future();
    thread_ = std::thread([this, made = std::move(made)]() mutable {
      WNDCLASSW wc{};
      wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
        if (m == WM_DESTROY) PostQuitMessage(0);
        return DefWindowProcW(h, m, w, l);
      };
      wc.lpszClassName = kClass;
      RegisterClassW(&wc);
      hwnd_ = CreateWindowExW(0, kClass, kTitle, WS_VISIBLE, 0, 0, 10, 10, 0, 0, 0, nullptr);
      made.set_value();
      MSG msg;
      while (hwnd_ && GetMessageW(&msg, 0, 0, 0) > 0) DispatchMessageW(&msg);
    });
    madeSeen.wait();
  }
  ~OtherInstance() {
    if (IsWindow(hwnd_)) PostMessageW(hwnd_, WM_CLOSE, 0, 0);
    thread_.join();
    UnregisterClassW(kClass, 0);  // the program's own class is registered by the next test
  }
  HWND hwnd() const { return hwnd_; }

 private:
  std::thread thread_;
  std::atomic<HWND> hwnd_{0};
};

INT_PTR CALLBACK never_run(HWND, UINT, WPARAM, LPARAM) { return FALSE; }

TEST(SettingsShell, ARunningInstanceIsBroughtForward) {
  OtherInstance other;
  SetForegroundWindow(FindWindowW(u"SoftKeyBar", nullptr));
  EXPECT_EQ(InitFormInstance(0, SW_SHOW, AccountStatusWndProc), 0u);
  EXPECT_EQ(GetForegroundWindow(), other.hwnd());
  SetForegroundWindow(0);
  EXPECT_FALSE(InitDialogInstance(0, SW_SHOW, never_run)) << "the dialog program ends too";
  EXPECT_EQ(GetForegroundWindow(), other.hwnd());
  EXPECT_TRUE(IsWindow(other.hwnd()));
}

// The running instance is another process: it is closed and this one takes its place.
TEST(SettingsShell, AReplacingStartClosesTheRunningInstance) {
  imstest::ChildProcess other(imstest::bin_path("VoipAccountSetup"), {});
  ASSERT_TRUE(imstest::eventually([] { return FindWindowW(kClass, kTitle) != 0; }));
  const HWND first = FindWindowW(kClass, kTitle);
  const HWND mine = InitReplacingInstance(0, SW_SHOW, AccountStatusWndProc);
  ASSERT_NE(mine, 0u);
  EXPECT_FALSE(IsWindow(first));
  EXPECT_EQ(other.wait(10000), 0);
  EXPECT_EQ(FindWindowW(kClass, kTitle), mine);
  close_screen(mine);
}

TEST(SettingsShell, LanguageIsAskedOnce) {
  ASSERT_TRUE(settingstest::set_language("1033"));
  EXPECT_TRUE(IsEnglishUi());
  ASSERT_TRUE(cehost::device::set_setting("language", "1042"));
  EXPECT_TRUE(IsEnglishUi()) << "a change while running does not switch it";
}

TEST(SettingsShell, AFailedBarIsTraced) {
  HWND owner = CreateWindowExW(0, u"STATIC", u"", 0, 0, 0, 10, 10, 0, 0, 0, nullptr);
  HWND bar = 1;
  const std::string trace = imstest::debug_output_of([&] { bar = CreateSoftKeyMenuBar(owner, 999, 0); });
  EXPECT_EQ(bar, 0u);
  EXPECT_NE(trace.find("errorcode : "), std::string::npos) << trace;
  EXPECT_NE(trace.find("\r\n"), std::string::npos);
  EXPECT_NE(trace.find("errorcode : 0\r\n"), 0u) << "the platform's error, not 0";
  DestroyWindow(owner);
}

// The resources every settings program carries, and the account screen's bar.
TEST(SettingsShell, TheProgramsResources) {
  const ProgramNames names = LoadProgramNames(0);
  EXPECT_EQ(cehost::to_utf8(names.title), "VOIP 설정");
  EXPECT_EQ(cehost::to_utf8(names.windowClass), "VOIPACCOUNTSETUP");
  WCHAR ok[8] = u"";
  EXPECT_EQ(LoadStringW(0, IDS_OK, ok, 8), 2);
  EXPECT_EQ(cehost::to_utf8(ok), "Ok");
  HICON icon = LoadIconW(0, MAKEINTRESOURCEW(IDI_PROGRAM));
  EXPECT_NE(icon, 0u);
  HWND owner = CreateWindowExW(0, u"STATIC", u"", 0, 0, 0, 10, 10, 0, 0, 0, nullptr);
  for (UINT bar : {IDR_OK_BAR, IDR_ACCOUNT_BAR}) {
    HWND made = CreateSoftKeyMenuBar(owner, bar, 0);
    EXPECT_NE(made, 0u) << bar;
    DestroyWindow(made);
  }
  DestroyWindow(owner);
  DestroyIcon(icon);
}

class AccountWindow : public ::testing::Test {
 protected:
  // Each test starts as the program does on a fresh device: no values of its keys, nothing
  // seen of the dialer.
  void SetUp() override {
    ASSERT_TRUE(settingstest::set_language("1033"));
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, kVoip);
    RegDeleteKeyW(HKEY_CURRENT_USER, settingstest::kUserKey);
    AccountScreenState().ResetForTests();
  }
  HWND open() {
    HWND window = InitFormInstance(0, SW_SHOW, AccountStatusWndProc);
    EXPECT_NE(window, 0u);
    settingstest::pump_pending();
    return window;
  }
};

// The watches write the texts on their thread while the window paints them on its own.
TEST_F(AccountWindow, WatchesRaceThePainter) {
  HWND window = open();
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int i = 0; i < 1000; ++i) {
      RegistrySetDWORD(HKEY_LOCAL_MACHINE, kVoip, u"VOIP_LoginState", static_cast<DWORD>(i % 3));
      RegistrySetDWORD(HKEY_LOCAL_MACHINE, kVoip, u"REG_FAILURE_NO", static_cast<DWORD>(i % 5));
      if (i % 400 == 0) RegistrySetDWORD(HKEY_LOCAL_MACHINE, kVoip, u"Handle", static_cast<DWORD>(0x1000 + i));
    }
    writing = false;
  });
  int paints = 0;
  pump_until(
      [&] {
        InvalidateRect(window, nullptr, TRUE);
        UpdateWindow(window);
        ++paints;
        return !writing;
      });
  writer.join();
  EXPECT_GT(paints, 1);
  // The last login state and failure are those shown, once the watches have caught up.
  RegistrySetDWORD(HKEY_LOCAL_MACHINE, kVoip, u"VOIP_LoginState", 1);
  EXPECT_TRUE(pump_until([] { return cehost::to_utf8(AccountScreenState().Snapshot().status) == "Registering..."; }));
  close_screen(window);
}

TEST_F(AccountWindow, BadRegistryValuesAreBounded) {
  const std::u16string longText(1000, u'v');
  RegistrySetString(HKEY_LOCAL_MACHINE, kVoip, u"VOIP_LoginState", u"2");
  RegistrySetString(HKEY_LOCAL_MACHINE, kVoip, u"REG_FAILURE_NO", longText.c_str());
  RegistrySetString(HKEY_LOCAL_MACHINE, kVoip, u"UseVoipCall", u"1");
  RegistrySetDWORD(HKEY_LOCAL_MACHINE, kVoip, u"Handle", 0xFFFFFFFFu);
  RegistrySetString(HKEY_LOCAL_MACHINE, kVoip, u"ims_dll_version", longText.c_str());
  RegistrySetDWORD(HKEY_LOCAL_MACHINE, kVoip, u"dialer_version", 7);
  RegistrySetString(HKEY_CURRENT_USER, kVoipProfileKey, u"AuthenticationId", longText.c_str());
  HWND window = open();
  UpdateWindow(window);
  AccountTexts texts = AccountScreenState().Snapshot();
  EXPECT_EQ(cehost::to_utf8(texts.status), "DeRegistered");
  EXPECT_EQ(cehost::to_utf8(texts.failure), "VOIP app Stopped");
  EXPECT_EQ(cehost::to_utf8(texts.imsVersion), "ims dll ver : ") << "a text over 255 characters reads as absent";
  EXPECT_EQ(cehost::to_utf8(texts.dialerVersion), "dialer app ver : ") << "a number reads as absent";
  EXPECT_EQ(cehost::to_utf8(texts.callerId), "Caller ID: ");
  // 255 characters are shown whole.
  close_screen(window);
  RegistrySetString(HKEY_LOCAL_MACHINE, kVoip, u"ims_dll_version", longText.substr(0, 255).c_str());
  window = open();
  EXPECT_EQ(cehost::to_utf8(AccountScreenState().Snapshot().imsVersion), "ims dll ver : " + std::string(255, 'v'));
  close_screen(window);
  DWORD use = 9;
  EXPECT_TRUE(SUCCEEDED(RegistryGetDWORD(HKEY_LOCAL_MACHINE, kVoip, u"UseVoipCall", &use)));
  EXPECT_EQ(use, 0u) << "a text where the switch belongs reads as off";
}

TEST_F(AccountWindow, TwentyOpeningsLeaveNothing) {
  close_screen(open());  // the first starts what the platform keeps (notification thread)
  const int threads = imstest::settled_thread_count();
  const int fds = imstest::open_descriptors();
  for (int i = 0; i < 20; ++i) {
    HWND window = open();
    ASSERT_NE(window, 0u) << i;
    close_screen(window);
    ASSERT_FALSE(IsWindow(window));
  }
  EXPECT_EQ(FindWindowW(kClass, nullptr), 0u);
  EXPECT_EQ(FindWindowW(u"SoftKeyBar", nullptr), 0u);
  EXPECT_EQ(imstest::settled_thread_count(), threads);
  EXPECT_EQ(imstest::open_descriptors(), fds);
  // No watch is left: with the dialer counted as seen, a log-in state written now would show.
  AccountScreenState().OnDialerHandle(0x4321);
  RegistrySetDWORD(HKEY_LOCAL_MACHINE, kVoip, u"VOIP_LoginState", 2);
  ASSERT_TRUE(imstest::registry_callbacks_caught_up());
  EXPECT_EQ(cehost::to_utf8(AccountScreenState().Snapshot().status), "DeRegistered");
}

}  // namespace

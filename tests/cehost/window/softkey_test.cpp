// Soft-key bars from menu resources and message boxes, driven by injected keys.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "cehost/device.h"
#include "cehost/host.h"
#include "cehost/screen.h"
#include "device_helpers.h"
#include "hang_bound.h"
#include "windows.h"

namespace {

std::vector<int> g_commands;

LRESULT CALLBACK owner_proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_COMMAND) g_commands.push_back(LOWORD(wParam));
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

HWND make_owner(const char16_t* title) {
  static bool registered = false;
  if (!registered) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = owner_proc;
    wc.lpszClassName = u"BarOwner";
    registered = RegisterClassW(&wc) != 0;
  }
  return CreateWindowExW(0, u"BarOwner", title, WS_VISIBLE, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                         CW_USEDEFAULT, 0, 0, 0, nullptr);
}

// Handles what this thread's queue holds. The bars, their pop-ups and their owners are
// windows of this thread and injected keys are posted to them, so once the queue is empty
// whatever a key does here has been done.
void pump() {
  MSG msg;
  while (PeekMessageW(&msg, 0, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

// Runs this thread's messages until `done` holds (false only when a hang ends the wait).
template <typename Done>
bool pump_until(Done done) {
  return imstest::eventually(
      [&] {
        pump();
        return done();
      },
      imstest::kHangMs, 5000);
}

void key(BYTE vk) {
  keybd_event(vk, 0, 0, 0);
  keybd_event(vk, 0, KEYEVENTF_KEYUP, 0);
}

bool screen_has(const std::u16string& text) {
  cehost::screen::Screen s;
  cehost::screen::compose(&s);
  for (auto& item : s.items)
    if (item.text.find(text) != std::u16string::npos) return true;
  return false;
}

HWND open_popup() {
  cehost::screen::Screen s;
  cehost::screen::compose(&s);
  return s.popup;
}

TEST(SoftKeyBars, KeysSendCommandsAndThePopupChooses) {
  g_commands.clear();
  HWND owner = make_owner(u"Bar owner");
  ASSERT_TRUE(SHInitExtraControls());
  SHMENUBARINFO info{sizeof(SHMENUBARINFO), owner, SHCMBF_HMENU, 103, 0, 0, 0, 0, 0};
  ASSERT_TRUE(SHCreateMenuBar(&info));
  HWND bar = info.hwndMB;
  ASSERT_NE(bar, 0u);
  EXPECT_EQ(GetForegroundWindow(), owner);  // the bar never takes the foreground
  ASSERT_TRUE(pump_until([] { return screen_has(u"Save") && screen_has(u"Menu"); }));

  key(VK_F1);
  ASSERT_TRUE(pump_until([] { return g_commands.size() == 1; }));
  EXPECT_EQ(g_commands[0], 32771);

  // The right key opens its pop-up; Down and Enter choose the second row.
  key(VK_F2);
  ASSERT_TRUE(pump_until([] { return open_popup() != 0 && screen_has(u"2 Contacts"); }));
  key(VK_DOWN);
  key(VK_RETURN);
  ASSERT_TRUE(pump_until([] { return g_commands.size() == 2; }));
  EXPECT_EQ(g_commands[1], 32828);
  EXPECT_EQ(open_popup(), 0u);

  // A digit chooses its row; Up wraps to the last.
  key(VK_F2);
  ASSERT_TRUE(pump_until([] { return open_popup() != 0; }));
  key('3');
  ASSERT_TRUE(pump_until([] { return g_commands.size() == 3; }));
  EXPECT_EQ(g_commands[2], 32831);
  key(VK_F2);
  ASSERT_TRUE(pump_until([] { return open_popup() != 0; }));
  key(VK_UP);
  key(VK_RETURN);
  ASSERT_TRUE(pump_until([] { return g_commands.size() == 4; }));
  EXPECT_EQ(g_commands[3], 32831);

  // Back and VK_F2 close it without a command.
  for (BYTE closer : {(BYTE)VK_BACK, (BYTE)VK_F2}) {
    key(VK_F2);
    ASSERT_TRUE(pump_until([] { return open_popup() != 0; }));
    key(closer);
    ASSERT_TRUE(pump_until([] { return open_popup() == 0; }));
  }
  pump();
  EXPECT_EQ(g_commands.size(), 4u);

  // Another bar shown becomes the current one; the first again through SetForegroundWindow.
  SHMENUBARINFO okInfo{sizeof(SHMENUBARINFO), owner, SHCMBF_HMENU | SHCMBF_HIDDEN, 102, 0, 0, 0, 0, 0};
  ASSERT_TRUE(SHCreateMenuBar(&okInfo));
  EXPECT_FALSE(IsWindowVisible(okInfo.hwndMB));
  ShowWindow(okInfo.hwndMB, SW_SHOW);
  key(VK_F1);
  ASSERT_TRUE(pump_until([] { return g_commands.size() == 5; }));
  EXPECT_EQ(g_commands[4], 40001);
  EXPECT_TRUE(SetForegroundWindow(bar));
  EXPECT_EQ(GetForegroundWindow(), owner);
  key(VK_F1);
  ASSERT_TRUE(pump_until([] { return g_commands.size() == 6; }));
  EXPECT_EQ(g_commands[5], 32771);

  // Missing resources and bad records are refused; an empty bar has no keys.
  SHMENUBARINFO missing{sizeof(SHMENUBARINFO), owner, SHCMBF_HMENU, 999, 0, 0, 0, 0, 0};
  EXPECT_FALSE(SHCreateMenuBar(&missing));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_RESOURCE_NAME_NOT_FOUND);
  SHMENUBARINFO small{4, owner, SHCMBF_EMPTYBAR, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(SHCreateMenuBar(&small));
  SHMENUBARINFO empty{sizeof(SHMENUBARINFO), owner, SHCMBF_EMPTYBAR, 0, 0, 0, 0, 0, 0};
  ASSERT_TRUE(SHCreateMenuBar(&empty));
  key(VK_F1);
  pump();
  EXPECT_EQ(g_commands.size(), 6u);

  // The bars go with their owner.
  EXPECT_TRUE(DestroyWindow(owner));
  EXPECT_FALSE(IsWindow(bar));
  EXPECT_FALSE(IsWindow(empty.hwndMB));
}

uint32_t pixel(const cehost::screen::Screen& s, int x, int y) { return s.pixels[(size_t)y * CEHOST_SCREEN_WIDTH + x]; }

const cehost::screen::Item* item_of(const cehost::screen::Screen& s, const std::u16string& text) {
  for (auto& item : s.items)
    if (item.text == text) return &item;
  return nullptr;
}

// The bar stands out from the window above it: a dark strip with light keys, an edge on top
// and between the keys. The pop-up has a frame, and its selected row is inverted.
TEST(SoftKeyBars, TheBarAndItsPopupHaveALookOfTheirOwn) {
  constexpr uint32_t kBar = 0x283858, kEdge = 0x96A4BE, kMenu = 0xFAFAFA;
  HWND owner = make_owner(u"Look");
  SHMENUBARINFO info{sizeof(SHMENUBARINFO), owner, SHCMBF_HMENU, 103, 0, 0, 0, 0, 0};
  ASSERT_TRUE(SHCreateMenuBar(&info));
  ASSERT_TRUE(pump_until([] { return screen_has(u"Save") && screen_has(u"Menu"); }));
  cehost::screen::Screen s;
  ASSERT_TRUE(cehost::screen::compose(&s));
  const int top = CEHOST_SCREEN_HEIGHT - 27;
  EXPECT_EQ(pixel(s, 2, CEHOST_SCREEN_HEIGHT - 2), kBar);
  EXPECT_EQ(pixel(s, 100, top), kEdge);
  EXPECT_EQ(pixel(s, CEHOST_SCREEN_WIDTH / 2, top + 13), kEdge);
  EXPECT_EQ(pixel(s, 2, top - 1), 0x00FFFFFFu) << "the window above keeps its own";
  ASSERT_NE(item_of(s, u"Save"), nullptr);
  EXPECT_EQ(item_of(s, u"Save")->color, RGB(255, 255, 255));

  key(VK_F2);
  ASSERT_TRUE(pump_until([] { return open_popup() != 0 && screen_has(u"2 Contacts"); }));
  ASSERT_TRUE(cehost::screen::compose(&s));
  RECT box{};
  ASSERT_TRUE(GetWindowRect(s.popup, &box));
  // The frame, the first row selected (dark, its text light), the second plain.
  EXPECT_EQ(pixel(s, box.left, box.top), kBar);
  EXPECT_EQ(pixel(s, box.right - 1, box.bottom - 1), kBar);
  EXPECT_EQ(pixel(s, box.left + 3, box.top + 3), kBar);
  EXPECT_EQ(pixel(s, box.left + 3, box.top + 2 + 24 + 2), kMenu);
  const cehost::screen::Item* first = nullptr;
  const cehost::screen::Item* second = item_of(s, u"2 Contacts");
  for (auto& item : s.items)
    if (item.text.rfind(u"1 ", 0) == 0) first = &item;
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->color, RGB(255, 255, 255));
  EXPECT_EQ(second->color, RGB(0, 0, 0));
  key(VK_DOWN);
  ASSERT_TRUE(pump_until([&] {
    cehost::screen::compose(&s);
    return pixel(s, box.left + 3, box.top + 2 + 24 + 2) == kBar;
  }));
  EXPECT_EQ(pixel(s, box.left + 3, box.top + 3), kMenu);
  key(VK_BACK);
  ASSERT_TRUE(pump_until([] { return open_popup() == 0; }));
  EXPECT_TRUE(DestroyWindow(owner));
}

std::string last_box() {
  std::ifstream in(cehost::device_dir("run") + "/messagebox");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs MessageBoxW on a thread of its own.
struct BoxThread {
  std::atomic<int> result{-100};
  std::atomic<DWORD> thread{0};
  std::atomic<int> quitAfter{-1};
  std::thread runner;
  BoxThread(const char16_t* caption, UINT type) {
    runner = std::thread([this, caption, type] {
      thread = GetCurrentThreadId();
      result = MessageBoxW(0, u"Save the number?\r\nIt is new.", caption, type);
      MSG msg;
      if (PeekMessageW(&msg, 0, WM_QUIT, WM_QUIT, PM_REMOVE)) quitAfter = (int)msg.wParam;
    });
  }
  ~BoxThread() { wait(); }
  // The box's result; a box that stays open is ended by a quit (and fails).
  int wait() {
    imstest::eventually([&] { return result != -100; }, imstest::kHangMs, 5000);
    int seen = result;
    if (seen == -100) PostThreadMessageW(thread, WM_QUIT, 0, 0);
    if (runner.joinable()) runner.join();
    return seen;
  }
};

HWND wait_box(const char16_t* caption) {
  HWND box = 0;
  imstest::eventually([&] { return (box = FindWindowW(nullptr, caption)) != 0 && GetForegroundWindow() == box; },
                      imstest::kHangMs, 5000);
  return box && GetForegroundWindow() == box ? box : 0;
}

// A window that hides hands the foreground to the window behind it, never to a bar that is
// still shown (its own, or a hidden window's).
TEST(SoftKeyBars, NeverTakeTheForeground) {
  HWND behind = make_owner(u"behind");
  HWND hidden = make_owner(u"hidden");
  SHMENUBARINFO hiddenBar{sizeof(SHMENUBARINFO), hidden, SHCMBF_HMENU, 102, 0, 0, 0, 0, 0};
  ASSERT_TRUE(SHCreateMenuBar(&hiddenBar));
  ShowWindow(hidden, SW_HIDE);
  HWND front = make_owner(u"front");
  SHMENUBARINFO frontBar{sizeof(SHMENUBARINFO), front, SHCMBF_HMENU, 102, 0, 0, 0, 0, 0};
  ASSERT_TRUE(SHCreateMenuBar(&frontBar));
  ASSERT_EQ(GetForegroundWindow(), front);
  ShowWindow(front, SW_HIDE);
  EXPECT_EQ(GetForegroundWindow(), behind);
  EXPECT_TRUE(IsWindowVisible(frontBar.hwndMB));
  for (HWND w : {front, hidden, behind}) DestroyWindow(w);
  pump();
}

TEST(MessageBoxes, AnsweredBySoftKeysEnterAndQuit) {
  {
    BoxThread box(u"Question", MB_YESNO | MB_DEFBUTTON2);
    HWND hwnd = wait_box(u"Question");
    ASSERT_NE(hwnd, 0u);
    cehost::screen::Screen s;
    ASSERT_TRUE(cehost::screen::wait_for_text(u"No", 2000, &s));
    EXPECT_EQ(s.messageBox, hwnd);
    EXPECT_NE(last_box().find("caption Question\ntext Save the number?\\nIt is new.\nbuttons 6 7\nresult -1"),
              std::string::npos)
        << last_box();
    key(VK_RETURN);  // the default button
    EXPECT_EQ(box.wait(), IDNO);
  }
  EXPECT_EQ(FindWindowW(nullptr, u"Question"), 0u);
  EXPECT_NE(last_box().find("result 7"), std::string::npos);
  {
    BoxThread box(u"Left key", MB_OKCANCEL);
    ASSERT_NE(wait_box(u"Left key"), 0u);
    key(VK_F1);
    EXPECT_EQ(box.wait(), IDOK);
  }
  {
    BoxThread box(u"Right key", MB_OKCANCEL);
    ASSERT_NE(wait_box(u"Right key"), 0u);
    key(VK_F2);
    EXPECT_EQ(box.wait(), IDCANCEL);
  }
  {
    // WM_QUIT ends the box with 0 and is posted again.
    BoxThread box(u"Quit", MB_OK);
    ASSERT_NE(wait_box(u"Quit"), 0u);
    PostThreadMessageW(box.thread, WM_QUIT, 5, 0);
    EXPECT_EQ(box.wait(), 0);
    EXPECT_EQ(box.quitAfter, 5);
  }
  // With the device's auto-answer on, the default button comes back at once.
  ASSERT_TRUE(cehost::device::set_setting("messagebox.auto", "on"));
  EXPECT_EQ(MessageBoxW(0, u"x", u"Auto", MB_YESNOCANCEL | MB_DEFBUTTON3), IDCANCEL);
  EXPECT_EQ(MessageBoxW(0, u"x", u"Auto", MB_OK), IDOK);
  EXPECT_EQ(FindWindowW(nullptr, u"Auto"), 0u);
  std::u16string longText(CEHOST_MAX_WINDOW_TEXT + 1, u'x');
  EXPECT_EQ(MessageBoxW(0, longText.c_str(), u"Long", MB_OK), 0);
  // Off again: a later test's box waits for its answer.
  EXPECT_TRUE(cehost::device::set_setting("messagebox.auto", "off"));
}

}  // namespace

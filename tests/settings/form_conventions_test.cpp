// The form conventions of the dialog-based settings programs, on a form of the tests: its bar,
// its place, the focus on its first field, the trace of every message, and Exit ending the
// dialog and the program's main window.
#include <gtest/gtest.h>
#include <string>

#include "cehost/host.h"
#include "form_conventions.h"
#include "settings_shell.h"
#include "stderr_capture.h"
#include "test_support.h"
#include "windows.h"

namespace {

constexpr int kFirstField = 1001;

struct Seen {
  RECT place{};
  HWND bar = 0;
  HWND focus = 0;
  HWND field = 0;
  HWND owner = 0;
  bool ownerVisible = false;
} g_seen;

INT_PTR CALLBACK form_proc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
  TraceFormMessage(message);
  if (message == WM_INITDIALOG) {
    g_seen.bar = InitForm(dialog, 0);
    g_seen.field = CreateWindowExW(0, u"EDIT", u"", WS_CHILD | WS_VISIBLE, 10, 10, 100, 20, dialog,
                                   static_cast<HMENU>(kFirstField), 0, nullptr);
    CreateWindowExW(0, u"EDIT", u"", WS_CHILD | WS_VISIBLE, 10, 40, 100, 20, dialog, static_cast<HMENU>(1002), 0,
                    nullptr);
    FocusFirstField(dialog, kFirstField);
    GetWindowRect(dialog, &g_seen.place);
    g_seen.focus = GetFocus();
    g_seen.owner = GetParent(dialog);
    PostMessageW(dialog, WM_COMMAND, IDM_EXIT, 0);
    return TRUE;
  }
  if (message == WM_COMMAND && LOWORD(wParam) == IDM_EXIT) {
    g_seen.ownerVisible = IsWindow(g_seen.owner);
    CloseForm(dialog);
    return TRUE;
  }
  return FALSE;
}

TEST(FormConventions, BarPlaceFocusTraceAndExit) {
  bool ran = false, quit = false;
  const std::string trace = imstest::debug_output_of([&] {
    ran = InitDialogInstance(0, SW_SHOW, form_proc);
    // The main window's destruction posted the program's quit.
    MSG msg{};
    while (PeekMessageW(&msg, 0, 0, 0, PM_REMOVE)) quit = quit || msg.message == WM_QUIT;
  });
  EXPECT_TRUE(ran);
  EXPECT_TRUE(quit);
  EXPECT_NE(g_seen.bar, 0u);
  EXPECT_EQ(g_seen.place.left, 0);
  EXPECT_EQ(g_seen.place.top, 27);
  EXPECT_EQ(g_seen.place.right - g_seen.place.left, 320);
  EXPECT_EQ(g_seen.place.bottom - g_seen.place.top, 186);
  EXPECT_EQ(g_seen.focus, g_seen.field);
  EXPECT_TRUE(g_seen.ownerVisible);
  EXPECT_FALSE(IsWindow(g_seen.owner)) << "Exit ends the main window too";
  EXPECT_NE(trace.find("d 110 272\r\n"), std::string::npos) << trace;
  EXPECT_NE(trace.find("d 111 273\r\n"), std::string::npos) << "WM_COMMAND traced";
  // The user's key of the settings programs is made.
  HKEY key = 0;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kVoipProfileKey, 0, 0, &key), ERROR_SUCCESS);
  RegCloseKey(key);
}

}  // namespace

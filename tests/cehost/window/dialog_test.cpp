// A modal dialog of every control, run on a thread of its own and driven by injected keys,
// with the screen model read back.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "cehost/screen.h"
#include "device_helpers.h"
#include "hang_bound.h"
#include "windows.h"

namespace {

std::mutex g_seenLock;
std::vector<std::pair<int, int>> g_notes;  // (control id, notification)
std::atomic<LPARAM> g_initParam{0};

INT_PTR CALLBACK form_proc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG: {
      g_initParam = lParam;
      SHMENUBARINFO info{sizeof(SHMENUBARINFO), dialog, SHCMBF_HMENU, 103, 0, 0, 0, 0, 0};
      SHCreateMenuBar(&info);
      MoveWindow(dialog, 0, 27, 320, 186, FALSE);
      HWND spinner = GetDlgItem(dialog, 1021);
      SendMessageW(GetDlgItem(dialog, 1121), UDM_SETBUDDY, (WPARAM)spinner, 0);
      for (const char16_t* row : {u"0", u"1"}) SendMessageW(spinner, LB_ADDSTRING, 0, (LPARAM)row);
      SendMessageW(spinner, LB_SETCURSEL, 0, 0);
      HWND list = GetDlgItem(dialog, 1006);
      for (const char16_t* row : {u"Kim", u"Lee", u"Park"}) SendMessageW(list, LB_ADDSTRING, 0, (LPARAM)row);
      SendMessageW(list, LB_SETCURSEL, 0, 0);
      SetFocus(spinner);
      return FALSE;
    }
    case WM_COMMAND:
      if (LOWORD(wParam) == 32771) {
        EndDialog(dialog, 7);
        return TRUE;
      }
      if (lParam) {
        std::lock_guard<std::mutex> guard(g_seenLock);
        g_notes.push_back({LOWORD(wParam), HIWORD(wParam)});
      }
      return TRUE;
    default:
      return FALSE;
  }
}

bool noted(int id, int code) {
  std::lock_guard<std::mutex> guard(g_seenLock);
  for (auto& n : g_notes)
    if (n.first == id && n.second == code) return true;
  return false;
}

void key(BYTE vk) {
  keybd_event(vk, 0, 0, 0);
  keybd_event(vk, 0, KEYEVENTF_KEYUP, 0);
}

// Waits until the screen model says `check` (false only when a hang ends the wait).
template <typename Check>
bool wait_screen(Check check, cehost::screen::Screen* s) {
  return imstest::eventually([&] { return cehost::screen::compose(s) && check(*s); }, imstest::kHangMs, 5000);
}

const cehost::screen::Item* control(const cehost::screen::Screen& s, int id) {
  for (auto& item : s.items)
    if (item.kind == cehost::screen::ItemKind::Control && item.id == id) return &item;
  return nullptr;
}

bool focus_on(HWND dialog, int id) {
  cehost::screen::Screen s;
  HWND item = GetDlgItem(dialog, id);
  return wait_screen([&](const cehost::screen::Screen& now) { return item && now.focus == item; }, &s);
}

TEST(DialogBoxes, FormOfEveryControlDrivenByKeys) {
  EXPECT_EQ(DialogBoxParamW(0, MAKEINTRESOURCEW(999), 0, form_proc, 0), -1);
  std::atomic<INT_PTR> result{-100};
  std::atomic<DWORD> thread{0};
  std::thread runner([&] {
    thread = GetCurrentThreadId();
    result = DialogBoxParamW(0, MAKEINTRESOURCEW(135), 0, form_proc, 42);
  });
  struct Join {  // a failed check still ends the dialog's thread
    std::thread& t;
    std::atomic<DWORD>& id;
    ~Join() {
      if (!t.joinable()) return;
      PostThreadMessageW(id, WM_QUIT, 0, 0);
      t.join();
    }
  } join{runner, thread};
  HWND dialog = 0;
  ASSERT_TRUE(imstest::eventually(
      [&] { return (dialog = FindWindowW(u"Dialog", u"Form")) != 0 && GetForegroundWindow() == dialog; },
      imstest::kHangMs));
  EXPECT_EQ(g_initParam, 42);
  ASSERT_TRUE(focus_on(dialog, 1021));
  EXPECT_EQ(GetForegroundWindow(), dialog);

  // The spinner: Left/Right step it, its rows and selection are published.
  HWND spinner = GetDlgItem(dialog, 1021);
  key(VK_RIGHT);
  key(VK_RIGHT);  // stays on the last row
  cehost::screen::Screen s;
  ASSERT_TRUE(wait_screen([](const cehost::screen::Screen& now) { auto* c = control(now, 1021); return c && c->state == 1; }, &s));
  EXPECT_EQ(SendMessageW(spinner, LB_GETCURSEL, 0, 0), 1);
  EXPECT_TRUE(noted(1021, LBN_SELCHANGE));
  EXPECT_TRUE(noted(1021, LBN_SETFOCUS));
  const auto* spin = control(s, 1021);
  ASSERT_TRUE(spin);
  EXPECT_EQ(spin->face, u"LISTBOX");
  ASSERT_EQ(spin->rows.size(), 2u);
  EXPECT_EQ(spin->rows[1], u"1");
  EXPECT_TRUE(spin->focus);

  // Down moves the focus; a number edit takes digits only; Back deletes.
  key(VK_DOWN);
  ASSERT_TRUE(focus_on(dialog, 1003));
  for (BYTE k : {(BYTE)'4', (BYTE)'A', (BYTE)'2', (BYTE)'9', (BYTE)VK_BACK}) key(k);
  ASSERT_TRUE(wait_screen([](const cehost::screen::Screen& now) { auto* c = control(now, 1003); return c && c->text == u"42"; }, &s));
  WCHAR text[16];
  EXPECT_EQ(GetDlgItemTextW(dialog, 1003, text, 16), 2u);
  EXPECT_EQ(std::u16string(text), u"42");
  EXPECT_TRUE(SendDlgItemMessageW(dialog, 1003, EM_GETMODIFY, 0, 0));
  EXPECT_TRUE(noted(1003, EN_CHANGE));

  // A password edit keeps its text to its process; the table and the model see stars.
  key(VK_DOWN);
  ASSERT_TRUE(focus_on(dialog, 1004));
  key('7');
  key('8');
  ASSERT_TRUE(wait_screen([](const cehost::screen::Screen& now) { auto* c = control(now, 1004); return c && c->text == u"**"; }, &s));
  EXPECT_EQ(GetDlgItemTextW(dialog, 1004, text, 16), 2u);
  EXPECT_EQ(std::u16string(text), u"78");
  for (auto& item : s.items) EXPECT_EQ(item.text.find(u"78"), std::u16string::npos);

  // The check box: Enter toggles it and sends BN_CLICKED.
  key(VK_DOWN);
  ASSERT_TRUE(focus_on(dialog, 1005));
  key(VK_RETURN);
  ASSERT_TRUE(wait_screen([](const cehost::screen::Screen& now) { auto* c = control(now, 1005); return c && c->state == 1; }, &s));
  EXPECT_EQ(SendDlgItemMessageW(dialog, 1005, BM_GETCHECK, 0, 0), BST_CHECKED);
  EXPECT_TRUE(noted(1005, BN_CLICKED));

  // Far down the form: it scrolls to show the focus.
  key(VK_DOWN);
  ASSERT_TRUE(focus_on(dialog, 1007));
  RECT form, field;
  GetWindowRect(dialog, &form);
  GetWindowRect(GetDlgItem(dialog, 1007), &field);
  EXPECT_GE(field.top, form.top);
  EXPECT_LE(field.bottom, form.bottom);

  // In a list box Up/Down move the selection, not the focus.
  key(VK_DOWN);
  ASSERT_TRUE(focus_on(dialog, 1006));
  key(VK_DOWN);
  key(VK_DOWN);
  key(VK_DOWN);
  ASSERT_TRUE(wait_screen([](const cehost::screen::Screen& now) { auto* c = control(now, 1006); return c && c->state == 2; }, &s));
  EXPECT_EQ(SendDlgItemMessageW(dialog, 1006, LB_GETCOUNT, 0, 0), 3);
  EXPECT_EQ(s.focus, GetDlgItem(dialog, 1006));
  EXPECT_TRUE(noted(1006, LBN_SELCHANGE));

  // The form's left soft key ends it.
  key(VK_F1);
  runner.join();
  EXPECT_EQ(result, 7);
  EXPECT_FALSE(IsWindow(dialog));
}

TEST(DialogBoxes, ControlCallsOnTheirOwnThread) {
  HWND list = CreateWindowExW(0, u"LISTBOX", u"", WS_VISIBLE | LBS_SORT, 0, 0, 100, 60, 0, 0, 0, nullptr);
  ASSERT_NE(list, 0u);
  for (const char16_t* row : {u"b", u"c", u"a"}) SendMessageW(list, LB_ADDSTRING, 0, (LPARAM)row);
  WCHAR text[8];
  EXPECT_EQ(SendMessageW(list, LB_GETTEXT, 0, (LPARAM)text), 1);
  EXPECT_EQ(std::u16string(text), u"a");
  EXPECT_EQ(SendMessageW(list, LB_SETCURSEL, 5, 0), LB_ERR);
  EXPECT_EQ(SendMessageW(list, LB_GETCURSEL, 0, 0), LB_ERR);
  EXPECT_EQ(SendMessageW(list, LB_DELETESTRING, 0, 0), 2);
  std::u16string longRow(CEHOST_MAX_WINDOW_TEXT + 1, u'x');
  EXPECT_EQ(SendMessageW(list, LB_ADDSTRING, 0, (LPARAM)longRow.c_str()), LB_ERR);
  HWND edit = CreateWindowExW(0, u"EDIT", u"start", WS_VISIBLE, 0, 0, 100, 20, 0, 0, 0, nullptr);
  EXPECT_EQ(GetWindowTextLengthW(edit), 5);
  EXPECT_FALSE(SetWindowTextW(edit, longRow.c_str()));
  EXPECT_FALSE(SendMessageW(edit, WM_SETTEXT, 0, (LPARAM)longRow.c_str()));
  EXPECT_TRUE(SendMessageW(edit, EM_SETINPUTMODE, 0, EIM_NUMBERS));
  EXPECT_EQ(SendMessageW(edit, EM_GETINPUTMODE, 0, 0), EIM_NUMBERS);
  // The input mode is where typing starts, not a filter; only ES_NUMBER takes digits alone.
  HWND digits = CreateWindowExW(0, u"EDIT", u"", WS_VISIBLE | ES_NUMBER, 0, 0, 100, 20, 0, 0, 0, nullptr);
  SetWindowTextW(edit, u"");
  for (char16_t ch : std::u16string(u"a1.")) {
    SendMessageW(edit, WM_CHAR, ch, 0);
    SendMessageW(digits, WM_CHAR, ch, 0);
  }
  EXPECT_EQ(GetWindowTextW(edit, text, 8), 3);
  EXPECT_EQ(std::u16string(text), u"a1.");
  EXPECT_EQ(GetWindowTextW(digits, text, 8), 1);
  EXPECT_EQ(std::u16string(text), u"1");
  EXPECT_TRUE(DestroyWindow(digits));
  EXPECT_TRUE(DestroyWindow(list));
  EXPECT_TRUE(DestroyWindow(edit));
}

// A form of many fields: every control gets its window, whatever slots earlier ones took.
TEST(DialogBoxes, AFormOfManyControls) {
  HWND form = CreateWindowExW(0, u"STATIC", u"form", WS_VISIBLE, 0, 27, 320, 186, 0, 0, 0, nullptr);
  ASSERT_NE(form, 0u);
  std::vector<HWND> fields;
  for (int id = 1000; id < 1100; ++id) {
    HWND field = CreateWindowExW(0, id % 2 ? u"EDIT" : u"STATIC", u"", WS_CHILD | WS_VISIBLE, 4, (id - 1000) * 20, 100,
                                 20, form, static_cast<HMENU>(id), 0, nullptr);
    ASSERT_NE(field, 0u) << id;
    EXPECT_EQ(GetDlgItem(form, id), field);
    fields.push_back(field);
  }
  EXPECT_TRUE(DestroyWindow(form));
  for (HWND field : fields) EXPECT_FALSE(IsWindow(field));
}

}  // namespace

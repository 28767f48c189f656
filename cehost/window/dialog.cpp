// Modal dialogs from templates: the dialog window (dialog units of 2 pixels, placed on the
// work area), its controls, WM_INITDIALOG, and a message loop of its own on the caller's
// thread until EndDialog, the dialog's destruction or WM_QUIT (posted again).
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>

#include "cehost/host.h"
#include "cehost/resources.h"
#include "controls.h"
#include "wnd_state.h"
#include "wnd_table.h"

namespace cehost::wnd {

namespace {

constexpr int kDialogUnit = 2;
constexpr RECT kWorkArea{0, 27, 320, 213};

struct Dialog {
  DLGPROC proc = nullptr;
  bool ended = false;
  INT_PTR result = 0;
};

std::mutex g_dlgLock;
std::map<HWND, Dialog> g_dialogs;

DLGPROC proc_of(HWND hwnd) {
  std::lock_guard<std::mutex> guard(g_dlgLock);
  auto it = g_dialogs.find(hwnd);
  return it == g_dialogs.end() ? nullptr : it->second.proc;
}

LRESULT CALLBACK dialog_proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  DLGPROC proc = proc_of(hwnd);
  if (proc && proc(hwnd, message, wParam, lParam)) return TRUE;
  if (message == WM_CLOSE) {  // as a Cancel
    SendMessageW(hwnd, WM_COMMAND, IDCANCEL, 0);
    return 0;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

void register_class() {
  static std::once_flag once;
  std::call_once(once, [] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = dialog_proc;
    wc.lpszClassName = kDialogClass;
    RegisterClassW(&wc);
  });
}

bool running(HWND hwnd, INT_PTR* result) {
  std::lock_guard<std::mutex> guard(g_dlgLock);
  auto it = g_dialogs.find(hwnd);
  if (it == g_dialogs.end()) return false;
  *result = it->second.result;
  return !it->second.ended;
}

}  // namespace

}  // namespace cehost::wnd

using namespace cehost::wnd;

extern "C" INT_PTR DialogBoxParamW(HINSTANCE, LPCWSTR name, HWND parent, DLGPROC proc, LPARAM param) {
  const cehost::res::DialogTemplate* t =
      IS_INTRESOURCE(name) ? cehost::res::find_dialog((int)(ULONG_PTR)name) : nullptr;
  if (!t || !proc) {
    SetLastError(t ? ERROR_INVALID_PARAMETER : ERROR_RESOURCE_NAME_NOT_FOUND);
    return -1;
  }
  register_class();
  HWND owner = IsWindow(parent) ? parent : 0;
  HWND hwnd = CreateWindowExW(0, kDialogClass, t->title.c_str(), WS_POPUP | t->style, kWorkArea.left + t->x * kDialogUnit,
                              kWorkArea.top + t->y * kDialogUnit, t->cx * kDialogUnit, t->cy * kDialogUnit, owner, 0,
                              0, nullptr);
  if (!hwnd) return -1;
  {
    std::lock_guard<std::mutex> guard(g_dlgLock);
    g_dialogs[hwnd].proc = proc;
  }
  for (const auto& c : t->controls) {
    HWND control = CreateWindowExW(0, c.className.c_str(), c.text.c_str(), WS_CHILD | WS_VISIBLE | c.style,
                                   c.x * kDialogUnit, c.y * kDialogUnit, c.cx * kDialogUnit, c.cy * kDialogUnit, hwnd,
                                   (HMENU)(uint32_t)c.id, 0, nullptr);
    if (!control)
      fprintf(stderr, "cehost: dialog %d: control %d of class %s not made\n", t->id, c.id,
              cehost::to_utf8(c.className).c_str());
  }
  bool ownerWasEnabled = owner && !EnableWindow(owner, FALSE);
  HWND first = first_focusable(hwnd);
  INT_PTR result = 0;
  if (running(hwnd, &result)) {
    if (proc(hwnd, WM_INITDIALOG, (WPARAM)first, param) && first && IsWindow(first)) SetFocus(first);
  }
  if (IsWindow(hwnd) && running(hwnd, &result)) {
    ShowWindow(hwnd, SW_SHOW);
    HWND focus = GetFocus();
    if (!focus || (focus != hwnd && GetParent(focus) != hwnd)) SetFocus(first ? first : hwnd);
  }
  MSG msg;
  while (IsWindow(hwnd) && running(hwnd, &result)) {
    BOOL got = GetMessageW(&msg, 0, 0, 0);
    if (got <= 0) {  // WM_QUIT ends the dialog and is posted again for the caller's loop
      if (got == 0) PostQuitMessage((int)msg.wParam);
      break;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  running(hwnd, &result);
  if (IsWindow(hwnd)) DestroyWindow(hwnd);
  {
    std::lock_guard<std::mutex> guard(g_dlgLock);
    g_dialogs.erase(hwnd);
  }
  if (ownerWasEnabled && IsWindow(owner)) EnableWindow(owner, TRUE);
  return result;
}

extern "C" BOOL EndDialog(HWND dialog, INT_PTR result) {
  {
    std::lock_guard<std::mutex> guard(g_dlgLock);
    auto it = g_dialogs.find(dialog);
    if (it == g_dialogs.end()) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    it->second.ended = true;
    it->second.result = result;
  }
  ShowWindow(dialog, SW_HIDE);
  PostMessageW(dialog, WM_NULL, 0, 0);  // wakes the dialog's loop
  return TRUE;
}

extern "C" HWND GetDlgItem(HWND dialog, int id) {
  TableLock lock;
  for (auto& e : used_entries())
    if (e.hwnd && e.parent == dialog && (e.style & WS_CHILD) && e.id == id && entry_of(e.hwnd)) return e.hwnd;
  SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return 0;
}

extern "C" int GetDlgCtrlID(HWND control) { return (int)GetWindowLongW(control, GWL_ID); }

extern "C" BOOL SetDlgItemTextW(HWND dialog, int id, LPCWSTR text) {
  HWND item = GetDlgItem(dialog, id);
  return item ? SetWindowTextW(item, text) : FALSE;
}

extern "C" UINT GetDlgItemTextW(HWND dialog, int id, LPWSTR buffer, int maxCount) {
  HWND item = GetDlgItem(dialog, id);
  if (!item) {
    if (buffer && maxCount > 0) buffer[0] = 0;
    return 0;
  }
  return (UINT)GetWindowTextW(item, buffer, maxCount);
}

extern "C" LRESULT SendDlgItemMessageW(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam) {
  HWND item = GetDlgItem(dialog, id);
  return item ? SendMessageW(item, message, wParam, lParam) : 0;
}

// Window classes and windows. A window handle is a machine-wide 32-bit handle with bit 0
// clear (bit 0 set names a window's last active pop-up); the window belongs to the thread
// that created it and is published in the device's window table while it lives.
#include <unistd.h>

#include <vector>

#include "cehost/host.h"
#include "gdi_state.h"
#include "wnd_state.h"
#include "wnd_table.h"
#include "wnd_transport.h"

namespace cehost::wnd {

std::mutex g_lock;
std::unordered_map<HWND, std::shared_ptr<Window>> g_windows;

namespace {

struct WindowClass {
  WNDCLASSW info;
  std::u16string name;
  ATOM atom;
};
std::unordered_map<std::u16string, WindowClass> g_classes;  // key: folded class name
ATOM g_nextAtom = 0xC000;

// The work area between the 27-pixel top and soft-key strips of the 320 x 240 screen.
constexpr RECT kWorkArea{0, 27, 320, 213};

std::u16string folded(LPCWSTR name) {
  std::u16string key;
  for (; name && *name; name++) {
    char16_t c = *name;
    key.push_back(c >= u'A' && c <= u'Z' ? (char16_t)(c - u'A' + u'a') : c);
  }
  return key;
}

// A kernel handle for a window, with bit 0 clear; odd values met on the way are given back.
// A process's windows fill the even slots, so the free slots below the next even one may all
// be odd: they are held while the search goes on, as many as there are.
HWND new_window_handle(Window* window) {
  std::vector<HANDLE> odd;
  HWND result = 0;
  while (!result) {
    HANDLE h = cehost::handle_new(cehost::HandleKind::Window, window);
    if (!h) break;
    if (h & 1)
      odd.push_back(h);
    else
      result = h;
  }
  for (HANDLE h : odd) cehost::handle_free(h, cehost::HandleKind::Window);
  return result;
}

bool publish(HWND hwnd, const std::u16string& className, LPCWSTR windowName, DWORD style,
             DWORD exStyle, HWND parent, HMENU menu, RECT frame) {
  TableLock lock;
  WindowEntry* e = entry_alloc(hwnd);
  if (!e) return false;
  e->thread = GetCurrentThreadId();
  e->parent = parent;
  e->style = style;
  e->exStyle = exStyle;
  e->flags = kEnabled;
  if (style & WS_VISIBLE) e->flags |= kVisible;
  if (style & WS_DISABLED) e->flags &= ~kEnabled;
  if (exStyle & WS_EX_TOPMOST) e->flags |= kTopmost;
  e->z = next_z();
  e->id = (style & WS_CHILD) ? (int32_t)menu : 0;
  e->x = frame.left;
  e->y = frame.top;
  e->cx = frame.right - frame.left;
  e->cy = frame.bottom - frame.top;
  copy_text(e->className, &e->classLen, kMaxClassChars, className.substr(0, kMaxClassChars).c_str());
  copy_text(e->text, &e->textLen, kMaxTextChars, windowName);
  return true;
}

// Destroys a window of this thread: WM_DESTROY, then its child and owned windows.
BOOL destroy_own(const std::shared_ptr<Window>& window) {
  HWND hwnd = window->hwnd;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (window->destroying) return TRUE;
    window->destroying = true;
    TableLock lock;
    if (WindowEntry* e = entry_of(hwnd)) e->flags = (e->flags | kDestroying) & ~kVisible;
  }
  window->proc(hwnd, WM_DESTROY, 0, 0);
  foreground_lost(hwnd);
  std::vector<HWND> dependents;
  {
    TableLock lock;
    int32_t me = getpid();
    for (auto& e : used_entries())
      if (e.hwnd && e.pid == me && e.parent == hwnd) dependents.push_back(e.hwnd);
  }
  for (HWND child : dependents) DestroyWindow(child);
  {
    std::lock_guard<std::mutex> guard(g_lock);
    forget_window(hwnd);
    g_windows.erase(hwnd);
  }
  unpublish_windows({hwnd});
  return TRUE;
}

}  // namespace

std::shared_ptr<Window> local_window(HWND hwnd) {
  std::lock_guard<std::mutex> guard(g_lock);
  auto it = g_windows.find(hwnd);
  return it == g_windows.end() ? nullptr : it->second;
}

void unpublish_windows(const std::vector<HWND>& windows) {
  for (HWND hwnd : windows) forget_frame(hwnd);
  {
    TableLock lock;
    for (HWND hwnd : windows)
      if (WindowEntry* e = entry_of(hwnd)) entry_free(e);
  }
  for (HWND hwnd : windows) cehost::handle_free(hwnd, cehost::HandleKind::Window);
}

}  // namespace cehost::wnd

using namespace cehost::wnd;

extern "C" ATOM RegisterClassW(const WNDCLASSW* wndClass) {
  if (!wndClass || !wndClass->lpfnWndProc || !wndClass->lpszClassName ||
      !*wndClass->lpszClassName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard<std::mutex> guard(g_lock);
  std::u16string key = folded(wndClass->lpszClassName);
  if (key.size() > kMaxClassChars) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (g_classes.count(key)) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  WindowClass entry{*wndClass, std::u16string(wndClass->lpszClassName), g_nextAtom++};
  entry.info.lpszClassName = nullptr;  // the caller's text need not outlive the call
  entry.info.lpszMenuName = nullptr;
  ATOM atom = entry.atom;
  g_classes.emplace(key, std::move(entry));
  return atom;
}

extern "C" BOOL UnregisterClassW(LPCWSTR className, HINSTANCE) {
  std::lock_guard<std::mutex> guard(g_lock);
  std::u16string key = folded(className);
  auto it = g_classes.find(key);
  if (it == g_classes.end()) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  for (auto& w : g_windows) {
    if (folded(w.second->className.c_str()) == key) {
      SetLastError(ERROR_ACCESS_DENIED);  // a window of the class still exists
      return FALSE;
    }
  }
  g_classes.erase(it);
  return TRUE;
}

extern "C" HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style,
                                int x, int y, int width, int height, HWND parent, HMENU menu,
                                HINSTANCE instance, LPVOID param) {
  size_t textLen = 0;
  while (windowName && windowName[textLen] && textLen <= kMaxTextChars) textLen++;
  if (textLen > kMaxTextChars || ((style & WS_CHILD) && !IsWindow(parent))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  register_builtin_classes();
  auto window = std::make_shared<Window>();
  {
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_classes.find(folded(className));
    if (it == g_classes.end()) {
      SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
      return 0;
    }
    window->proc = it->second.info.lpfnWndProc;
    window->className = it->second.name;
  }
  window->thread = GetCurrentThreadId();
  window->needsPaint = (style & WS_VISIBLE) != 0;
  // CW_USEDEFAULT places a top-level window on the work area; a child gets 0.
  bool child = style & WS_CHILD;
  if (x == CW_USEDEFAULT) x = child ? 0 : kWorkArea.left, y = child ? 0 : kWorkArea.top;
  if (width == CW_USEDEFAULT)
    width = child ? 0 : kWorkArea.right - kWorkArea.left,
    height = child ? 0 : kWorkArea.bottom - kWorkArea.top;
  RECT frame{x, y, x + std::max(width, 0), y + std::max(height, 0)};
  if (!current_queue()) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  transport_start();  // other processes reach the window through this process's socket
  HWND hwnd = new_window_handle(window.get());
  if (!hwnd) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  window->hwnd = hwnd;
  // Known here before it is published: once another process can find the window it may post
  // to it at once, and the receiver thread drops what it posts to a window this process does
  // not know.
  {
    std::lock_guard<std::mutex> guard(g_lock);
    g_windows[hwnd] = window;
  }
  if (!publish(hwnd, window->className, windowName, style, exStyle, parent, menu, frame)) {
    {
      std::lock_guard<std::mutex> guard(g_lock);
      forget_window(hwnd);
      g_windows.erase(hwnd);
    }
    cehost::handle_free(hwnd, cehost::HandleKind::Window);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  CREATESTRUCTW create{param, instance, menu, parent, frame.bottom - frame.top,
                       frame.right - frame.left, frame.top, frame.left, (LONG)style,
                       windowName, className, exStyle};
  if (window->proc(hwnd, WM_CREATE, 0, (LPARAM)&create) == -1) {
    DestroyWindow(hwnd);
    return 0;
  }
  if ((style & WS_VISIBLE) && !child) SetForegroundWindow(hwnd);
  return hwnd;
}

extern "C" BOOL DestroyWindow(HWND hwnd) {
  std::shared_ptr<Window> window = local_window(hwnd);
  if (window && window->thread == GetCurrentThreadId()) return destroy_own(window);
  // Another thread's window, of this process or another: its own thread destroys it.
  if (!window && !IsWindow(hwnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  SendMessageW(hwnd, kDestroyRequest, 0, 0);
  return IsWindow(hwnd) ? FALSE : TRUE;
}

extern "C" BOOL IsWindow(HWND hwnd) {
  if (local_window(hwnd)) return TRUE;
  TableLock lock;
  return entry_of(hwnd) ? TRUE : FALSE;
}

extern "C" DWORD GetWindowThreadProcessId(HWND hwnd, LPDWORD processId) {
  TableLock lock;
  WindowEntry* e = entry_of(hwnd);
  if (!e) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (processId) *processId = (DWORD)e->pid;
  return e->thread;
}

extern "C" LRESULT DefWindowProcW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_SETTEXT: {
      TableLock lock;
      WindowEntry* e = entry_of(hwnd);
      return e && copy_text(e->text, &e->textLen, kMaxTextChars, (LPCWSTR)lParam) ? TRUE : FALSE;
    }
    case WM_GETTEXT:
      return entry_text(hwnd, (LPWSTR)lParam, (int)wParam);
    case WM_GETTEXTLENGTH:
      return entry_text_length(hwnd);
    case WM_PAINT:
      ValidateRect(hwnd, nullptr);
      return 0;
    default:
      return 0;
  }
}

extern "C" LRESULT CallWindowProcW(WNDPROC proc, HWND hwnd, UINT message, WPARAM wParam,
                                   LPARAM lParam) {
  return proc ? proc(hwnd, message, wParam, lParam) : 0;
}

extern "C" HWND FindWindowW(LPCWSTR className, LPCWSTR windowName) {
  TableLock lock;
  WindowEntry* best = nullptr;
  for (auto& e : used_entries()) {
    if (!e.hwnd || (e.flags & kDestroying) || (e.style & WS_CHILD)) continue;
    if (className && !same_text_folded(e.className, e.classLen, className)) continue;
    if (windowName && !same_text_folded(e.text, e.textLen, windowName)) continue;
    if (best && best->z > e.z) continue;
    if (!owner_alive(e.pid, e.pidStart)) {
      entry_free(&e);
      continue;
    }
    best = &e;
  }
  return best ? best->hwnd : 0;
}

extern "C" int GetClassNameW(HWND hwnd, LPWSTR buffer, int maxCount) {
  TableLock lock;
  WindowEntry* e = entry_of(hwnd);
  if (!e || !buffer || maxCount <= 0) {
    SetLastError(e ? ERROR_INVALID_PARAMETER : ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  int n = std::min<int>(e->classLen, maxCount - 1);
  std::copy(e->className, e->className + n, buffer);
  buffer[n] = 0;
  return n;
}

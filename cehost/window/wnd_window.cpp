// Window classes and windows of the process. A window handle is a machine-wide 32-bit
// handle; the window belongs to the thread that created it.
#include "cehost/host.h"
#include "wnd_state.h"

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

std::u16string folded(LPCWSTR name) {
  std::u16string key;
  for (; name && *name; name++) {
    char16_t c = *name;
    key.push_back(c >= u'A' && c <= u'Z' ? (char16_t)(c - u'A' + u'a') : c);
  }
  return key;
}

std::shared_ptr<Window> find_window(HWND hwnd) {
  std::lock_guard<std::mutex> guard(g_lock);
  auto it = g_windows.find(hwnd);
  return it == g_windows.end() ? nullptr : it->second;
}

}  // namespace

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

extern "C" BOOL UnregisterClassW(LPCWSTR className, HINSTANCE instance) {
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
  if (!current_queue()) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  HWND hwnd = cehost::handle_new(cehost::HandleKind::Window, window.get());
  if (!hwnd) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  window->hwnd = hwnd;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    g_windows[hwnd] = window;
  }
  CREATESTRUCTW create{param,  instance, menu,        parent,    height,   width,
                       y,      x,        (LONG)style, windowName, className, exStyle};
  if (window->proc(hwnd, WM_CREATE, 0, (LPARAM)&create) == -1) {
    DestroyWindow(hwnd);
    return 0;
  }
  return hwnd;
}

extern "C" BOOL DestroyWindow(HWND hwnd) {
  std::shared_ptr<Window> window = find_window(hwnd);
  if (!window || window->thread != GetCurrentThreadId()) {
    SetLastError(window ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (window->destroying) return TRUE;
    window->destroying = true;
  }
  window->proc(hwnd, WM_DESTROY, 0, 0);
  {
    std::lock_guard<std::mutex> guard(g_lock);
    forget_window(hwnd);
    g_windows.erase(hwnd);
  }
  cehost::handle_free(hwnd, cehost::HandleKind::Window);
  return TRUE;
}

extern "C" BOOL IsWindow(HWND hwnd) { return find_window(hwnd) ? TRUE : FALSE; }

extern "C" DWORD GetWindowThreadProcessId(HWND hwnd, LPDWORD processId) {
  std::shared_ptr<Window> window = find_window(hwnd);
  if (!window) return 0;
  if (processId) *processId = GetCurrentProcessId();
  return window->thread;
}

extern "C" LRESULT DefWindowProcW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_CLOSE) DestroyWindow(hwnd);
  return 0;
}

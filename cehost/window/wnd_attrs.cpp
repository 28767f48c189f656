// What every process may read and change of any window: text, visibility, position, z-order,
// enabled state, invalidation. Changes to another thread's window are made in the device
// table at once; what follows (a paint) is posted, never waited for.
#include <unistd.h>

#include "cehost/host.h"
#include "wnd_state.h"
#include "wnd_table.h"
#include "wnd_transport.h"

namespace cehost::wnd {

namespace {

// Runs `change` on the live entry under the table lock; false (and the error) when none.
template <typename Change>
bool with_entry(HWND hwnd, Change change) {
  TableLock lock;
  WindowEntry* e = entry_of(hwnd);
  if (!e) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  change(*e);
  return true;
}

LONG_PTR entry_long(HWND hwnd, int index, bool set, LONG_PTR value) {
  LONG_PTR old = 0;
  bool known = true;
  bool found = with_entry(hwnd, [&](WindowEntry& e) {
    uint32_t* field = index == GWL_STYLE ? &e.style : index == GWL_EXSTYLE ? &e.exStyle : nullptr;
    if (index == GWL_ID) {
      old = e.id;
      if (set) e.id = (int32_t)value;
    } else if (field) {
      old = (LONG)*field;
      if (set) *field = (uint32_t)value;
    } else {
      known = false;
    }
  });
  if (found && !known) SetLastError(ERROR_INVALID_PARAMETER);
  return old;
}

LONG_PTR window_long(HWND hwnd, int index, bool set, LONG_PTR value) {
  if (index != GWL_WNDPROC && index != GWL_USERDATA) return entry_long(hwnd, index, set, value);
  // Procedures and user data are pointers of the owning process.
  std::shared_ptr<Window> window = local_window(hwnd);
  if (!window) {
    SetLastError(IsWindow(hwnd) ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  std::lock_guard<std::mutex> guard(g_lock);
  if (index == GWL_USERDATA) {
    LONG_PTR old = window->userData;
    if (set) window->userData = value;
    return old;
  }
  LONG_PTR old = reinterpret_cast<LONG_PTR>(window->proc);
  if (set) {
    if (!value) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    window->proc = reinterpret_cast<WNDPROC>(value);
  }
  return old;
}

}  // namespace

bool mark_for_paint(HWND hwnd) {
  std::lock_guard<std::mutex> guard(g_lock);
  auto it = g_windows.find(hwnd);
  if (it == g_windows.end()) return false;
  it->second->needsPaint = true;
  wake(queue_of(it->second->thread));
  return true;
}

void invalidate(HWND hwnd) {
  if (mark_for_paint(hwnd)) return;
  int32_t pid = 0;
  {
    TableLock lock;
    if (WindowEntry* e = entry_of(hwnd, false)) pid = e->pid;
  }
  if (!pid) return;
  transport_write(pid, wire_record(WireKind::Post, hwnd, kInvalidateRequest, 0, 0), nullptr);
}

int entry_text(HWND hwnd, LPWSTR buffer, int maxCount) {
  int n = 0;
  if (!buffer || maxCount <= 0) return 0;
  with_entry(hwnd, [&](WindowEntry& e) {
    n = std::min<int>(e.textLen, maxCount - 1);
    std::copy(e.text, e.text + n, buffer);
  });
  buffer[n] = 0;
  return n;
}

int entry_text_length(HWND hwnd) {
  int n = 0;
  with_entry(hwnd, [&](WindowEntry& e) { n = e.textLen; });
  return n;
}

void mark_children_for_paint(HWND parent) {
  std::vector<HWND> children;
  {
    TableLock lock;
    int32_t me = getpid();
    for (auto& e : used_entries())
      if (e.hwnd && e.pid == me && e.parent == parent && (e.style & WS_CHILD) && (e.flags & kVisible))
        children.push_back(e.hwnd);
  }
  for (HWND child : children) mark_for_paint(child);
}

}  // namespace cehost::wnd

using namespace cehost::wnd;

extern "C" BOOL SetWindowTextW(HWND hwnd, LPCWSTR text) {
  size_t n = 0;
  while (text && text[n] && n <= kMaxTextChars) n++;
  if (n > kMaxTextChars) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The window's procedure sees WM_SETTEXT in its own process; another process's window is
  // changed in the table, since no text pointer crosses processes.
  if (local_window(hwnd)) return SendMessageW(hwnd, WM_SETTEXT, 0, (LPARAM)(text ? text : u"")) ? TRUE : FALSE;
  bool done = false;
  if (!with_entry(hwnd, [&](WindowEntry& e) { done = copy_text(e.text, &e.textLen, kMaxTextChars, text); }))
    return FALSE;
  invalidate(hwnd);
  return done ? TRUE : FALSE;
}

extern "C" int GetWindowTextW(HWND hwnd, LPWSTR buffer, int maxCount) {
  if (!buffer || maxCount <= 0) return 0;
  // A window of this process answers through its procedure (an edit keeps its own text).
  if (local_window(hwnd)) return (int)SendMessageW(hwnd, WM_GETTEXT, (WPARAM)maxCount, (LPARAM)buffer);
  return entry_text(hwnd, buffer, maxCount);
}

extern "C" int GetWindowTextLengthW(HWND hwnd) {
  if (local_window(hwnd)) return (int)SendMessageW(hwnd, WM_GETTEXTLENGTH, 0, 0);
  return entry_text_length(hwnd);
}

extern "C" BOOL ShowWindow(HWND hwnd, int command) {
  bool wasVisible = false;
  bool show = command != SW_HIDE && command != SW_MINIMIZE;
  bool bar = false;
  if (!with_entry(hwnd, [&](WindowEntry& e) {
        wasVisible = e.flags & kVisible;
        // A soft-key bar shown becomes its owner's current bar; it never takes the foreground.
        bar = is_class(e, CEHOST_SOFTKEY_BAR_CLASS);
        if (bar && show) record_bar(&e);
        if (show) {
          e.flags |= kVisible;
          if (command != SW_SHOWNA && command != SW_SHOWNOACTIVATE) e.z = next_z();
        } else {
          e.flags &= ~kVisible;
        }
      }))
    return FALSE;
  if (show) invalidate(hwnd);
  bool activates = command == SW_SHOWNORMAL || command == SW_SHOW || command == SW_RESTORE ||
                   command == SW_MAXIMIZE;
  if (activates && !bar && !(GetWindowLongW(hwnd, GWL_STYLE) & WS_CHILD))
    SetForegroundWindow(hwnd);
  else if (!show)
    foreground_lost(hwnd);
  return wasVisible ? TRUE : FALSE;
}

extern "C" BOOL IsWindowVisible(HWND hwnd) {
  TableLock lock;
  for (int depth = 0; depth < 16; depth++) {
    WindowEntry* e = entry_of(hwnd);
    if (!e || !(e->flags & kVisible)) return FALSE;
    if (!(e->style & WS_CHILD)) return TRUE;
    hwnd = e->parent;
  }
  return FALSE;
}

extern "C" BOOL SetWindowPos(HWND hwnd, HWND insertAfter, int x, int y, int cx, int cy,
                             UINT flags) {
  bool visible = false;
  if (!with_entry(hwnd, [&](WindowEntry& e) {
        if (!(flags & SWP_NOMOVE)) e.x = x, e.y = y;
        if (!(flags & SWP_NOSIZE)) e.cx = cx < 0 ? 0 : cx, e.cy = cy < 0 ? 0 : cy;
        if (!(flags & SWP_NOZORDER)) {
          if (insertAfter == HWND_TOPMOST) e.flags |= kTopmost;
          if (insertAfter == HWND_NOTOPMOST) e.flags &= ~kTopmost;
          e.z = insertAfter == HWND_BOTTOM ? 0 : next_z();
        }
        if (flags & SWP_SHOWWINDOW) e.flags |= kVisible;
        if (flags & SWP_HIDEWINDOW) e.flags &= ~kVisible;
        visible = e.flags & kVisible;
      }))
    return FALSE;
  if (visible && !(flags & SWP_NOREDRAW)) invalidate(hwnd);
  return TRUE;
}

extern "C" BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL repaint) {
  return SetWindowPos(hwnd, 0, x, y, width, height,
                      SWP_NOZORDER | SWP_NOACTIVATE | (repaint ? 0 : SWP_NOREDRAW));
}

extern "C" BOOL GetWindowRect(HWND hwnd, LPRECT rect) {
  if (!rect) return FALSE;
  TableLock lock;
  WindowEntry* e = entry_of(hwnd);
  if (!e) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  LONG left = e->x, top = e->y;
  const WindowEntry* at = e;
  for (int depth = 0; depth < 16 && (at->style & WS_CHILD); depth++) {
    at = entry_of(at->parent);
    if (!at) break;
    left += at->x;
    top += at->y;
  }
  *rect = RECT{left, top, left + e->cx, top + e->cy};
  return TRUE;
}

extern "C" BOOL GetClientRect(HWND hwnd, LPRECT rect) {
  if (!rect) return FALSE;
  return with_entry(hwnd, [&](WindowEntry& e) { *rect = RECT{0, 0, e.cx, e.cy}; }) ? TRUE : FALSE;
}

extern "C" BOOL EnableWindow(HWND hwnd, BOOL enable) {
  bool wasDisabled = false;
  with_entry(hwnd, [&](WindowEntry& e) {
    wasDisabled = !(e.flags & kEnabled);
    if (enable)
      e.flags |= kEnabled;
    else
      e.flags &= ~kEnabled;
  });
  return wasDisabled ? TRUE : FALSE;
}

extern "C" BOOL IsWindowEnabled(HWND hwnd) {
  bool enabled = false;
  with_entry(hwnd, [&](WindowEntry& e) { enabled = e.flags & kEnabled; });
  return enabled ? TRUE : FALSE;
}

extern "C" HWND GetParent(HWND hwnd) {
  HWND parent = 0;
  with_entry(hwnd, [&](WindowEntry& e) { parent = e.parent; });
  return parent;
}

extern "C" BOOL InvalidateRect(HWND hwnd, const RECT*, BOOL) {
  if (!IsWindow(hwnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  invalidate(hwnd);
  return TRUE;
}

extern "C" BOOL ValidateRect(HWND hwnd, const RECT*) {
  std::lock_guard<std::mutex> guard(g_lock);
  auto it = g_windows.find(hwnd);
  if (it == g_windows.end()) return FALSE;
  it->second->needsPaint = false;
  return TRUE;
}

extern "C" BOOL UpdateWindow(HWND hwnd) {
  std::shared_ptr<Window> window = local_window(hwnd);
  if (!window) return IsWindow(hwnd);
  bool paint;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    paint = window->needsPaint;
  }
  if (paint) SendMessageW(hwnd, WM_PAINT, 0, 0);
  return TRUE;
}

extern "C" LONG GetWindowLongW(HWND hwnd, int index) { return (LONG)window_long(hwnd, index, false, 0); }
extern "C" LONG SetWindowLongW(HWND hwnd, int index, LONG value) {
  if (index == GWL_WNDPROC) {  // a procedure does not fit in 32 bits: SetWindowLongPtrW
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return (LONG)window_long(hwnd, index, true, value);
}
extern "C" LONG_PTR GetWindowLongPtrW(HWND hwnd, int index) { return window_long(hwnd, index, false, 0); }
extern "C" LONG_PTR SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value) {
  return window_long(hwnd, index, true, value);
}

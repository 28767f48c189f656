// State shared by the window and message-queue parts of the window core. One lock guards
// all of it; no window procedure or wait ever runs while it is held.
#pragma once
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "windows.h"

namespace cehost::wnd {

struct Window {
  HWND hwnd = 0;
  WNDPROC proc = nullptr;
  DWORD thread = 0;
  std::u16string className;
  bool destroying = false;
};

struct Timer {
  HWND hwnd;
  UINT_PTR id;
  UINT period;
  TIMERPROC proc;
  uint64_t due;  // clock milliseconds at which its next WM_TIMER becomes available
};

struct Queue;

// A message handed from one thread to the window of another, waited for by the sender.
struct SentMessage {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  LRESULT result = 0;
  bool done = false;
  std::shared_ptr<Queue> sender;
};

struct Queue {
  DWORD thread = 0;
  HANDLE wake = 0;  // auto-reset event: set whenever something arrives for this thread
  bool alive = true;
  std::deque<MSG> posted;
  std::deque<std::shared_ptr<SentMessage>> sent;
  std::vector<Timer> timers;
  bool quit = false;
  int quitCode = 0;
};

extern std::mutex g_lock;
extern std::unordered_map<HWND, std::shared_ptr<Window>> g_windows;

// The calling thread's queue, made on first use.
std::shared_ptr<Queue> current_queue();
// The queue of a thread, null when it has none (caller holds g_lock).
std::shared_ptr<Queue> queue_of(DWORD thread);
// Drops the window's timers and queued messages (caller holds g_lock).
void forget_window(HWND hwnd);
void wake(const std::shared_ptr<Queue>& queue);

}  // namespace cehost::wnd

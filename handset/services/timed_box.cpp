#include "timed_box.h"

#include <memory>
#include <string>

#include "named_events.h"

namespace zeft {

const WCHAR kShellReadyEvent[] = u"SYSTEM/ShellAPIReady";

namespace {

// The box's request, owned by its thread and freed there once the box has closed.
struct BoxRequest {
  HWND owner = 0;
  UINT style = 0;
  DWORD timeoutMs = 0;
  DWORD threadId = 0;
  std::u16string caption;
  std::u16string text;
  HANDLE stop = 0;
  std::atomic<bool>* finished = nullptr;
};

// True once the shell is ready: its API set, or its event signalled (an absent event counts
// as ready). False when `stop` is set first.
bool wait_for_shell(HANDLE stop) {
  if (IsAPIReady(kShellApiSet)) return true;
  HANDLE ready = OpenEventW(SYNCHRONIZE, FALSE, kShellReadyEvent);
  if (!ready) return WaitForSingleObject(stop, 0) != WAIT_OBJECT_0;
  const HANDLE handles[2] = {stop, ready};
  const DWORD result = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
  CloseHandle(ready);
  return result == WAIT_OBJECT_0 + 1;
}

// The time-out: ends the modal loop of the box on this thread.
void CALLBACK end_box(HWND, UINT, UINT_PTR, DWORD) { PostQuitMessage(0); }

struct FrontWatch {
  std::u16string caption;
  HANDLE stop;
};

// Keeps the box in front: every 200 ms, while its window exists and is not the foreground,
// moves it in front (not top-most, size and position kept) and gives it the focus. Ends once
// the box, seen before, is gone, or when stopped.
DWORD WINAPI watch_front(LPVOID param) {
  const FrontWatch* watch = static_cast<const FrontWatch*>(param);
  bool seen = false;
  while (WaitForSingleObject(watch->stop, kBoxFrontCheckMs) == WAIT_TIMEOUT) {
    HWND box = FindWindowW(nullptr, watch->caption.c_str());
    if (!box) {
      if (seen) break;
      continue;
    }
    seen = true;
    if (GetForegroundWindow() == box) continue;
    SetWindowPos(box, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    SetForegroundWindow(box);
    SetFocus(box);
  }
  return 0;
}

void show_box(const BoxRequest& request) {
  HWND existing = FindWindowW(nullptr, request.caption.c_str());
  if (existing) {
    SetForegroundWindow(existing);
    return;
  }
  FrontWatch watch{request.caption, request.stop};
  HANDLE watcher = 0;
  if (request.style & kBoxTopMost) watcher = CreateThread(nullptr, 0, watch_front, &watch, 0, nullptr);
  const UINT_PTR timer = request.timeoutMs ? SetTimer(0, 0, request.timeoutMs, end_box) : 0;
  if (WaitForSingleObject(request.stop, 0) == WAIT_TIMEOUT)
    MessageBoxW(request.owner, request.text.c_str(), request.caption.c_str(), request.style);
  if (timer) KillTimer(0, timer);
  MSG msg;
  while (PeekMessageW(&msg, 0, WM_QUIT, WM_QUIT, PM_REMOVE)) {
  }
  if (watcher) {
    // The watcher shares the stop event: the box is over, so it may be set now.
    SetEvent(request.stop);
    WaitForSingleObject(watcher, INFINITE);
    CloseHandle(watcher);
  }
}

}  // namespace

DWORD WINAPI TimedBoxes::box_thread(LPVOID param) {
  std::unique_ptr<BoxRequest> request(static_cast<BoxRequest*>(param));
  request->threadId = GetCurrentThreadId();
  MSG msg;
  PeekMessageW(&msg, 0, 0, 0, PM_NOREMOVE);  // makes the queue, so close_all can post the quit
  if (wait_for_shell(request->stop)) show_box(*request);
  request->finished->store(true);
  return 0;
}

bool TimedBoxes::show(HWND owner, const WCHAR* text, const WCHAR* caption, UINT style, DWORD timeoutMs) {
  if (!text || !caption || !*caption) return false;
  pulse_named_event(kUserActivityActive, true);
  reap(false);
  auto request = std::make_unique<BoxRequest>();
  request->owner = owner;
  request->style = style;
  request->timeoutMs = timeoutMs;
  request->caption = caption;
  request->text = text;
  std::lock_guard<std::mutex> guard(lock_);
  Entry& entry = entries_.emplace_back();
  entry.stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  request->stop = entry.stop;
  request->finished = &entry.finished;
  if (entry.stop)
    entry.thread = CreateThread(nullptr, 0, box_thread, request.get(), 0, &entry.threadId);
  if (!entry.thread) {
    if (entry.stop) CloseHandle(entry.stop);
    entries_.pop_back();
    return false;
  }
  request.release();  // the thread owns it now
  return true;
}

void TimedBoxes::reap(bool all) {
  std::list<Entry> done;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      auto next = std::next(it);
      if (all || it->finished.load()) done.splice(done.end(), entries_, it);
      it = next;
    }
  }
  for (Entry& entry : done) {
    if (all) {
      SetEvent(entry.stop);
      // A box already showing ends as at its time-out; one still starting sees the stop.
      PostThreadMessageW(entry.threadId, WM_QUIT, 0, 0);
    }
  }
  for (Entry& entry : done) {
    WaitForSingleObject(entry.thread, INFINITE);
    CloseHandle(entry.thread);
    CloseHandle(entry.stop);
  }
}

void TimedBoxes::close_all() { reap(true); }

size_t TimedBoxes::threads() {
  std::lock_guard<std::mutex> guard(lock_);
  return entries_.size();
}

}  // namespace zeft

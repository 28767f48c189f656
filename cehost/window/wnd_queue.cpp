// Per-thread message queues: sent messages, posted messages, WM_QUIT and window timers.
// A WM_TIMER is not queued: it is made when the owner's thread looks for a message and a
// timer is due, so at most one per timer is ever pending and KillTimer leaves none behind.
#include <algorithm>

#include "cehost/host.h"
#include "wnd_state.h"

namespace cehost::wnd {
namespace {

constexpr size_t kMaxPosted = 10000;
constexpr HWND kThreadMessagesOnly = 0xFFFFFFFFu;

std::unordered_map<DWORD, std::shared_ptr<Queue>> g_queues;

// Owns the calling thread's queue; when the thread ends, its windows go away and every
// thread still waiting on a message sent to it gets 0.
struct QueueHolder {
  std::shared_ptr<Queue> queue;
  ~QueueHolder();
};
thread_local QueueHolder t_holder;

QueueHolder::~QueueHolder() {
  if (!queue) return;
  std::vector<HWND> windows;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    queue->alive = false;
    auto it = g_queues.find(queue->thread);
    if (it != g_queues.end() && it->second == queue) g_queues.erase(it);
    for (auto& sent : queue->sent) {
      sent->done = true;
      wake(sent->sender);
      sent->sender.reset();
    }
    queue->sent.clear();
    for (auto& w : g_windows)
      if (w.second->thread == queue->thread) windows.push_back(w.first);
    for (HWND hwnd : windows) {
      forget_window(hwnd);
      g_windows.erase(hwnd);
    }
    CloseHandle(queue->wake);
    queue->wake = 0;
  }
  for (HWND hwnd : windows) cehost::handle_free(hwnd, cehost::HandleKind::Window);
}

bool matches(HWND msgHwnd, UINT message, HWND hwnd, UINT filterMin, UINT filterMax) {
  if (hwnd == kThreadMessagesOnly ? msgHwnd != 0 : (hwnd != 0 && msgHwnd != hwnd)) return false;
  if ((filterMin || filterMax) && (message < filterMin || message > filterMax)) return false;
  return true;
}

// Takes (or looks at) the next message under the filter: posted, then WM_QUIT, then a due
// timer. Otherwise *nextDue gets the clock time of the earliest timer that could match.
bool take(Queue& q, MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, bool remove,
          uint64_t* nextDue) {
  for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
    if (!matches(it->hwnd, it->message, hwnd, filterMin, filterMax)) continue;
    *msg = *it;
    if (remove) q.posted.erase(it);
    return true;
  }
  if (q.quit) {
    *msg = MSG{0, WM_QUIT, (WPARAM)q.quitCode, 0, GetTickCount(), {0, 0}};
    if (remove) q.quit = false;
    return true;
  }
  uint64_t now = cehost::clock_ms();
  Timer* due = nullptr;
  for (auto& t : q.timers) {
    if (!matches(t.hwnd, WM_TIMER, hwnd, filterMin, filterMax)) continue;
    if (t.due <= now && (!due || t.due < due->due)) due = &t;
    if (t.due < *nextDue) *nextDue = t.due;
  }
  if (!due) return false;
  *msg = MSG{due->hwnd, WM_TIMER, due->id, (LPARAM)due->proc, GetTickCount(), {0, 0}};
  if (remove) due->due = now + due->period;
  return true;
}

// Runs the messages that other threads sent to this thread's windows.
void handle_sent(const std::shared_ptr<Queue>& q) {
  for (;;) {
    std::shared_ptr<SentMessage> sent;
    std::shared_ptr<Window> window;
    {
      std::lock_guard<std::mutex> guard(g_lock);
      if (q->sent.empty()) return;
      sent = q->sent.front();
      q->sent.pop_front();
      auto it = g_windows.find(sent->hwnd);
      if (it != g_windows.end() && it->second->thread == q->thread) window = it->second;
    }
    LRESULT result = window ? window->proc(sent->hwnd, sent->message, sent->wParam, sent->lParam) : 0;
    std::lock_guard<std::mutex> guard(g_lock);
    sent->result = result;
    sent->done = true;
    wake(sent->sender);
    sent->sender.reset();
  }
}

bool timer_alive(HWND hwnd, UINT_PTR id) {
  std::lock_guard<std::mutex> guard(g_lock);
  auto w = g_windows.find(hwnd);
  if (w == g_windows.end()) return false;
  auto q = queue_of(w->second->thread);
  if (!q) return false;
  for (auto& t : q->timers)
    if (t.hwnd == hwnd && t.id == id) return true;
  return false;
}

BOOL post(const std::shared_ptr<Queue>& q, const MSG& msg) {
  if (!q || !q->alive) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  if (q->posted.size() >= kMaxPosted) {
    SetLastError(ERROR_NOT_ENOUGH_QUOTA);
    return FALSE;
  }
  q->posted.push_back(msg);
  wake(q);
  return TRUE;
}

}  // namespace

std::shared_ptr<Queue> current_queue() {
  // The thread's identity is made first, so that it outlives the holder at thread exit.
  DWORD thread = GetCurrentThreadId();
  if (t_holder.queue) return t_holder.queue;
  auto q = std::make_shared<Queue>();
  q->thread = thread;
  q->wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!q->wake) return nullptr;
  std::lock_guard<std::mutex> guard(g_lock);
  g_queues[q->thread] = q;
  t_holder.queue = q;
  return q;
}

std::shared_ptr<Queue> queue_of(DWORD thread) {
  auto it = g_queues.find(thread);
  return it == g_queues.end() ? nullptr : it->second;
}

void forget_window(HWND hwnd) {
  auto w = g_windows.find(hwnd);
  if (w == g_windows.end()) return;
  auto q = queue_of(w->second->thread);
  if (!q) return;
  for (size_t i = q->timers.size(); i-- > 0;)
    if (q->timers[i].hwnd == hwnd) q->timers.erase(q->timers.begin() + (long)i);
  for (auto it = q->posted.begin(); it != q->posted.end();)
    it = it->hwnd == hwnd ? q->posted.erase(it) : it + 1;
}

void wake(const std::shared_ptr<Queue>& queue) {
  if (queue && queue->wake) SetEvent(queue->wake);
}

}  // namespace cehost::wnd

using namespace cehost::wnd;

extern "C" BOOL PeekMessageW(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax,
                             UINT removeMsg) {
  auto q = current_queue();
  if (!msg || !q) return FALSE;
  handle_sent(q);
  uint64_t nextDue = UINT64_MAX;
  std::lock_guard<std::mutex> guard(g_lock);
  return take(*q, msg, hwnd, filterMin, filterMax, removeMsg & PM_REMOVE, &nextDue) ? TRUE : FALSE;
}

extern "C" BOOL GetMessageW(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax) {
  auto q = current_queue();
  if (!msg || !q) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  for (;;) {
    handle_sent(q);
    uint64_t nextDue = UINT64_MAX;
    {
      std::lock_guard<std::mutex> guard(g_lock);
      if (take(*q, msg, hwnd, filterMin, filterMax, true, &nextDue))
        return msg->message == WM_QUIT ? FALSE : TRUE;
    }
    DWORD waitMs = INFINITE;
    if (nextDue != UINT64_MAX) {
      uint64_t now = cehost::clock_ms();
      waitMs = nextDue <= now ? 0 : (DWORD)std::min<uint64_t>(nextDue - now, 0x7FFFFFFF);
    }
    WaitForSingleObject(q->wake, waitMs);
  }
}

extern "C" BOOL TranslateMessage(const MSG* msg) {
  if (!msg || (msg->message != WM_KEYDOWN && msg->message != WM_SYSKEYDOWN)) return FALSE;
  WPARAM vk = msg->wParam;
  WCHAR ch = 0;
  if ((vk >= '0' && vk <= '9')) ch = (WCHAR)vk;
  else if (vk >= 'A' && vk <= 'Z') ch = (WCHAR)(vk - 'A' + 'a');
  else if (vk == VK_SPACE) ch = u' ';
  else if (vk == VK_RETURN) ch = u'\r';
  else if (vk == VK_BACK) ch = u'\b';
  else if (vk == 0x77) ch = u'*';  // the handset's star key
  else if (vk == 0x78) ch = u'#';  // the handset's pound key
  if (ch) {
    UINT charMessage = msg->message == WM_KEYDOWN ? WM_CHAR : WM_SYSCHAR;
    std::lock_guard<std::mutex> guard(g_lock);
    post(t_holder.queue, MSG{msg->hwnd, charMessage, ch, msg->lParam, GetTickCount(), {0, 0}});
  }
  return TRUE;
}

extern "C" LRESULT DispatchMessageW(const MSG* msg) {
  if (!msg) return 0;
  // A WM_TIMER taken before its timer was killed is not delivered.
  if (msg->message == WM_TIMER && !timer_alive(msg->hwnd, msg->wParam)) return 0;
  if (msg->message == WM_TIMER && msg->lParam) {
    reinterpret_cast<TIMERPROC>(msg->lParam)(msg->hwnd, WM_TIMER, msg->wParam, GetTickCount());
    return 0;
  }
  std::shared_ptr<Window> window;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_windows.find(msg->hwnd);
    if (it != g_windows.end() && it->second->thread == GetCurrentThreadId()) window = it->second;
  }
  return window ? window->proc(msg->hwnd, msg->message, msg->wParam, msg->lParam) : 0;
}

extern "C" BOOL PostMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (!hwnd) return PostThreadMessageW(GetCurrentThreadId(), message, wParam, lParam);
  std::lock_guard<std::mutex> guard(g_lock);
  auto it = g_windows.find(hwnd);
  if (it == g_windows.end()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  return post(queue_of(it->second->thread), MSG{hwnd, message, wParam, lParam, GetTickCount(), {0, 0}});
}

extern "C" BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
  if (threadId == GetCurrentThreadId()) current_queue();
  std::lock_guard<std::mutex> guard(g_lock);
  return post(queue_of(threadId), MSG{0, message, wParam, lParam, GetTickCount(), {0, 0}});
}

extern "C" LRESULT SendMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  std::shared_ptr<Window> window;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_windows.find(hwnd);
    if (it != g_windows.end()) window = it->second;
  }
  if (!window) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (window->thread == GetCurrentThreadId()) return window->proc(hwnd, message, wParam, lParam);
  auto me = current_queue();
  if (!me) return 0;
  auto sent = std::make_shared<SentMessage>();
  *sent = SentMessage{hwnd, message, wParam, lParam, 0, false, me};
  {
    std::lock_guard<std::mutex> guard(g_lock);
    auto target = queue_of(window->thread);
    if (!target || !target->alive) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    target->sent.push_back(sent);
    wake(target);
  }
  // While waiting, messages sent to this thread are handled, so two threads that send to
  // each other do not deadlock.
  for (;;) {
    handle_sent(me);
    {
      std::lock_guard<std::mutex> guard(g_lock);
      if (sent->done) return sent->result;
    }
    WaitForSingleObject(me->wake, INFINITE);
  }
}

extern "C" void PostQuitMessage(int exitCode) {
  auto q = current_queue();
  if (!q) return;
  std::lock_guard<std::mutex> guard(g_lock);
  q->quit = true;
  q->quitCode = exitCode;
  wake(q);
}

extern "C" UINT_PTR SetTimer(HWND hwnd, UINT_PTR idEvent, UINT elapse, TIMERPROC timerFunc) {
  if (elapse < USER_TIMER_MINIMUM) elapse = USER_TIMER_MINIMUM;
  if (elapse > USER_TIMER_MAXIMUM) elapse = USER_TIMER_MAXIMUM;
  std::lock_guard<std::mutex> guard(g_lock);
  auto it = g_windows.find(hwnd);
  std::shared_ptr<Queue> q = it == g_windows.end() ? nullptr : queue_of(it->second->thread);
  if (!q) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  uint64_t due = cehost::clock_ms() + elapse;
  Timer* timer = nullptr;
  for (auto& t : q->timers)
    if (t.hwnd == hwnd && t.id == idEvent) timer = &t;
  if (timer)
    *timer = Timer{hwnd, idEvent, elapse, timerFunc, due};
  else
    q->timers.push_back(Timer{hwnd, idEvent, elapse, timerFunc, due});
  wake(q);
  return idEvent ? idEvent : 1;
}

extern "C" BOOL KillTimer(HWND hwnd, UINT_PTR idEvent) {
  std::lock_guard<std::mutex> guard(g_lock);
  auto it = g_windows.find(hwnd);
  std::shared_ptr<Queue> q = it == g_windows.end() ? nullptr : queue_of(it->second->thread);
  if (q) {
    for (size_t i = 0; i < q->timers.size(); i++) {
      if (q->timers[i].hwnd == hwnd && q->timers[i].id == idEvent) {
        q->timers.erase(q->timers.begin() + (long)i);
        return TRUE;
      }
    }
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

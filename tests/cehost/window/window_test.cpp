#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "cehost/host.h"
#include "hang_bound.h"
#include "test_support.h"
#include "thread_marks.h"
#include "windows.h"
#include "wnd_state.h"
#include "wnd_table.h"

namespace {

// What the test window procedure saw, shared by every test window of the process.
struct Seen {
  std::mutex lock;
  std::vector<UINT> messages;
  std::vector<DWORD> threads;
  LPVOID createParam = nullptr;
  void add(UINT m) {
    std::lock_guard<std::mutex> guard(lock);
    messages.push_back(m);
    threads.push_back(GetCurrentThreadId());
  }
  void clear() {
    std::lock_guard<std::mutex> guard(lock);
    messages.clear();
    threads.clear();
  }
  size_t count(UINT m) {
    std::lock_guard<std::mutex> guard(lock);
    size_t n = 0;
    for (UINT x : messages) n += x == m;
    return n;
  }
} g_seen;

constexpr UINT WM_ECHO = WM_USER + 1;     // returns lParam + 1
constexpr UINT WM_FORWARD = WM_USER + 2;  // sends WM_ECHO to the window in wParam
constexpr UINT WM_FAIL_CREATE = 1;        // create parameter that makes WM_CREATE fail

LRESULT CALLBACK test_proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  g_seen.add(message);
  switch (message) {
    case WM_CREATE: {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
      g_seen.createParam = create->lpCreateParams;
      return create->lpCreateParams == reinterpret_cast<LPVOID>(WM_FAIL_CREATE) ? -1 : 0;
    }
    case WM_ECHO:
      return lParam + 1;
    case WM_FORWARD:
      return SendMessageW((HWND)wParam, WM_ECHO, 0, lParam);
    default:
      return DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

std::atomic<int> g_timerProcCalls{0};
void CALLBACK timer_proc(HWND, UINT, UINT_PTR, DWORD) { g_timerProcCalls++; }

void register_class() {
  static bool done = false;
  if (done) return;
  WNDCLASSW wc{};
  wc.lpfnWndProc = test_proc;
  wc.lpszClassName = u"TestWindow";
  ASSERT_NE(RegisterClassW(&wc), 0);
  done = true;
}

HWND make_window(LPVOID param = nullptr) {
  register_class();
  return CreateWindowExW(0, u"testwindow", u"test", 0, 0, 0, 10, 10, 0, 0, 0, param);
}

// Runs a window on a thread of its own, pumping messages until WM_QUIT.
struct WindowThread {
  std::atomic<HWND> hwnd{0};
  std::atomic<DWORD> thread{0};
  std::thread runner;
  WindowThread() {
    runner = std::thread([this] {
      HWND h = make_window();
      thread = GetCurrentThreadId();
      hwnd = h;
      MSG msg;
      while (GetMessageW(&msg, 0, 0, 0) > 0) DispatchMessageW(&msg);
      DestroyWindow(h);
    });
    while (!hwnd) std::this_thread::yield();
  }
  ~WindowThread() {
    PostThreadMessageW(thread, WM_QUIT, 0, 0);
    runner.join();
  }
};

int pending_timers(HWND hwnd) {
  MSG msg;
  int n = 0;
  while (PeekMessageW(&msg, hwnd, WM_TIMER, WM_TIMER, PM_REMOVE)) n++;
  return n;
}

}  // namespace

TEST(WindowClasses, RegistrationAndCreation) {
  register_class();
  WNDCLASSW wc{};
  wc.lpfnWndProc = test_proc;
  wc.lpszClassName = u"TESTWINDOW";
  EXPECT_EQ(RegisterClassW(&wc), 0);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_CLASS_ALREADY_EXISTS);
  EXPECT_EQ(CreateWindowExW(0, u"NoSuchClass", u"", 0, 0, 0, 0, 0, 0, 0, 0, nullptr), 0u);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_CLASS_DOES_NOT_EXIST);

  g_seen.clear();
  HWND hwnd = make_window(reinterpret_cast<LPVOID>(0x1234));
  ASSERT_NE(hwnd, 0u);
  EXPECT_EQ(g_seen.createParam, reinterpret_cast<LPVOID>(0x1234));
  EXPECT_EQ(cehost::handle_kind(hwnd), cehost::HandleKind::Window);
  EXPECT_TRUE(IsWindow(hwnd));
  EXPECT_EQ(GetWindowThreadProcessId(hwnd, nullptr), GetCurrentThreadId());
  EXPECT_FALSE(UnregisterClassW(u"TestWindow", 0));  // a window of the class lives

  // DefWindowProc closes a window on WM_CLOSE; WM_DESTROY comes first.
  EXPECT_EQ(SendMessageW(hwnd, WM_CLOSE, 0, 0), 0);
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_EQ(g_seen.count(WM_DESTROY), 1u);
  EXPECT_EQ(PostMessageW(hwnd, WM_ECHO, 0, 0), FALSE);

  g_seen.clear();
  EXPECT_EQ(make_window(reinterpret_cast<LPVOID>(WM_FAIL_CREATE)), 0u);
  EXPECT_EQ(g_seen.count(WM_DESTROY), 1u);
}

// Another process may post to a window the moment it finds it in the device table; the
// receiver thread drops a message for a window its process does not know yet. So the window
// is known in its process before it is published: with the table held, the window being made
// must already be among the process's windows.
TEST(WindowCreation, KnownInItsProcessBeforeOthersCanFindIt) {
  register_class();
  HWND made = 0;
  std::thread creator;
  bool knownBeforePublished = false;
  {
    cehost::wnd::TableLock table;
    creator = std::thread([&] { made = CreateWindowExW(0, u"testwindow", u"early", 0, 0, 0, 10, 10, 0, 0, 0, nullptr); });
    // try_lock: the process lock is never waited for under the table's.
    imstest::eventually(
        [&] {
          if (cehost::wnd::g_lock.try_lock()) {
            for (auto& w : cehost::wnd::g_windows) knownBeforePublished |= w.second->thread != GetCurrentThreadId();
            cehost::wnd::g_lock.unlock();
          }
          return knownBeforePublished;
        },
        imstest::kHangMs);
  }
  creator.join();
  EXPECT_TRUE(knownBeforePublished) << "a window others can find must be known to its process";
  EXPECT_NE(made, 0u);
  EXPECT_FALSE(IsWindow(made)) << "went with its thread";
}

TEST(WindowMessages, PostedMessagesComeInOrderAndQuitComesLast) {
  HWND hwnd = make_window();
  for (int i = 0; i < 3; i++) ASSERT_TRUE(PostMessageW(hwnd, WM_ECHO, 0, i));
  ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_APP, 7, 0));
  PostQuitMessage(5);
  ASSERT_TRUE(PostMessageW(hwnd, WM_ECHO, 0, 3));
  MSG msg;
  for (int i = 0; i < 4; i++) {
    ASSERT_EQ(GetMessageW(&msg, hwnd, 0, 0), TRUE);
    EXPECT_EQ(msg.message, (UINT)WM_ECHO);
    EXPECT_EQ(msg.lParam, i);
    EXPECT_EQ(DispatchMessageW(&msg), i + 1);
  }
  ASSERT_EQ(GetMessageW(&msg, (HWND)-1, 0, 0), TRUE);  // thread messages only
  EXPECT_EQ(msg.message, (UINT)WM_APP);
  EXPECT_EQ(msg.hwnd, 0u);
  EXPECT_EQ(GetMessageW(&msg, 0, 0, 0), FALSE);
  EXPECT_EQ(msg.message, (UINT)WM_QUIT);
  EXPECT_EQ(msg.wParam, 5u);
  EXPECT_FALSE(PeekMessageW(&msg, 0, 0, 0, PM_REMOVE));
  DestroyWindow(hwnd);
}

TEST(WindowMessages, TranslateMessageMakesCharactersOfKeys) {
  HWND hwnd = make_window();
  MSG key{hwnd, WM_KEYDOWN, '7', 0, 0, {0, 0}};
  EXPECT_TRUE(TranslateMessage(&key));
  MSG msg;
  ASSERT_TRUE(PeekMessageW(&msg, hwnd, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, (UINT)WM_CHAR);
  EXPECT_EQ(msg.wParam, (WPARAM)u'7');
  MSG up{hwnd, WM_KEYUP, '7', 0, 0, {0, 0}};
  EXPECT_FALSE(TranslateMessage(&up));
  DestroyWindow(hwnd);
}

TEST(WindowMessages, SendMessageRunsOnTheOwnerThread) {
  WindowThread owner;
  g_seen.clear();
  EXPECT_EQ(SendMessageW(owner.hwnd, WM_ECHO, 0, 41), 42);
  {
    std::lock_guard<std::mutex> guard(g_seen.lock);
    ASSERT_EQ(g_seen.threads.size(), 1u);
    EXPECT_EQ(g_seen.threads[0], owner.thread.load());
  }
  // The owner sends back to a window of this thread while this thread waits for it.
  HWND mine = make_window();
  EXPECT_EQ(SendMessageW(owner.hwnd, WM_FORWARD, mine, 9), 10);
  DestroyWindow(mine);
}

TEST(WindowMessages, SendToAWindowWhoseThreadEndsReturnsZero) {
  std::atomic<HWND> hwnd{0};
  std::atomic<long> sender{static_cast<long>(gettid())};
  std::atomic<bool> sent{false};
  std::thread owner([&] {
    hwnd = make_window();
    // Ends without pumping or destroying its window, once the send waits for it.
    imstest::returned_or_waits(sender, [&] { return sent.load(); });
  });
  while (!hwnd) std::this_thread::yield();
  EXPECT_EQ(SendMessageW(hwnd, WM_ECHO, 0, 1), 0);
  sent = true;
  owner.join();
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_EQ(SendMessageW(hwnd, WM_ECHO, 0, 1), 0);
}

// A thread made by CreateThread that ends with a window still open: once a wait on the thread
// returns, its window is already gone, even while the thread's own thread-local storage is still
// being torn down (here held by a value that waits for the test's look).
std::atomic<bool> g_looked{false};
struct HeldAtExit {
  ~HeldAtExit() { imstest::eventually([] { return g_looked.load(); }, imstest::kHangMs); }
};

DWORD WINAPI window_then_end(LPVOID out) {
  *static_cast<std::atomic<HWND>*>(out) = make_window();
  // Made after the window's queue, so torn down before it at the thread's end.
  thread_local HeldAtExit held;
  (void)held;
  return 7;
}

TEST(WindowMessages, AThreadsWindowsAreGoneWhenAWaitOnItReturns) {
  std::atomic<HWND> hwnd{0};
  g_looked = false;
  HANDLE thread = CreateThread(nullptr, 0, window_then_end, &hwnd, 0, nullptr);
  ASSERT_NE(thread, HANDLE{0});
  ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
  ASSERT_NE(hwnd.load(), HWND{0});
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_EQ(SendMessageW(hwnd, WM_ECHO, 0, 1), 0);
  g_looked = true;
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 7u);
  CloseHandle(thread);
}

// Timers of a window of this thread, set and killed from another thread, on the stepped clock.
TEST(WindowTimers, SetFromAnyThreadOnePendingReplacedAndKilled) {
  cehost::clock_set_rate(1e-9);  // the clock moves only when the test steps it
  HWND hwnd = make_window();
  auto other = [](auto fn) { std::thread(fn).join(); };
  other([&] { EXPECT_EQ(SetTimer(hwnd, 128, 100, nullptr), 128u); });
  EXPECT_EQ(pending_timers(hwnd), 0);
  cehost::clock_advance(100);
  MSG msg;
  ASSERT_TRUE(PeekMessageW(&msg, hwnd, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, (UINT)WM_TIMER);
  EXPECT_EQ(msg.wParam, 128u);
  EXPECT_EQ(pending_timers(hwnd), 0);

  cehost::clock_advance(1000);  // ten periods pass unserved: still only one WM_TIMER
  EXPECT_EQ(pending_timers(hwnd), 1);

  // The same id replaces the timer and starts it again.
  other([&] { SetTimer(hwnd, 128, 500, nullptr); });
  cehost::clock_advance(499);
  EXPECT_EQ(pending_timers(hwnd), 0);
  cehost::clock_advance(1);
  EXPECT_EQ(pending_timers(hwnd), 1);

  // Due but not yet taken when killed: nothing comes.
  cehost::clock_advance(500);
  other([&] { EXPECT_TRUE(KillTimer(hwnd, 128)); });
  EXPECT_EQ(pending_timers(hwnd), 0);
  EXPECT_FALSE(KillTimer(hwnd, 128));

  // Taken, then killed before dispatch: the timer procedure does not run.
  SetTimer(hwnd, 7, 10, timer_proc);
  cehost::clock_advance(10);
  ASSERT_TRUE(PeekMessageW(&msg, hwnd, WM_TIMER, WM_TIMER, PM_REMOVE));
  other([&] { KillTimer(hwnd, 7); });
  DispatchMessageW(&msg);
  EXPECT_EQ(g_timerProcCalls, 0);
  SetTimer(hwnd, 7, 10, timer_proc);
  cehost::clock_advance(10);
  ASSERT_TRUE(PeekMessageW(&msg, hwnd, WM_TIMER, WM_TIMER, PM_REMOVE));
  DispatchMessageW(&msg);
  EXPECT_EQ(g_timerProcCalls, 1);

  // Destroying the window ends its timers.
  DestroyWindow(hwnd);
  EXPECT_FALSE(KillTimer(hwnd, 7));
  EXPECT_EQ(SetTimer(hwnd, 1, 10, nullptr), 0u);
  cehost::clock_set_rate(1);
}

TEST(WindowTimers, ExpiryWakesTheOwnerBlockedInGetMessage) {
  WindowThread owner;
  g_seen.clear();
  ASSERT_NE(SetTimer(owner.hwnd, 3, 20, nullptr), 0u);
  ASSERT_TRUE(imstest::eventually([] { return g_seen.count(WM_TIMER) != 0; }, imstest::kHangMs, 5000));
  KillTimer(owner.hwnd, 3);
  std::lock_guard<std::mutex> guard(g_seen.lock);
  for (size_t i = 0; i < g_seen.messages.size(); i++)
    if (g_seen.messages[i] == WM_TIMER) {
      EXPECT_EQ(g_seen.threads[i], owner.thread.load());
    }
}

TEST(WindowTimers, ThreadTimerReachesTheCallingThread) {
  cehost::clock_set_rate(1e-9);
  UINT_PTR first = SetTimer(0, 0, 50, nullptr);
  UINT_PTR second = SetTimer(0, 0, 50, timer_proc);
  ASSERT_NE(first, 0u);
  EXPECT_NE(first, second);
  cehost::clock_advance(50);
  MSG msg;
  ASSERT_TRUE(PeekMessageW(&msg, (HWND)-1, WM_TIMER, WM_TIMER, PM_REMOVE));
  EXPECT_EQ(msg.hwnd, 0u);
  EXPECT_TRUE(msg.wParam == first || msg.wParam == second);
  int before = g_timerProcCalls;
  EXPECT_TRUE(KillTimer(0, second));
  DispatchMessageW(&msg);  // a killed timer's message does nothing
  EXPECT_EQ(g_timerProcCalls, before);
  EXPECT_TRUE(KillTimer(0, first));
  EXPECT_FALSE(KillTimer(0, first));
  cehost::clock_advance(100);
  EXPECT_FALSE(PeekMessageW(&msg, 0, WM_TIMER, WM_TIMER, PM_REMOVE));
  cehost::clock_set_rate(1);
}

namespace {
WNDPROC g_original = nullptr;
LRESULT CALLBACK subclass_proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_ECHO) return lParam + 100;
  return CallWindowProcW(g_original, hwnd, message, wParam, lParam);
}
}  // namespace

TEST(WindowCalls, SubclassingPaintingAndDestroyFromAnotherThread) {
  HWND hwnd = make_window();
  g_original = (WNDPROC)SetWindowLongPtrW(hwnd, GWL_WNDPROC, (LONG_PTR)subclass_proc);
  EXPECT_EQ((WNDPROC)GetWindowLongPtrW(hwnd, GWL_WNDPROC), subclass_proc);
  EXPECT_EQ(SendMessageW(hwnd, WM_ECHO, 0, 1), 101);
  EXPECT_EQ(SetWindowLongW(hwnd, GWL_WNDPROC, 1), 0);  // a pointer does not fit: refused
  SetWindowLongPtrW(hwnd, GWL_WNDPROC, (LONG_PTR)g_original);
  EXPECT_EQ(SendMessageW(hwnd, WM_ECHO, 0, 1), 2);
  SetWindowLongPtrW(hwnd, GWL_USERDATA, 77);
  EXPECT_EQ(GetWindowLongPtrW(hwnd, GWL_USERDATA), 77);

  // An invalidated window gets one WM_PAINT when its queue is empty; painting validates it.
  MSG msg;
  while (PeekMessageW(&msg, hwnd, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  std::thread([&] { EXPECT_TRUE(InvalidateRect(hwnd, nullptr, TRUE)); }).join();
  ASSERT_TRUE(PostMessageW(hwnd, WM_ECHO, 0, 0));
  ASSERT_TRUE(PeekMessageW(&msg, hwnd, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, (UINT)WM_ECHO);
  ASSERT_TRUE(PeekMessageW(&msg, hwnd, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, (UINT)WM_PAINT);
  DispatchMessageW(&msg);
  EXPECT_FALSE(PeekMessageW(&msg, hwnd, 0, 0, PM_REMOVE));

  // Another thread's DestroyWindow is carried out by the owner while it waits in a send.
  WindowThread owner;
  g_seen.clear();
  EXPECT_TRUE(DestroyWindow(owner.hwnd));
  EXPECT_FALSE(IsWindow(owner.hwnd));
  {
    std::lock_guard<std::mutex> guard(g_seen.lock);
    ASSERT_EQ(g_seen.messages.size(), 1u);
    EXPECT_EQ(g_seen.messages[0], (UINT)WM_DESTROY);
    EXPECT_EQ(g_seen.threads[0], owner.thread.load());
  }
  // A local send with a time-out: the owner is busy in a nested wait, nothing comes back.
  DWORD_PTR result = 5;
  EXPECT_EQ(SendMessageTimeoutW(hwnd, WM_ECHO, 0, 1, SMTO_NORMAL, 10, &result), 1);
  EXPECT_EQ(result, 2u);
  DestroyWindow(hwnd);
}

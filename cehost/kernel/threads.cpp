// Threads: a thread's identifier is also its handle, so the stack's threads can close their
// own identifier when they end and anyone can wait on it.
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "kernel_internal.h"
#include "windows.h"

using namespace cehost;
using namespace cehost::detail;

namespace {

// A thread's stack, as on the handset, is sized to the thread's need rather than to the
// host's 8 MiB default: what the creator asks for (at least kMinStack), or kDefaultStack,
// several times the deepest stack the system's threads use. Sanitizers need more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kStackScale = 4;
#else
constexpr size_t kStackScale = 1;
#endif
constexpr size_t kMinStack = 64 * 1024 * kStackScale;
constexpr size_t kDefaultStack = 256 * 1024 * kStackScale;

size_t stack_size(DWORD asked) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t size = asked == 0 ? kDefaultStack : std::max<size_t>(asked * kStackScale, kMinStack);
  return (size + page - 1) / page * page;
}

// The kernel's 256 levels (0 highest); the eight levels of SetThreadPriority are its last eight.
constexpr int32_t kEightLevelBase = 248;

// A thread created suspended waits at its start until its suspend count comes back to 0.
// The gates are this process's own: a thread is resumed by the process that made it.
struct SuspendGate {
  std::mutex mu;
  std::condition_variable cv;
  DWORD count = 1;
};
std::mutex g_gatesMu;
// Never destroyed: a parked thread may still look its gate up while the process ends.
auto* g_gates = new std::unordered_map<HANDLE, std::shared_ptr<SuspendGate>>();

struct ThreadStart {
  LPTHREAD_START_ROUTINE start;
  LPVOID param;
  HANDLE handle;
  std::shared_ptr<SuspendGate> gate;
};

// The identity of the calling thread; threads not made by CreateThread get one on first use
// and give it back when they end.
struct ThreadIdentity {
  HANDLE handle = 0;
  bool adopted = false;
  ~ThreadIdentity() {
    if (adopted && handle) finish(handle, 0);
  }
  static void finish(HANDLE handle, DWORD exitCode) {
    ObjectSlot* obj = nullptr;
    {
      SharedLock lock;
      HandleSlot* slot = slot_of(handle);
      if (slot) {
        obj = object_at(slot->object);
        if (obj) {
          obj->ended = 1;
          obj->exitCode = exitCode;
          if (!object_changed(obj)) obj = nullptr;
        }
        if (t_mutexesHeld > 0) wake_abandoned_mutexes(handle);
        slot_release(slot);  // the running thread's own reference
      }
    }
    if (obj) wake_object(obj);
  }
};
thread_local ThreadIdentity t_identity;

HANDLE new_thread_handle(uint32_t refs) {
  SharedLock lock;
  int32_t index = object_alloc(HandleKind::Thread);
  if (index < 0) return 0;
  ObjectSlot* obj = object_at(index);
  obj->priority = kEightLevelBase + THREAD_PRIORITY_NORMAL;
  HANDLE h = slot_alloc(HandleKind::Thread, index, refs);
  if (!h) {
    object_clear(obj);
    return 0;
  }
  obj->owner = h;
  return h;
}

// The threads CreateThread made that have not ended, by handle, so that a creator can name
// one: the running thread itself (set as it starts, while the entry lasts it has not ended)
// and a name given before it started.
struct NamedThread {
  pthread_t thread{};
  bool started = false;
  char pending[16] = {};
};
std::mutex g_namesMu;
// Never destroyed: a detached thread may end while the process exits.
auto* g_names = new std::unordered_map<HANDLE, NamedThread>();

void name_of(pthread_t thread, const char* name) {
  char cut[16];
  snprintf(cut, sizeof cut, "%.15s", name ? name : "");
  pthread_setname_np(thread, cut);
}

// What at_thread_end registered: one layer's teardown each.
constexpr int kThreadEndWork = 4;
std::atomic<void (*)()> g_endWork[kThreadEndWork];

void* thread_main(void* raw) {
  ThreadStart start = *static_cast<ThreadStart*>(raw);
  delete static_cast<ThreadStart*>(raw);
  t_identity.handle = start.handle;
  {
    std::lock_guard<std::mutex> lock(g_namesMu);
    NamedThread& named = (*g_names)[start.handle];
    named.thread = pthread_self();
    named.started = true;
    if (named.pending[0]) name_of(named.thread, named.pending);
  }
  if (start.gate) {
    {
      std::unique_lock<std::mutex> lock(start.gate->mu);
      start.gate->cv.wait(lock, [&] { return start.gate->count == 0; });
    }
    std::lock_guard<std::mutex> lock(g_gatesMu);
    g_gates->erase(start.handle);
  }
  DWORD code = start.start(start.param);
  for (auto& work : g_endWork)
    if (auto fn = work.load()) fn();
  {
    std::lock_guard<std::mutex> lock(g_namesMu);
    g_names->erase(start.handle);
  }
  t_identity.handle = 0;
  ThreadIdentity::finish(start.handle, code);
  return nullptr;
}

ObjectSlot* thread_object(HANDLE thread) {
  HandleSlot* slot = slot_of(thread);
  if (!slot || slot->kind != static_cast<uint8_t>(HandleKind::Thread)) return nullptr;
  return object_at(slot->object);
}

}  // namespace

bool cehost::at_thread_end(void (*work)()) {
  for (auto& place : g_endWork) {
    void (*expected)() = nullptr;
    if (place.compare_exchange_strong(expected, work) || expected == work) return true;
  }
  return false;
}

void cehost::name_thread(const char* name) { name_of(pthread_self(), name); }

bool cehost::name_thread(HANDLE thread, const char* name) {
  std::lock_guard<std::mutex> lock(g_namesMu);
  auto it = g_names->find(thread);
  if (it == g_names->end()) return false;
  if (it->second.started) {
    name_of(it->second.thread, name);  // the entry lasts while the thread runs
  } else if (name) {
    snprintf(it->second.pending, sizeof it->second.pending, "%.15s", name);
  }
  return true;
}

namespace cehost::detail {
uint32_t current_thread_id() {
  if (!t_identity.handle) {
    t_identity.handle = new_thread_handle(1);
    t_identity.adopted = true;
  }
  return t_identity.handle;
}
}  // namespace cehost::detail

extern "C" {

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, DWORD stackSize, LPTHREAD_START_ROUTINE start, LPVOID param,
                    DWORD flags, LPDWORD threadId) {
  if (!start) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Two references: the handle returned here and the running thread itself.
  HANDLE h = new_thread_handle(2);
  if (!h) {
    SetLastError(ERROR_OUTOFMEMORY);
    return 0;
  }
  {
    std::lock_guard<std::mutex> lock(g_namesMu);
    (*g_names)[h] = NamedThread{};
  }
  auto* info = new ThreadStart{start, param, h, nullptr};
  if (flags & CREATE_SUSPENDED) {
    info->gate = std::make_shared<SuspendGate>();
    std::lock_guard<std::mutex> lock(g_gatesMu);
    (*g_gates)[h] = info->gate;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, stack_size(stackSize));
  pthread_t tid;
  int rc = pthread_create(&tid, &attr, thread_main, info);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    {
      std::lock_guard<std::mutex> lock(g_namesMu);
      g_names->erase(h);
    }
    if (info->gate) {
      std::lock_guard<std::mutex> lock(g_gatesMu);
      g_gates->erase(h);
    }
    delete info;
    SharedLock lock;
    if (HandleSlot* slot = slot_of(h)) {
      slot->refs = 1;
      slot_release(slot);
    }
    SetLastError(ERROR_OUTOFMEMORY);
    return 0;
  }
  if (threadId) *threadId = h;
  return h;
}

DWORD ResumeThread(HANDLE thread) {
  std::shared_ptr<SuspendGate> gate;
  {
    std::lock_guard<std::mutex> lock(g_gatesMu);
    auto it = g_gates->find(thread);
    if (it != g_gates->end()) gate = it->second;
  }
  if (!gate) {
    SharedLock lock;
    if (!thread_object(thread)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return 0xFFFFFFFFu;
    }
    return 0;  // running already
  }
  std::lock_guard<std::mutex> lock(gate->mu);
  DWORD previous = gate->count;
  if (gate->count > 0 && --gate->count == 0) gate->cv.notify_all();
  return previous;
}

DWORD GetCurrentThreadId(void) { return current_thread_id(); }

DWORD GetCurrentProcessId(void) { return static_cast<DWORD>(current_pid()); }

HANDLE GetCurrentThread(void) { return current_thread_id(); }

// A thread above the eight levels reads as the highest of them.
int GetThreadPriority(HANDLE thread) {
  SharedLock lock;
  ObjectSlot* obj = thread_object(thread);
  if (!obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return THREAD_PRIORITY_ERROR_RETURN;
  }
  return obj->priority >= kEightLevelBase ? obj->priority - kEightLevelBase : THREAD_PRIORITY_TIME_CRITICAL;
}

BOOL SetThreadPriority(HANDLE thread, int priority) {
  if (priority < THREAD_PRIORITY_TIME_CRITICAL || priority > THREAD_PRIORITY_IDLE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return CeSetThreadPriority(thread, kEightLevelBase + priority);
}

int CeGetThreadPriority(HANDLE thread) {
  SharedLock lock;
  ObjectSlot* obj = thread_object(thread);
  if (!obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return THREAD_PRIORITY_ERROR_RETURN;
  }
  return obj->priority;
}

BOOL CeSetThreadPriority(HANDLE thread, int priority) {
  if (priority < 0 || priority > 255) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  SharedLock lock;
  ObjectSlot* obj = thread_object(thread);
  if (!obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  obj->priority = priority;
  return TRUE;
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
  SharedLock lock;
  ObjectSlot* obj = thread_object(thread);
  if (!obj || !exitCode) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *exitCode = obj->ended ? obj->exitCode : STILL_ACTIVE;
  return TRUE;
}

}  // extern "C"

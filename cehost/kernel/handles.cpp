#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <malloc.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#if defined(__SANITIZE_ADDRESS__)
extern "C" void __sanitizer_purge_allocator();
#endif

#include "cehost/device.h"
#include "cehost/handle_list.h"
#include "kernel_internal.h"
#include "windows.h"

namespace cehost::detail {

namespace {
constexpr uint32_t kMagic = 0x43454B31;  // "CEK1"
constexpr uint32_t kVersion = 5;

Shared* g_shared = nullptr;
std::once_flag g_once;
// The state once attach() has finished: every clock read and register access asks for it, so
// the look after the attach is one load, not a call_once.
std::atomic<Shared*> g_attached{nullptr};

// The objects behind this process's handles, by slot index. An entry is written under
// SharedLock as its slot is taken and as it is freed, so it holds exactly while the slot is live
// and this process's; a lookup reads it without a lock, the handle's value (index and
// generation) read before and after telling that what it read belongs to that handle. The pid
// refuses a parent's entries in a forked child.
struct LocalEntry {
  std::atomic<uint32_t> value;  // 0: free
  std::atomic<int32_t> pid;
  std::atomic<void*> object;
  std::atomic<uint8_t> kind;
};
LocalEntry g_local[kMaxHandles];

LocalEntry* local_entry(HANDLE value) {
  if (value == 0 || value >= 0x80000000u) return nullptr;
  return &g_local[value & (kMaxHandles - 1)];
}

// The kernel state cannot be had: the process stops with the reason, not with a signal.
[[noreturn]] void fail_attach(const char* what, const char* step, int error) {
  fprintf(stderr, "cehost: cannot %s %s: %s\n", step, what, strerror(error));
  fflush(stderr);
  _exit(2);
}

void attach() {
  map_device_file(device_dir("run") + "/kernel.shm", sizeof(Shared), "kernel state", [](void* p, bool fresh) {
        auto* s = static_cast<Shared*>(p);
        const bool made = fresh || s->magic != kMagic || s->version != kVersion;
        if (made) {
          // A file made afresh reads as zeros without a page of it being written, so only the
          // pages the device uses become resident; a state of another layout is cleared.
          if (!fresh) memset(static_cast<void*>(s), 0, sizeof(Shared));
          init_robust_lock(&s->lock);
          s->generation = 1;
          s->version = kVersion;
          s->magic = kMagic;
        }
        g_shared = s;  // the sweep's helpers reach the state through it
        lock_robust(&s->lock);
        clock_attach(*s, made);
        sweep_dead_processes(*s);
        pthread_mutex_unlock(&s->lock);
      });
}
}  // namespace

void init_robust_lock(pthread_mutex_t* m) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(m, &attr);
  pthread_mutexattr_destroy(&attr);
}

void lock_robust(pthread_mutex_t* m) {
  if (pthread_mutex_lock(m) == EOWNERDEAD) pthread_mutex_consistent(m);
}

void* map_device_file(const std::string& path, size_t bytes, const char* what,
                      const std::function<void(void*, bool)>& prepare) {
  // Never through a link: another user could point it at a file of ours.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) fail_attach(what, "open", errno);
  flock(fd, LOCK_EX);
  struct stat st;
  fstat(fd, &st);
  const bool fresh = static_cast<size_t>(st.st_size) != bytes;
  if (fresh && ftruncate(fd, 0) != 0) fail_attach(what, "size", errno);
  // The space is reserved, so a full file system is reported here and not by a fault on a
  // first write into the mapping.
  if (int error = posix_fallocate(fd, 0, static_cast<off_t>(bytes))) fail_attach(what, "reserve", error);
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) fail_attach(what, "map", errno);
  prepare(p, fresh);
  flock(fd, LOCK_UN);
  close(fd);
  return p;
}

// A killed process that its parent has not reaped yet holds nothing any more: its handles are
// taken back like those of a process that is gone.
bool process_alive(int32_t pid) { return device::process_alive(pid); }

void sweep_dead_processes(Shared& s) {
  int32_t me = current_pid();
  // Each process is looked at once (a look reads its /proc entry), not once per handle.
  std::unordered_map<int32_t, bool> alive;
  for (uint32_t i = 0; i < s.handlesUsed && i < kMaxHandles; ++i) {
    HandleSlot& slot = s.handles[i];
    if (slot.value == 0 || slot.pid == me) continue;
    auto [seen, fresh] = alive.try_emplace(slot.pid, false);
    if (fresh) seen->second = process_alive(slot.pid);
    if (seen->second) continue;
    slot.refs = 1;
    slot_release(&slot);
  }
}

Shared& shared() {
  if (Shared* s = g_attached.load(std::memory_order_acquire)) return *s;
  std::call_once(g_once, attach);
  g_attached.store(g_shared, std::memory_order_release);
  return *g_shared;
}

SharedLock::SharedLock() { lock_robust(&shared().lock); }
SharedLock::~SharedLock() { pthread_mutex_unlock(&g_shared->lock); }

// The helpers below run under SharedLock (or during attach), so the state is mapped already;
// they must not call shared(), which would re-enter the one-time attach.
HandleSlot* slot_of(HANDLE value) {
  if (value == 0 || value >= 0x80000000u) return nullptr;
  HandleSlot& slot = g_shared->handles[value & (kMaxHandles - 1)];
  return slot.value == value ? &slot : nullptr;
}

HANDLE slot_alloc(HandleKind kind, int32_t object, uint32_t refs) {
  Shared& s = *g_shared;
  for (int pass = 0; pass < 2; ++pass) {
    // Start after slot 0 so that no value has index 0 and generation 0.
    for (uint32_t i = 1; i < kMaxHandles; ++i) {
      HandleSlot& slot = s.handles[i];
      if (slot.value != 0) continue;
      uint32_t gen = s.generation;
      s.generation = gen >= kMaxGeneration ? 1 : gen + 1;
      slot.value = (gen << kIndexBits) | i;
      if (s.handlesUsed <= i) s.handlesUsed = i + 1;
      slot.kind = static_cast<uint8_t>(kind);
      slot.pid = current_pid();
      slot.object = object;
      slot.refs = refs;
      return slot.value;
    }
    sweep_dead_processes(s);
  }
  return 0;
}

void slot_release(HandleSlot* slot) {
  if (slot->refs > 1) {
    --slot->refs;
    return;
  }
  if (slot->object >= 0) {
    ObjectSlot& obj = g_shared->objects[slot->object];
    if (obj.refs > 0 && --obj.refs == 0) object_clear(&obj);
  }
  memset(slot, 0, sizeof *slot);
}

int32_t object_alloc(HandleKind kind) {
  Shared& s = *g_shared;
  for (uint32_t i = 0; i < kMaxObjects; ++i) {
    if (s.objects[i].kind != 0) continue;
    object_clear(&s.objects[i]);
    if (s.objectsUsed <= i) s.objectsUsed = i + 1;
    s.objects[i].kind = static_cast<uint8_t>(kind);
    s.objects[i].refs = 1;
    return static_cast<int32_t>(i);
  }
  return -1;
}

ObjectSlot* object_at(int32_t index) {
  if (index < 0 || static_cast<uint32_t>(index) >= kMaxObjects) return nullptr;
  return &g_shared->objects[index];
}

void object_clear(ObjectSlot* obj) {
  const uint32_t wake = __atomic_load_n(&obj->wake, __ATOMIC_RELAXED);
  memset(obj, 0, sizeof *obj);
  __atomic_store_n(&obj->wake, wake + 1, __ATOMIC_RELEASE);
}

bool object_changed(ObjectSlot* obj) {
  __atomic_fetch_add(&obj->wake, 1, __ATOMIC_ACQ_REL);
  return obj->waiters > 0;
}

namespace {
void futex_wake(uint32_t* word) {
  syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}
// kForever sleeps until the word moves.
void futex_wait_us(uint32_t* word, uint32_t observed, uint64_t realUs) {
  timespec ts{static_cast<time_t>(realUs / 1000000), static_cast<long>((realUs % 1000000) * 1000)};
  syscall(SYS_futex, word, FUTEX_WAIT, observed, realUs == kForever ? nullptr : &ts, nullptr, 0);
}
uint64_t us_of(uint64_t realMs) { return realMs == kForever ? kForever : realMs * 1000u; }
void futex_wait(uint32_t* word, uint32_t observed, uint64_t realMs) { futex_wait_us(word, observed, us_of(realMs)); }
}  // namespace

void wake_object(ObjectSlot* obj) { futex_wake(&obj->wake); }

void wake_word(uint32_t* word) { futex_wake(word); }

void wake_all() {
  Shared& s = shared();
  s.seq.fetch_add(1, std::memory_order_acq_rel);
  futex_wake(reinterpret_cast<uint32_t*>(&s.seq));
}

void move_word(uint32_t* word) {
  __atomic_fetch_add(word, 1, __ATOMIC_ACQ_REL);
  futex_wake(word);
}

void wait_change(uint32_t observed, uint64_t realMs) { wait_change_us(observed, us_of(realMs)); }

void wait_change_us(uint32_t observed, uint64_t realUs) {
  futex_wait_us(reinterpret_cast<uint32_t*>(&shared().seq), observed, realUs);
}

void wait_words(const uint32_t* const* words, const uint32_t* observed, uint32_t count,
                uint32_t observedSeq, uint64_t realMs) {
  wait_words_us(words, observed, count, observedSeq, us_of(realMs));
}

namespace {
timespec monotonic_after(uint64_t realUs) {
  timespec at;
  clock_gettime(CLOCK_MONOTONIC, &at);
  at.tv_sec += static_cast<time_t>(realUs / 1000000);
  at.tv_nsec += static_cast<long>((realUs % 1000000) * 1000);
  if (at.tv_nsec >= 1000000000) {
    at.tv_sec += 1;
    at.tv_nsec -= 1000000000;
  }
  return at;
}

// Start-up leaves free memory inside the heap that free() cannot give back while blocks above
// it stay in use. The first time the process's first thread sleeps a whole second in a wait
// with nothing happening, its start-up is over: the allocator's free pages go back to the
// system then, once per process.
constexpr uint64_t kQuietUs = 1000000;
std::atomic<bool> g_heapGivenBack{false};

bool heap_return_due(uint64_t realUs) {
  return realUs >= kQuietUs && !g_heapGivenBack.load(std::memory_order_relaxed) && gettid() == getpid();
}

void give_back_heap() {
  if (g_heapGivenBack.exchange(true)) return;
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_purge_allocator();  // the sanitizer's allocator stands in for malloc's
#else
  malloc_trim(0);
#endif
}
}  // namespace

void wait_words_us(const uint32_t* const* words, const uint32_t* observed, uint32_t count,
                   uint32_t observedSeq, uint64_t realUs) {
  static_assert(MAXIMUM_WAIT_OBJECTS + 1 <= FUTEX_WAITV_MAX, "one waiter per object and the clock");
  futex_waitv waiters[MAXIMUM_WAIT_OBJECTS + 1] = {};
  if (count > MAXIMUM_WAIT_OBJECTS) count = MAXIMUM_WAIT_OBJECTS;
  for (uint32_t i = 0; i < count; ++i)
    waiters[i] = {observed[i], reinterpret_cast<uintptr_t>(words[i]), FUTEX_32, 0};
  waiters[count] = {observedSeq, reinterpret_cast<uintptr_t>(&shared().seq), FUTEX_32, 0};
  const timespec deadline = monotonic_after(realUs);
  const auto sleep_until = [&](const timespec* until) {
    return syscall(SYS_futex_waitv, waiters, count + 1, 0, until, CLOCK_MONOTONIC) == 0 || errno != ENOSYS;
  };
  if (heap_return_due(realUs)) {
    // The quiet second first; a change in it ends the wait as usual.
    const timespec quiet = monotonic_after(kQuietUs);
    if (syscall(SYS_futex_waitv, waiters, count + 1, 0, &quiet, CLOCK_MONOTONIC) == 0) return;
    if (errno == ETIMEDOUT) give_back_heap();
    else if (errno != ENOSYS) return;
  }
  if (sleep_until(realUs == kForever ? nullptr : &deadline)) return;
  // A kernel without vectored waits (before 5.16): sleep on the first word, briefly.
  futex_wait_us(const_cast<uint32_t*>(words[0]), observed[0], realUs < 2000 ? realUs : 2000);
}

namespace {
std::atomic<int32_t> g_pid{0};
void refresh_pid() { g_pid.store(getpid(), std::memory_order_relaxed); }
}  // namespace

int32_t current_pid() {
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, refresh_pid);
    refresh_pid();
    return true;
  }();
  (void)registered;
  return g_pid.load(std::memory_order_relaxed);
}

void local_set(HANDLE value, HandleKind kind, void* object) {
  LocalEntry* entry = local_entry(value);
  if (!entry) return;
  // Release stores: a reader that sees any of them after an older value sees the value move.
  entry->object.store(object, std::memory_order_release);
  entry->kind.store(static_cast<uint8_t>(kind), std::memory_order_release);
  entry->pid.store(current_pid(), std::memory_order_release);
  entry->value.store(value, std::memory_order_release);
}
void* local_get(HANDLE value, HandleKind kind) {
  LocalEntry* entry = local_entry(value);
  if (!entry || entry->value.load(std::memory_order_acquire) != value) return nullptr;
  // Acquire loads: had the entry been freed or taken again meanwhile, the value read last shows it.
  void* object = entry->object.load(std::memory_order_acquire);
  const bool mine = entry->kind.load(std::memory_order_acquire) == static_cast<uint8_t>(kind) &&
                    entry->pid.load(std::memory_order_acquire) == current_pid();
  return mine && entry->value.load(std::memory_order_acquire) == value ? object : nullptr;
}
void* local_take(HANDLE value) {
  LocalEntry* entry = local_entry(value);
  if (!entry || entry->value.load(std::memory_order_relaxed) != value) return nullptr;
  entry->value.store(0, std::memory_order_relaxed);
  return entry->object.exchange(nullptr, std::memory_order_acq_rel);
}

}  // namespace cehost::detail

namespace cehost {
using namespace detail;

HANDLE handle_new(HandleKind kind, void* object) {
  HANDLE value;
  SharedLock lock;
  value = slot_alloc(kind, -1, 1);
  if (value) local_set(value, kind, object);
  return value;
}

void* handle_object(HANDLE handle, HandleKind kind) { return local_get(handle, kind); }

uint32_t notice_value(Notice which) {
  return __atomic_load_n(&shared().notices[static_cast<uint32_t>(which)], __ATOMIC_ACQUIRE);
}

void notice_post(Notice which) {
  uint32_t* word = &shared().notices[static_cast<uint32_t>(which)];
  __atomic_fetch_add(word, 1, __ATOMIC_ACQ_REL);
  futex_wake(word);
}

void notice_wait(Notice which, uint32_t seen, uint32_t realMs) {
  futex_wait(&shared().notices[static_cast<uint32_t>(which)], seen,
             realMs == kNoticeForever ? kForever : realMs);
}

uint32_t handles_held() {
  SharedLock lock;
  const int32_t me = current_pid();
  uint32_t held = 0;
  for (const HandleSlot& slot : g_shared->handles)
    if (slot.value != 0 && slot.pid == me) ++held;
  return held;
}

HandleKind handle_kind(HANDLE handle) {
  SharedLock lock;
  HandleSlot* slot = slot_of(handle);
  return slot ? static_cast<HandleKind>(slot->kind) : HandleKind::None;
}

std::vector<HANDLE> handles_of(uint32_t pid, HandleKind kind) {
  std::vector<HANDLE> found;
  SharedLock lock;
  for (const HandleSlot& slot : g_shared->handles)
    if (slot.value != 0 && slot.pid == static_cast<int32_t>(pid) && slot.kind == static_cast<uint8_t>(kind))
      found.push_back(slot.value);
  return found;
}

uint32_t handle_owner_pid(HANDLE handle) {
  SharedLock lock;
  HandleSlot* slot = slot_of(handle);
  return slot ? static_cast<uint32_t>(slot->pid) : 0;
}

bool handle_free(HANDLE handle, HandleKind kind) {
  {
    SharedLock lock;
    HandleSlot* slot = slot_of(handle);
    if (!slot || slot->kind != static_cast<uint8_t>(kind) || slot->pid != current_pid()) return false;
    slot->refs = 1;
    slot_release(slot);
    local_take(handle);
  }
  return true;
}

}  // namespace cehost

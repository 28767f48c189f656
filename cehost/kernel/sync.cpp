// Events, mutexes, closing handles and waiting, over the machine-wide object table.
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "kernel_internal.h"
#include "windows.h"

using namespace cehost;
using namespace cehost::detail;

namespace cehost::detail {
thread_local uint32_t t_mutexesHeld = 0;
}

namespace {

// A mutex held by a thread of another process is looked at this often while waited for: that
// process may be killed without releasing it, and nothing would wake the waiters then.
constexpr uint64_t kForeignOwnerCheckMs = 100;

// Finds a named object of any kind (one name space for events and mutexes).
int32_t find_named(const std::string& name) {
  Shared& s = shared();
  for (uint32_t i = 0; i < s.objectsUsed && i < kMaxObjects; ++i)
    if (s.objects[i].kind != 0 && strncmp(s.objects[i].name, name.c_str(), kNameBytes) == 0)
      return static_cast<int32_t>(i);
  return -1;
}

// Creates or opens a named/unnamed object of `kind`; `init` fills a new one.
template <typename Init>
HANDLE create_object(HandleKind kind, LPCWSTR name, Init init) {
  std::string utf8 = name ? to_utf8(name) : std::string();
  if (utf8.size() >= kNameBytes) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  HANDLE handle = 0;
  DWORD err = ERROR_SUCCESS;
  {
    SharedLock lock;
    int32_t index = utf8.empty() ? -1 : find_named(utf8);
    if (index >= 0) {
      ObjectSlot* obj = object_at(index);
      if (obj->kind != static_cast<uint8_t>(kind)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
      }
      handle = slot_alloc(kind, index, 1);
      if (handle) {
        ++obj->refs;
        err = ERROR_ALREADY_EXISTS;
      }
    } else {
      index = object_alloc(kind);
      if (index < 0) {
        SetLastError(ERROR_OUTOFMEMORY);
        return 0;
      }
      ObjectSlot* obj = object_at(index);
      memcpy(obj->name, utf8.c_str(), utf8.size() + 1);
      init(*obj);
      handle = slot_alloc(kind, index, 1);
      if (!handle) object_clear(obj);
    }
  }
  SetLastError(handle ? err : ERROR_OUTOFMEMORY);
  return handle;
}

// The object of a live handle of this process and kind (under the lock).
ObjectSlot* own_object(HANDLE handle, HandleKind kind) {
  HandleSlot* slot = slot_of(handle);
  if (!slot || slot->pid != current_pid() || slot->kind != static_cast<uint8_t>(kind)) return nullptr;
  return object_at(slot->object);
}

template <typename Change>
BOOL change_event(HANDLE event, Change change) {
  ObjectSlot* obj;
  bool waited;
  {
    SharedLock lock;
    obj = own_object(event, HandleKind::Event);
    if (!obj) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    change(*obj);
    waited = object_changed(obj);
  }
  // The slot stays mapped: if it was freed meanwhile, this is only a spurious wake-up.
  if (waited) wake_object(obj);
  return TRUE;
}

struct Waited {
  ObjectSlot* obj;
  uint32_t pulseSeen;
};

// Whether the thread that owns a mutex has ended, or its process has (under the lock).
bool owner_gone(uint32_t owner) {
  HandleSlot* thread = slot_of(owner);
  if (!thread || thread->kind != static_cast<uint8_t>(HandleKind::Thread)) return true;
  ObjectSlot* obj = object_at(thread->object);
  return !obj || obj->ended || !process_alive(thread->pid);
}

// Whether the object would satisfy a wait of `me` now (under the lock).
bool ready(const Waited& w, uint32_t me) {
  ObjectSlot& o = *w.obj;
  switch (static_cast<HandleKind>(o.kind)) {
    case HandleKind::Event:
      if (o.signalled) return true;
      if (o.pulseGen != w.pulseSeen) return o.manual || o.pulseTokens > 0;
      return false;
    case HandleKind::Mutex:
      return o.owner == 0 || o.owner == me || owner_gone(o.owner);
    case HandleKind::Thread:
    case HandleKind::Process:
      return o.ended != 0;
    default:
      return false;
  }
}

// Takes what the wait got; true when it was a mutex abandoned by its owner.
bool consume(Waited& w, uint32_t me) {
  ObjectSlot& o = *w.obj;
  bool abandoned = false;
  switch (static_cast<HandleKind>(o.kind)) {
    case HandleKind::Event:
      if (o.signalled) {
        if (!o.manual) o.signalled = 0;
      } else if (!o.manual && o.pulseTokens > 0) {
        --o.pulseTokens;
      }
      break;
    case HandleKind::Mutex:
      // A mutex whose owner ended without releasing it passes to this waiter afresh.
      if (o.owner != 0 && o.owner != me) {
        o.depth = 0;
        abandoned = true;
      }
      o.owner = me;
      if (o.depth++ == 0) ++t_mutexesHeld;
      break;
    default:
      break;
  }
  return abandoned;
}

// Whether a waited mutex is held by a thread of another process (under the lock): only such
// an owner can go away without anyone waking the waiters.
bool foreign_owner(const Waited& w, uint32_t me) {
  const ObjectSlot& o = *w.obj;
  if (o.kind != static_cast<uint8_t>(HandleKind::Mutex) || o.owner == 0 || o.owner == me) return false;
  const HandleSlot* thread = slot_of(o.owner);
  return !thread || thread->pid != current_pid();
}

DWORD wait_objects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  uint32_t me = current_thread_id();
  // Device microseconds, so that a short wait at a fast clock takes its share of a millisecond.
  uint64_t deadline = milliseconds == INFINITE ? UINT64_MAX : clock_us() + static_cast<uint64_t>(milliseconds) * 1000u;
  Waited waited[MAXIMUM_WAIT_OBJECTS];
  const uint32_t* words[MAXIMUM_WAIT_OBJECTS];
  uint32_t observed[MAXIMUM_WAIT_OBJECTS];
  {
    SharedLock lock;
    for (DWORD i = 0; i < count; ++i) {
      HandleSlot* slot = slot_of(handles[i]);
      ObjectSlot* obj = slot && slot->pid == current_pid() ? object_at(slot->object) : nullptr;
      if (!obj) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
      }
      waited[i] = {obj, obj->pulseGen};
      words[i] = &obj->wake;
      ++obj->waiters;
    }
  }
  // Under the lock; objects whose handle went away are not touched (they may be reused).
  auto unregister = [&] {
    for (DWORD i = 0; i < count; ++i)
      if (slot_of(handles[i]) && waited[i].obj->waiters > 0) --waited[i].obj->waiters;
  };
  for (;;) {
    uint32_t observedSeq;
    bool watchOwners = false;
    {
      SharedLock lock;
      // A handle closed by another thread during the wait fails it.
      for (DWORD i = 0; i < count; ++i) {
        if (!slot_of(handles[i])) {
          unregister();
          SetLastError(ERROR_INVALID_HANDLE);
          return WAIT_FAILED;
        }
      }
      if (waitAll) {
        bool all = true;
        for (DWORD i = 0; i < count; ++i) all = all && ready(waited[i], me);
        if (all) {
          bool abandoned = false;
          for (DWORD i = 0; i < count; ++i) abandoned = consume(waited[i], me) || abandoned;
          unregister();
          if (abandoned) sweep_dead_processes(shared());
          return abandoned ? WAIT_ABANDONED : WAIT_OBJECT_0;
        }
      } else {
        for (DWORD i = 0; i < count; ++i) {
          if (ready(waited[i], me)) {
            bool abandoned = consume(waited[i], me);
            unregister();
            // The owner's process may have died: its handles go, so its names can be reused.
            if (abandoned) sweep_dead_processes(shared());
            return (abandoned ? WAIT_ABANDONED : WAIT_OBJECT_0) + i;
          }
        }
      }
      // A pulse this waiter saw but could not take (auto-reset, token gone) no longer counts.
      for (DWORD i = 0; i < count; ++i) {
        Waited& w = waited[i];
        if (!w.obj->manual && w.obj->pulseTokens == 0) w.pulseSeen = w.obj->pulseGen;
        watchOwners = watchOwners || foreign_owner(w, me);
      }
      // Read under the lock: a change made after it is released moves a word.
      for (DWORD i = 0; i < count; ++i) observed[i] = __atomic_load_n(words[i], __ATOMIC_ACQUIRE);
      observedSeq = shared().seq.load(std::memory_order_acquire);
    }
    uint64_t now = clock_us();
    if (now >= deadline) {
      SharedLock lock;
      unregister();
      return WAIT_TIMEOUT;
    }
    // Every other change that can end the wait moves a word (or the clock's), so the thread
    // sleeps until then or its deadline.
    uint64_t left = deadline == UINT64_MAX ? kForever : std::max<uint64_t>(clock_real_us(deadline - now), 1);
    if (watchOwners) left = std::min(left, kForeignOwnerCheckMs * 1000u);
    wait_words_us(words, observed, count, observedSeq, left);
  }
}

}  // namespace

void cehost::detail::wake_abandoned_mutexes(uint32_t thread) {
  Shared& s = shared();
  for (uint32_t i = 0; i < s.objectsUsed && i < kMaxObjects; ++i) {
    ObjectSlot& o = s.objects[i];
    if (o.kind != static_cast<uint8_t>(HandleKind::Mutex) || o.owner != thread) continue;
    if (object_changed(&o)) wake_object(&o);
  }
}

bool cehost::detail::signal_event_of(HANDLE event, int32_t owner) {
  ObjectSlot* obj = nullptr;
  bool waited = false;
  {
    SharedLock lock;
    HandleSlot* slot = slot_of(event);
    if (!slot || slot->pid != owner || slot->kind != static_cast<uint8_t>(HandleKind::Event)) return false;
    obj = object_at(slot->object);
    if (!obj) return false;
    obj->signalled = 1;
    waited = object_changed(obj);
  }
  if (waited) wake_object(obj);
  return true;
}

bool cehost::event_signalled(HANDLE event) {
  SharedLock lock;
  ObjectSlot* obj = own_object(event, HandleKind::Event);
  return obj && obj->signalled;
}

uint32_t cehost::event_pulses(HANDLE event) {
  SharedLock lock;
  ObjectSlot* obj = own_object(event, HandleKind::Event);
  return obj ? obj->pulseGen : 0;
}

uint32_t cehost::waiting_threads(HANDLE handle) {
  SharedLock lock;
  HandleSlot* slot = slot_of(handle);
  ObjectSlot* obj = slot && slot->pid == current_pid() ? object_at(slot->object) : nullptr;
  return obj ? obj->waiters : 0;
}

extern "C" {

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
  return create_object(HandleKind::Event, name, [&](ObjectSlot& o) {
    o.manual = manualReset ? 1 : 0;
    o.signalled = initialState ? 1 : 0;
  });
}

HANDLE OpenEventW(DWORD, BOOL, LPCWSTR name) {
  std::string utf8 = name ? to_utf8(name) : std::string();
  if (utf8.empty() || utf8.size() >= kNameBytes) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  HANDLE handle = 0;
  {
    SharedLock lock;
    const int32_t index = find_named(utf8);
    ObjectSlot* obj = object_at(index);
    if (!obj || obj->kind != static_cast<uint8_t>(HandleKind::Event)) {
      SetLastError(obj ? ERROR_INVALID_HANDLE : ERROR_FILE_NOT_FOUND);
      return 0;
    }
    handle = slot_alloc(HandleKind::Event, index, 1);
    if (handle) ++obj->refs;
  }
  SetLastError(handle ? ERROR_SUCCESS : ERROR_OUTOFMEMORY);
  return handle;
}

BOOL SetEventData(HANDLE event, DWORD data) {
  SharedLock lock;
  ObjectSlot* obj = own_object(event, HandleKind::Event);
  if (!obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  obj->data = data;
  return TRUE;
}

DWORD GetEventData(HANDLE event) {
  SharedLock lock;
  ObjectSlot* obj = own_object(event, HandleKind::Event);
  if (!obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  SetLastError(ERROR_SUCCESS);
  return obj->data;
}

BOOL SetEvent(HANDLE event) {
  return change_event(event, [](ObjectSlot& o) { o.signalled = 1; });
}

BOOL ResetEvent(HANDLE event) {
  return change_event(event, [](ObjectSlot& o) { o.signalled = 0; });
}

// Frees the threads waiting at this moment (all of them for a manual-reset event, one for an
// auto-reset event) and leaves the event not set.
BOOL PulseEvent(HANDLE event) {
  return change_event(event, [](ObjectSlot& o) {
    o.signalled = 0;
    if (o.waiters == 0) return;
    ++o.pulseGen;
    o.pulseTokens = o.manual ? 0 : 1;
  });
}

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCWSTR name) {
  uint32_t me = current_thread_id();
  HANDLE h = create_object(HandleKind::Mutex, name, [&](ObjectSlot& o) {
    if (initialOwner) {
      o.owner = me;
      o.depth = 1;
      ++t_mutexesHeld;
    }
  });
  return h;
}

BOOL ReleaseMutex(HANDLE mutex) {
  uint32_t me = current_thread_id();
  ObjectSlot* obj;
  bool waited = false;
  {
    SharedLock lock;
    obj = own_object(mutex, HandleKind::Mutex);
    if (!obj) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    if (obj->owner != me || obj->depth == 0) {
      SetLastError(ERROR_NOT_OWNER);
      return FALSE;
    }
    if (--obj->depth == 0) {
      obj->owner = 0;
      if (t_mutexesHeld > 0) --t_mutexesHeld;
      waited = object_changed(obj);
    }
  }
  if (waited) wake_object(obj);
  return TRUE;
}

BOOL CloseHandle(HANDLE handle) {
  bool freed = false;
  bool isFile = false;
  void* local = nullptr;
  ObjectSlot* obj = nullptr;
  {
    SharedLock lock;
    HandleSlot* slot = slot_of(handle);
    if (!slot || slot->pid != current_pid()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    isFile = slot->kind == static_cast<uint8_t>(HandleKind::File);
    obj = object_at(slot->object);
    const bool waited = obj && obj->waiters > 0;
    slot_release(slot);
    freed = slot->value == 0;
    if (freed) local = local_take(handle);
    // Waits on a closed handle fail: the threads waiting on its object look again (a freed
    // object's word has moved already, but its waiter count is gone).
    if (freed && waited) {
      object_changed(obj);
    } else {
      obj = nullptr;
    }
  }
  if (freed && isFile) file_release(local);
  if (obj) wake_object(obj);
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  return wait_objects(1, &handle, FALSE, milliseconds);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  return wait_objects(count, handles, waitAll, milliseconds);
}

}  // extern "C"

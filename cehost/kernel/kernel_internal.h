// Machine-wide kernel state shared by every process of one device folder: the handle table
// and the waitable objects (events, mutexes, threads) live in one mapped file, so that named
// events and handle values work between processes. Each object has its own futex word that
// every change of that object bumps, so a change wakes only the threads waiting on it; one
// more word wakes timed waits when the clock is stepped.
#pragma once
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "cehost/host.h"
#include "kernel_ce.h"

namespace cehost::detail {

constexpr uint32_t kIndexBits = 13;
constexpr uint32_t kMaxHandles = 1u << kIndexBits;  // 8192
constexpr uint32_t kMaxObjects = 4096;
constexpr uint32_t kMaxGeneration = 0x3FFFF;  // handle values stay below 0x80000000
constexpr size_t kNameBytes = 128;

struct HandleSlot {
  uint32_t value;  // 0: free
  uint8_t kind;    // HandleKind
  uint8_t pad[3];
  int32_t pid;     // process that owns the handle
  int32_t object;  // index into objects, -1 for handles without a waitable object
  uint32_t refs;   // closes still needed before the slot is freed
};

struct ObjectSlot {
  uint8_t kind;    // HandleKind, 0: free
  uint8_t manual;  // events: manual reset
  uint8_t ended;   // threads: finished
  uint8_t pad;
  uint32_t refs;   // handles that name it
  uint32_t signalled;
  uint32_t pulseGen;
  uint32_t pulseTokens;
  uint32_t waiters;
  uint32_t owner;  // mutexes: owning thread id; threads: own id
  uint32_t depth;  // mutexes: recursion depth
  uint32_t exitCode;
  int32_t priority;
  uint32_t wake;  // futex word, bumped on every change a waiter of this object may wait for
  uint32_t data;  // events: the DWORD kept with the event (SetEventData)
  char name[kNameBytes];  // UTF-8, empty for unnamed objects
};

// The device's one clock: GetTickCount, the system time and every timed wait of every
// process read it. A seqlock: writers (under SharedLock) make `seq` odd while they change
// the fields, readers retry until they saw one even value on both sides of their read.
struct SharedClock {
  std::atomic<uint32_t> seq;
  std::atomic<uint64_t> anchorReal;     // host monotonic microseconds at the anchor
  std::atomic<uint64_t> anchorVirtual;  // device microseconds at the anchor
  std::atomic<uint64_t> rateBits;       // double: device ms per real ms
  std::atomic<int64_t> wallShift;       // ms added to the host's wall clock
};

constexpr uint32_t kApiSets = 128;  // API set numbers IsAPIReady knows (0 to 127)

struct Shared {
  uint32_t magic;
  uint32_t version;
  std::atomic<uint32_t> seq;  // futex word, bumped when the clock is stepped or sped up
  uint32_t generation;
  // One past the highest slot ever used: scans stop there, so a process touches (and keeps
  // resident) only the part of the tables that the device uses.
  uint32_t handlesUsed;
  uint32_t objectsUsed;
  pthread_mutex_t lock;
  HandleSlot handles[kMaxHandles];
  ObjectSlot objects[kMaxObjects];
  uint32_t notices[static_cast<uint32_t>(Notice::Count)];  // futex words of notice_post
  SharedClock clock;
  std::atomic<uint32_t> apiReady[kApiSets / 32];  // bit n: API set n is ready
};

// Host monotonic milliseconds and microseconds.
uint64_t real_ms();
uint64_t real_us();
// Starts the clock of a fresh device state, or moves the anchor of one made before the
// host last started (its monotonic clock began again), under SharedLock during attach.
void clock_attach(Shared& s, bool fresh);
// Sets every existing event kept by CeRunAppAtEvent for time changes.
void set_time_change_events();

Shared& shared();

// Maps `bytes` of the device file at `path` (created owner-only), shared by the device's
// processes. `prepare` runs under the file's lock with the mapping and whether the file was
// sized afresh (its bytes are zero then), and makes fresh or stale contents whole. Ends the
// process with a one-line reason naming `what` when the file cannot be had.
void* map_device_file(const std::string& path, size_t bytes, const char* what,
                      const std::function<void(void* mapping, bool fresh)>& prepare);
// A lock in shared memory that another process can take, and that passes on when its holder
// dies (lock_robust makes it consistent again).
void init_robust_lock(pthread_mutex_t* m);
void lock_robust(pthread_mutex_t* m);

// Holds the machine-wide lock (robust: a process that died holding it does not block others).
class SharedLock {
 public:
  SharedLock();
  ~SharedLock();
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;
};

// Under SharedLock:
bool process_alive(int32_t pid);
// Releases the handles of processes that ended, so named objects they held go away.
void sweep_dead_processes(Shared& s);
HandleSlot* slot_of(HANDLE value);  // live slot with that value, or nullptr
HANDLE slot_alloc(HandleKind kind, int32_t object, uint32_t refs);
void slot_release(HandleSlot* slot);  // one close; frees the slot and its object ref at 0
int32_t object_alloc(HandleKind kind);
ObjectSlot* object_at(int32_t index);
// Frees an object slot; its wake word lives on (bumped), so a waiter still on it wakes.
void object_clear(ObjectSlot* obj);
// Marks a change of the object; true when threads wait on it and must be woken with
// wake_object once the lock is released.
bool object_changed(ObjectSlot* obj);

// Wakes the threads sleeping on the object's word (outside the lock).
void wake_object(ObjectSlot* obj);
// Wakes every thread sleeping on a word of shared memory (wait_words).
void wake_word(uint32_t* word);
// Wakes every timed wait of the machine: the clock moved.
void wake_all();
// Moves a word of the caller's own and wakes the threads sleeping on it (wait_words).
void move_word(uint32_t* word);
// A sleep without a time-out: only a change of what is watched ends it.
constexpr uint64_t kForever = UINT64_MAX;
// Sleeps until seq differs from `observed` or `realMs` pass (kForever: no time-out).
void wait_change(uint32_t observed, uint64_t realMs);
// The same with a time-out in real microseconds (kForever: none).
void wait_change_us(uint32_t observed, uint64_t realUs);
// Sleeps until one of the words differs from its observed value, seq differs from
// `observedSeq`, or `realMs` pass (kForever: no time-out). Words live in the shared state.
void wait_words(const uint32_t* const* words, const uint32_t* observed, uint32_t count,
                uint32_t observedSeq, uint64_t realMs);
// The same with a time-out in real microseconds (kForever: none).
void wait_words_us(const uint32_t* const* words, const uint32_t* observed, uint32_t count,
                   uint32_t observedSeq, uint64_t realUs);

// The object behind a handle of this process (handle_new), without SharedLock.
void local_set(HANDLE value, HandleKind kind, void* object);
void* local_get(HANDLE value, HandleKind kind);  // nullptr unless the process's, of that kind
// Takes the entry out, under SharedLock as its slot is freed: the object it held.
void* local_take(HANDLE value);

uint32_t current_thread_id();
// Mutexes the calling thread holds, so that its end wakes their waiters only when needed.
extern thread_local uint32_t t_mutexesHeld;
// Wakes the waiters of every mutex that `thread`, which has ended, still holds (under
// SharedLock): the mutexes are abandoned, and their waiters take them.
void wake_abandoned_mutexes(uint32_t thread);
// getpid() of the calling process, without a system call (kept right across fork).
int32_t current_pid();

// Sets the event that the handle names when it is a live event handle of process `owner`
// (a process may set another's event this way: the interrupt lines do). Takes SharedLock.
bool signal_event_of(HANDLE event, int32_t owner);

// Closes the descriptor of a file handle whose last reference went (files.cpp).
void file_release(void* object);

// The stream devices a file handle may name.
enum class StreamDevice : uint8_t { None, NdisUio, Speaker, AudioGateway, UsbFunction };
// The device a CE name ("UIO1:") opens, None for a file path.
StreamDevice stream_device_of(const char16_t* name);
// The device of a live file handle of this process, None for a file or another handle.
StreamDevice file_device(HANDLE handle);
// The CE name of a device ("SPK1:").
const char* stream_device_name(StreamDevice device);
// IOCTL_NDISUIO_QUERY_OID_VALUE on "UIO1:" (uio_device.cpp).
BOOL uio_control(DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD returned,
                 LPOVERLAPPED overlapped);

}  // namespace cehost::detail

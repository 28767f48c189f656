// The operating-system layer of the driver.
#include "wlan_os.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "block_pool.h"
#include "ceddk_ce.h"
#include "cehost/host.h"

// Returns 0 on success. On a failed allocation it returns 6 and the caller's pointer stays null,
// which QueueFlush and QueueDestroy both accept.
uint32_t QueueCreate(LockedQueue** queue) {
  *queue = nullptr;
  PVOID memory = nullptr;
  if (NdisAllocateMemoryWithTag(&memory, sizeof(LockedQueue), kWlanMemoryTag) != NDIS_STATUS_SUCCESS) return 6;
  auto* q = static_cast<LockedQueue*>(memory);
  NdisAllocateSpinLock(&q->lock);
  NdisInitializeListHead(&q->head);
  // Emptied nodes wait here for reuse, so a queue allocates only when it grows past its earlier
  // peak.
  NdisInitializeListHead(&q->spare);
  *queue = q;
  return 0;
}

namespace {
struct QueueNode {
  // Must stay the first member: list entries are cast straight back to QueueNode and freed by that
  // same address.
  LIST_ENTRY link;
  void* object;
};

// List steps for a holder of the queue's lock.
PLIST_ENTRY take_head(PLIST_ENTRY head) {
  PLIST_ENTRY entry = head->Flink;
  if (entry == head) return nullptr;
  // With a single entry, entry->Flink is the head itself, so these two writes leave the head
  // pointing at itself, which is the empty state.
  head->Flink = entry->Flink;
  entry->Flink->Blink = head;
  return entry;
}
void put_tail(PLIST_ENTRY head, PLIST_ENTRY entry) {
  entry->Flink = head;
  entry->Blink = head->Blink;
  head->Blink->Flink = entry;
  head->Blink = entry;
}
}  // namespace

// Append A and B, remove A, then append C: C travels in A's old node, so only two nodes are ever
// allocated. The queue stores just the pointer and never frees the object.
uint32_t QueueAppend(LockedQueue* queue, void* object) {
  NdisAcquireSpinLock(&queue->lock);
  PLIST_ENTRY entry = take_head(&queue->spare);
  if (entry) {
    reinterpret_cast<QueueNode*>(entry)->object = object;
    put_tail(&queue->head, entry);
  }
  NdisReleaseSpinLock(&queue->lock);
  if (entry) return 0;
  PVOID memory = nullptr;
  if (NdisAllocateMemoryWithTag(&memory, sizeof(QueueNode), kWlanMemoryTag) != NDIS_STATUS_SUCCESS) return 6;
  auto* node = static_cast<QueueNode*>(memory);
  node->object = object;
  // This call takes the queue's lock itself, so the lock has to be released before reaching it.
  NdisInterlockedInsertTailList(&queue->head, &node->link, &queue->lock);
  return 0;
}

// Null means empty, so a null object should not be queued: callers could not tell it apart, and
// QueueFlush would stop at it.
void* QueueRemoveHead(LockedQueue* queue) {
  NdisAcquireSpinLock(&queue->lock);
  void* object = nullptr;
  if (PLIST_ENTRY entry = take_head(&queue->head)) {
    object = reinterpret_cast<QueueNode*>(entry)->object;
    put_tail(&queue->spare, entry);
  }
  NdisReleaseSpinLock(&queue->lock);
  return object;
}

bool QueueIsEmpty(LockedQueue* queue) {
  NdisAcquireSpinLock(&queue->lock);
  bool empty = IsListEmpty(&queue->head);
  NdisReleaseSpinLock(&queue->lock);
  return empty;
}

// Draining moves every node to the spare list, which is then freed in one pass. That pass runs
// without the lock, and the lock is freed last, so no other thread may still use the queue.
// QueueDestroy comes afterwards and releases only the queue's own memory.
void QueueFlush(LockedQueue* queue) {
  if (!queue) return;
  while (QueueRemoveHead(queue)) {
  }
  while (PLIST_ENTRY entry = take_head(&queue->spare)) NdisFreeMemory(entry, sizeof(QueueNode), 0);
  NdisFreeSpinLock(&queue->lock);
}

void QueueDestroy(LockedQueue* queue) {
  if (queue) NdisFreeMemory(queue, sizeof(LockedQueue), 0);
}

// The lock is built on first use, so a zeroed OsSpinLock needs no separate setup call.
void OsSpinLockAcquire(OsSpinLock* lock) {
  NDIS_SPIN_LOCK* l = lock->lock.load(std::memory_order_acquire);
  if (!l) {
    PVOID memory = nullptr;
    if (NdisAllocateMemoryWithTag(&memory, sizeof(NDIS_SPIN_LOCK), kWlanMemoryTag) != NDIS_STATUS_SUCCESS) return;
    auto* made = static_cast<NDIS_SPIN_LOCK*>(memory);
    NdisAllocateSpinLock(made);
    // Two first users: one lock wins, the other is given back.
    if (lock->lock.compare_exchange_strong(l, made)) {
      l = made;
    } else {
      NdisFreeSpinLock(made);
      NdisFreeMemory(made, sizeof(NDIS_SPIN_LOCK), 0);
    }
  }
  NdisAcquireSpinLock(l);
}

void OsSpinLockRelease(OsSpinLock* lock) {
  if (NDIS_SPIN_LOCK* l = lock->lock.load(std::memory_order_acquire)) NdisReleaseSpinLock(l);
}

void OsSpinLockFree(OsSpinLock* lock) {
  // Swapping in null makes a repeated free harmless, and a later acquire would build a new lock.
  NDIS_SPIN_LOCK* l = lock->lock.exchange(nullptr);
  if (!l) return;
  NdisFreeSpinLock(l);
  NdisFreeMemory(l, sizeof(NDIS_SPIN_LOCK), 0);
}

HANDLE OsEventCreate(bool manualReset) { return CreateEventW(nullptr, manualReset, FALSE, nullptr); }
void OsEventSet(HANDLE event) { SetEvent(event); }
void OsEventReset(HANDLE event) { ResetEvent(event); }
void OsEventClose(HANDLE event) {
  if (event) CloseHandle(event);
}

// The thread may already be running before its name is set. The caller owns the returned handle,
// which is null on failure.
HANDLE OsThreadCreate(LPTHREAD_START_ROUTINE start, void* parameter, const char* name) {
  HANDLE thread = CreateThread(nullptr, 0, start, parameter, 0, nullptr);
  OsThreadName(thread, name);
  return thread;
}

void OsThreadName(HANDLE thread, const char* name) {
  if (thread) cehost::name_thread(thread, name);
}

void OsThreadSetPriority(HANDLE thread, int priority) { CeSetThreadPriority(thread, priority); }
int OsThreadGetPriority(HANDLE thread) { return CeGetThreadPriority(thread); }

// Zero means wait forever, not poll: 250 waits up to 250 ms, 0 becomes INFINITE. OsWaitMany
// follows the same rule.
DWORD OsWaitOne(HANDLE object, DWORD ms) { return WaitForSingleObject(object, ms ? ms : INFINITE); }

DWORD OsWaitMany(DWORD count, const HANDLE* objects, bool all, DWORD ms) {
  return WaitForMultipleObjects(count, objects, all, ms ? ms : INFINITE);
}

uint32_t OsInterruptInitialize(DWORD sysIntr, HANDLE event) {
  return InterruptInitialize(sysIntr, event, nullptr, 0) ? 0 : 5;
}
void OsInterruptDisable(DWORD sysIntr) { InterruptDisable(sysIntr); }
void OsInterruptDone(DWORD sysIntr) { InterruptDone(sysIntr); }

void OsCopy(void* to, const void* from, size_t length) { memcpy(to, from, length); }
void OsFill(void* to, uint8_t value, size_t length) { memset(to, value, length); }
void OsReleaseImageData(const void* data, size_t length) { cehost::release_file_pages(data, length); }

void WlanDebug(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  // Longer messages are cut to 511 characters plus the terminator.
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  WCHAR wide[sizeof(text)];
  size_t i = 0;
  // Going through unsigned char keeps high bytes from being sign-extended: 0xE9 becomes 0x00E9,
  // not 0xFFE9.
  for (; text[i] && i + 1 < sizeof(text); ++i) wide[i] = static_cast<unsigned char>(text[i]);
  wide[i] = 0;
  OutputDebugStringW(wide);
}

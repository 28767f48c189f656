// The thin layer through which the bus and message layers reach the operating system:
// locked queues, spin locks made on first use, events, threads with the kernel's 256-level
// priorities, waits (a time-out of 0 waits for ever), interrupts, and debug output.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "ndis_ce.h"
#include "windows.h"

// A list of objects under its own spin lock; every entry is a node allocated on its first
// append and kept for the next one once removed, so a queue in steady use allocates nothing.
struct LockedQueue {
  LIST_ENTRY head;
  NDIS_SPIN_LOCK lock;
  LIST_ENTRY spare;  // nodes of removed entries, under the lock
};

// 0, or 6 when no memory.
uint32_t QueueCreate(LockedQueue** queue);
// 0, or 6 when no node can be had.
uint32_t QueueAppend(LockedQueue* queue, void* object);
// The oldest object, or null when the queue is empty.
void* QueueRemoveHead(LockedQueue* queue);
bool QueueIsEmpty(LockedQueue* queue);
// Removes every entry, frees the nodes and the lock; the queue must not be used again but
// destroyed.
void QueueFlush(LockedQueue* queue);
void QueueDestroy(LockedQueue* queue);

// A spin lock whose NDIS lock is made at its first acquire.
struct OsSpinLock {
  std::atomic<NDIS_SPIN_LOCK*> lock{nullptr};
};
void OsSpinLockAcquire(OsSpinLock* lock);
void OsSpinLockRelease(OsSpinLock* lock);
void OsSpinLockFree(OsSpinLock* lock);

HANDLE OsEventCreate(bool manualReset);
void OsEventSet(HANDLE event);
void OsEventReset(HANDLE event);
void OsEventClose(HANDLE event);

// `name` is how the host shows the thread, so that a look at the running driver tells its
// threads apart.
HANDLE OsThreadCreate(LPTHREAD_START_ROUTINE start, void* parameter, const char* name);
void OsThreadName(HANDLE thread, const char* name);
// The kernel's 256-level priority (0 is the highest).
void OsThreadSetPriority(HANDLE thread, int priority);
int OsThreadGetPriority(HANDLE thread);
// WAIT_OBJECT_0 + index, WAIT_TIMEOUT or WAIT_FAILED; 0 ms waits for ever.
DWORD OsWaitOne(HANDLE object, DWORD ms);
DWORD OsWaitMany(DWORD count, const HANDLE* objects, bool all, DWORD ms);

// 0, or 5 when the interrupt cannot be bound to the event.
uint32_t OsInterruptInitialize(DWORD sysIntr, HANDLE event);
void OsInterruptDisable(DWORD sysIntr);
void OsInterruptDone(DWORD sysIntr);

void OsCopy(void* to, const void* from, size_t length);
void OsFill(void* to, uint8_t value, size_t length);
// Data of the driver's image that it has sent and will not read until the module boots again
// (the firmware) leaves the host's memory; it is read from the driver's file the next time.
void OsReleaseImageData(const void* data, size_t length);

// The driver's debug output (printf format, narrow text).
void WlanDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));

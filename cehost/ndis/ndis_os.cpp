// The operating-system services NDIS gives a miniport: tagged memory, spin locks (recursive
// locks that may be held across a wait), interlocked lists, events and time on the device
// clock.
#include <atomic>
#include <cstdlib>

#include "cehost/ndis.h"
#include "ndis_ce.h"
#include "windows.h"

namespace {
// Maps the NDIS system services onto the C heap and Win32 objects: critical sections for spin
// locks, event handles for events, and Sleep and GetTickCount for time. The count here rises with
// each successful allocation and falls with each non-null free, so live_allocations reports the
// blocks still outstanding. The interlocked list calls do their linking under the spin lock the
// caller passes, so all users of one list must pass the same lock, already initialised.
std::atomic<size_t> g_liveBlocks{0};
}

namespace cehost::ndis {
size_t live_allocations() { return g_liveBlocks.load(); }
}  // namespace cehost::ndis

extern "C" {

// The string borrows the source's characters, so the source must outlive it. "abc" gives Length 6
// and MaximumLength 8. Stopping at 0x7FFE characters keeps MaximumLength at 0xFFFE or less, which
// fits its 16 bits.
void NdisInitUnicodeString(PNDIS_STRING destination, PCWSTR source) {
  if (!destination) return;
  size_t chars = 0;
  if (source)
    while (source[chars] && chars < 0x7FFE) ++chars;
  destination->Buffer = const_cast<PWSTR>(source);
  destination->Length = static_cast<USHORT>(chars * sizeof(WCHAR));
  destination->MaximumLength = static_cast<USHORT>(source ? (chars + 1) * sizeof(WCHAR) : 0);
}

NDIS_STATUS NdisAllocateMemoryWithTag(PVOID* virtualAddress, UINT length, ULONG) {
  if (!virtualAddress) return NDIS_STATUS_FAILURE;
  *virtualAddress = length ? malloc(length) : nullptr;
  // A zero length ends here too, as a failure that is not counted.
  if (!*virtualAddress) return NDIS_STATUS_FAILURE;
  ++g_liveBlocks;
  return NDIS_STATUS_SUCCESS;
}

void NdisFreeMemory(PVOID virtualAddress, UINT, UINT) {
  if (!virtualAddress) return;
  free(virtualAddress);
  --g_liveBlocks;
}

void NdisAllocateSpinLock(PNDIS_SPIN_LOCK lock) {
  if (lock) InitializeCriticalSection(&lock->Lock);
}
void NdisFreeSpinLock(PNDIS_SPIN_LOCK lock) {
  if (lock) DeleteCriticalSection(&lock->Lock);
}
void NdisAcquireSpinLock(PNDIS_SPIN_LOCK lock) { EnterCriticalSection(&lock->Lock); }
void NdisReleaseSpinLock(PNDIS_SPIN_LOCK lock) { LeaveCriticalSection(&lock->Lock); }

void NdisInitializeListHead(PLIST_ENTRY head) { head->Flink = head->Blink = head; }

PLIST_ENTRY NdisInterlockedInsertTailList(PLIST_ENTRY head, PLIST_ENTRY entry, PNDIS_SPIN_LOCK lock) {
  NdisAcquireSpinLock(lock);
  // The former tail is read before the links change; null tells the caller that the list was
  // empty.
  PLIST_ENTRY before = IsListEmpty(head) ? nullptr : head->Blink;
  entry->Flink = head;
  entry->Blink = head->Blink;
  head->Blink->Flink = entry;
  head->Blink = entry;
  NdisReleaseSpinLock(lock);
  return before;
}

PLIST_ENTRY NdisInterlockedInsertHeadList(PLIST_ENTRY head, PLIST_ENTRY entry, PNDIS_SPIN_LOCK lock) {
  NdisAcquireSpinLock(lock);
  PLIST_ENTRY before = IsListEmpty(head) ? nullptr : head->Flink;
  entry->Blink = head;
  entry->Flink = head->Flink;
  // The old first entry must be relinked before head->Flink is overwritten, as it is reached only
  // through the head.
  head->Flink->Blink = entry;
  head->Flink = entry;
  NdisReleaseSpinLock(lock);
  return before;
}

PLIST_ENTRY NdisInterlockedRemoveHeadList(PLIST_ENTRY head, PNDIS_SPIN_LOCK lock) {
  NdisAcquireSpinLock(lock);
  PLIST_ENTRY first = nullptr;
  if (!IsListEmpty(head)) {
    first = head->Flink;
    head->Flink = first->Flink;
    first->Flink->Blink = head;
    // Cleared last, because the two steps above still read first->Flink. With a single entry that
    // link is the head itself, so the head ends up pointing at itself, which is the empty state.
    first->Flink = first->Blink = nullptr;
  }
  NdisReleaseSpinLock(lock);
  return first;
}

void NdisInitializeEvent(PNDIS_EVENT event) {
  // Manual reset: once set, the event releases every waiter until NdisResetEvent is called.
  if (event) event->Event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}
void NdisSetEvent(PNDIS_EVENT event) {
  if (event && event->Event) SetEvent(event->Event);
}
void NdisResetEvent(PNDIS_EVENT event) {
  if (event && event->Event) ResetEvent(event->Event);
}
BOOLEAN NdisWaitEvent(PNDIS_EVENT event, UINT msToWait) {
  if (!event || !event->Event) return 0;
  // Zero means wait without limit here, not a poll.
  return WaitForSingleObject(event->Event, msToWait ? msToWait : INFINITE) == WAIT_OBJECT_0;
}
void NdisFreeEvent(PNDIS_EVENT event) {
  if (!event || !event->Event) return;
  CloseHandle(event->Event);
  event->Event = 0;
}

// Rounds up to whole milliseconds so that a short wait does not become none: 1 gives 1 ms, 1500
// gives 2 ms.
void NdisMSleep(ULONG microseconds) { Sleep((microseconds + 999) / 1000); }

void NdisGetSystemUpTime(PULONG systemUpTime) {
  if (systemUpTime) *systemUpTime = GetTickCount();
}

}  // extern "C"

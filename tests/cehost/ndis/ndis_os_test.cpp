// The stand-in's services that need no adapter: lists, memory, events and sleeps on the
// device clock, packet and buffer pools with their chains.
#include <gtest/gtest.h>

#include <thread>

#include "cehost/host.h"
#include "cehost/ndis.h"
#include "thread_marks.h"
#include "ndis80211_ce.h"
#include "ndis_ce.h"
#include "windows.h"

namespace {

struct Item {
  LIST_ENTRY link;
  int value;
};

// The 802.11 records keep the handset's 32-bit layout (pinned in the header); a list of one
// BSS with its IEs is sized from the fixed part.
TEST(NdisOs, BssidListSizesFromTheFixedPart) {
  constexpr ULONG ieBytes = 12 + 26;
  constexpr ULONG length = (offsetof(NDIS_WLAN_BSSID_EX, IEs) + ieBytes + 3) & ~3u;
  EXPECT_EQ(length, 156u);
  EXPECT_EQ(offsetof(NDIS_802_11_BSSID_LIST_EX, Bssid) + length, 160u);
}

TEST(NdisOs, InterlockedListKeepsOrderAndReportsTheFormerEnds) {
  LIST_ENTRY head;
  NDIS_SPIN_LOCK lock;
  NdisInitializeListHead(&head);
  NdisAllocateSpinLock(&lock);
  Item a{{}, 1}, b{{}, 2}, c{{}, 3};
  EXPECT_EQ(NdisInterlockedInsertTailList(&head, &a.link, &lock), nullptr);
  EXPECT_EQ(NdisInterlockedInsertTailList(&head, &b.link, &lock), &a.link);
  EXPECT_EQ(NdisInterlockedInsertHeadList(&head, &c.link, &lock), &a.link);
  std::vector<int> order;
  while (PLIST_ENTRY e = NdisInterlockedRemoveHeadList(&head, &lock))
    order.push_back(reinterpret_cast<Item*>(e)->value);
  EXPECT_EQ(order, (std::vector<int>{3, 1, 2}));
  EXPECT_TRUE(IsListEmpty(&head));
  EXPECT_EQ(NdisInterlockedRemoveHeadList(&head, &lock), nullptr);
  // The lock may be taken again by its holder (it waits under it in the driver).
  NdisAcquireSpinLock(&lock);
  NdisAcquireSpinLock(&lock);
  NdisReleaseSpinLock(&lock);
  NdisReleaseSpinLock(&lock);
  NdisFreeSpinLock(&lock);
}

TEST(NdisOs, TaggedMemoryIsCountedUntilFreed) {
  size_t before = cehost::ndis::live_allocations();
  PVOID block = nullptr;
  ASSERT_EQ(NdisAllocateMemoryWithTag(&block, 4096, 0x584D5652), NDIS_STATUS_SUCCESS);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(cehost::ndis::live_allocations(), before + 1);
  NdisFreeMemory(block, 4096, 0);
  EXPECT_EQ(cehost::ndis::live_allocations(), before);
  EXPECT_EQ(NdisAllocateMemoryWithTag(&block, 0, 0x584D5652), NDIS_STATUS_FAILURE);
}

// Waits (real time) until a thread waits on the event, so a clock step falls inside its wait.
void until_waiting(HANDLE event) { ASSERT_TRUE(imstest::waits_on(event)); }

TEST(NdisOs, EventsAndSleepsFollowTheSteppedClock) {
  cehost::clock_set_rate(1e-9);
  NDIS_EVENT event;
  NdisInitializeEvent(&event);
  ULONG start = 0, now = 0;
  NdisGetSystemUpTime(&start);
  std::atomic<int> result{-1};
  std::atomic<long> tid{0};
  std::thread waiter([&] {
    tid = static_cast<long>(gettid());
    result = NdisWaitEvent(&event, 300);
  });
  until_waiting(event.Event);
  // A step wakes every timed wait: the waiter looked at the clock and went back to sleep.
  auto stepped = [&](uint32_t ms) {
    EXPECT_TRUE(imstest::eventually([&] { return imstest::thread_in_futex_wait(tid); }));
    const long long switches = imstest::thread_switches(tid);
    cehost::clock_advance(ms);
    EXPECT_TRUE(imstest::blocked_again(tid, switches, [&] { return result.load() != -1; }));
  };
  stepped(299);
  EXPECT_EQ(result.load(), -1);
  cehost::clock_advance(1);
  waiter.join();
  EXPECT_EQ(result.load(), 0);  // timed out on the device clock
  result = -1;
  std::thread forever([&] {
    tid = static_cast<long>(gettid());
    result = NdisWaitEvent(&event, 0);
  });
  until_waiting(event.Event);
  stepped(100000);
  EXPECT_EQ(result.load(), -1);  // 0 waits for ever
  NdisSetEvent(&event);
  forever.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_TRUE(NdisWaitEvent(&event, 1));  // manual reset: still set
  NdisResetEvent(&event);
  NdisGetSystemUpTime(&now);
  EXPECT_EQ(now - start, 100300u);
  NdisFreeEvent(&event);
  // Microseconds round up to whole milliseconds of the device clock.
  cehost::clock_set_rate(1.0);
  NdisGetSystemUpTime(&start);
  NdisMSleep(1500);
  NdisGetSystemUpTime(&now);
  EXPECT_GE(now - start, 2u);
}

TEST(NdisOs, PacketPoolRunsOutThenUsesItsOverflow) {
  NDIS_STATUS status;
  NDIS_HANDLE pool = nullptr;
  NdisAllocatePacketPoolEx(&status, &pool, 2, 1, 16);
  ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
  PNDIS_PACKET p[4] = {};
  for (int i = 0; i < 3; ++i) {
    NdisAllocatePacket(&status, &p[i], pool);
    EXPECT_EQ(status, NDIS_STATUS_SUCCESS) << i;
  }
  NdisAllocatePacket(&status, &p[3], pool);
  EXPECT_EQ(status, NDIS_STATUS_RESOURCES);
  EXPECT_EQ(p[3], nullptr);
  memset(p[0]->ProtocolReserved, 0xAB, 16);  // the reserve is the pool's length
  NdisFreePacket(p[0]);
  NdisAllocatePacket(&status, &p[0], pool);
  EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(NDIS_GET_PACKET_STATUS(p[0]), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(p[0]->ProtocolReserved[0], 0);
  // A pool freed while packets are out goes when the last one comes back.
  NdisFreePacketPool(pool);
  for (int i = 0; i < 3; ++i) NdisFreePacket(p[i]);
}

TEST(NdisOs, BuffersChainAndUnchainAndQueriesAddUp) {
  NDIS_STATUS status;
  NDIS_HANDLE packets = nullptr, buffers = nullptr;
  NdisAllocatePacketPoolEx(&status, &packets, 1, 0, 0);
  NdisAllocateBufferPool(&status, &buffers, 2);
  uint8_t data[100] = {};
  PNDIS_PACKET packet = nullptr;
  PNDIS_BUFFER head = nullptr, tail = nullptr, third = nullptr;
  NdisAllocatePacket(&status, &packet, packets);
  NdisAllocateBuffer(&status, &tail, buffers, data + 14, 86);
  NdisAllocateBuffer(&status, &head, buffers, data, 14);
  NdisAllocateBuffer(&status, &third, buffers, data, 1);
  EXPECT_EQ(status, NDIS_STATUS_RESOURCES);
  EXPECT_EQ(third, nullptr);
  NdisChainBufferAtBack(packet, tail);
  NdisChainBufferAtFront(packet, head);
  UINT physical = 0, count = 0, total = 0;
  PNDIS_BUFFER first = nullptr, next = nullptr;
  NdisQueryPacket(packet, &physical, &count, &first, &total);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(total, 100u);
  EXPECT_EQ(first, head);
  NdisGetNextBuffer(first, &next);
  EXPECT_EQ(next, tail);
  PVOID address = nullptr;
  UINT length = 0;
  NdisAdjustBufferLength(tail, 50);
  NdisQueryBuffer(next, &address, &length);
  EXPECT_EQ(address, data + 14);
  EXPECT_EQ(length, 50u);
  NDIS_PER_PACKET_INFO_FROM_PACKET(packet, Ieee8021pPriority) = reinterpret_cast<PVOID>(uintptr_t{6});
  EXPECT_EQ(reinterpret_cast<uintptr_t>(NDIS_PER_PACKET_INFO_FROM_PACKET(packet, Ieee8021pPriority)), 6u);
  PNDIS_BUFFER taken = nullptr;
  NdisUnchainBufferAtFront(packet, &taken);
  EXPECT_EQ(taken, head);
  NdisUnchainBufferAtFront(packet, &taken);
  EXPECT_EQ(taken, tail);
  NdisUnchainBufferAtFront(packet, &taken);
  EXPECT_EQ(taken, nullptr);
  NdisQueryPacket(packet, nullptr, &count, &first, &total);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(first, nullptr);
  NdisFreeBuffer(head);
  NdisFreeBuffer(tail);
  NdisFreeBufferPool(buffers);
  NdisFreePacket(packet);
  NdisFreePacketPool(packets);
}

}  // namespace

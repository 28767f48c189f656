// The block pool: its classes in order, exhaustion, fall-through to a larger class, the memory
// of blocks never taken, the heap path, and physical addresses of the common buffer.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "block_pool.h"
#include "cehost/ndis.h"

namespace {

class BlockPoolTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(BlockPoolCreate(&pool_), 0u); }
  void TearDown() override { BlockPoolDestroy(&pool_); }
  BlockPool pool_;
};

TEST_F(BlockPoolTest, ClassesFollowEachOtherAndHoldTheirBlocks) {
  EXPECT_EQ(pool_.size, 395776u);
  uint32_t offset = 0;
  for (uint32_t cls = 0; cls < kBlockClasses; ++cls) {
    SCOPED_TRACE(cls);
    EXPECT_EQ(pool_.classes[cls].region, pool_.base + offset);
    EXPECT_EQ(BlockFreeCount(&pool_, cls), kBlockClassDescs[cls].regionSize / kBlockClassDescs[cls].blockSize);
    offset += kBlockClassDescs[cls].regionSize;
  }
  const uint32_t expectedCounts[kBlockClasses] = {40, 16, 16, 60, 60};
  for (uint32_t cls = 0; cls < kBlockClasses; ++cls) EXPECT_EQ(BlockFreeCount(&pool_, cls), expectedCounts[cls]);
}

TEST_F(BlockPoolTest, RequestsTakeTheSmallestClassThatFitsAndHasABlock) {
  struct Case {
    uint32_t size;
    uint32_t expectedClass;
  };
  const Case cases[] = {{1, 0}, {64, 0}, {65, 1}, {512, 1}, {513, 2}, {1024, 2}, {1025, 3}, {2048, 3}, {4096, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    void* block = nullptr;
    ASSERT_EQ(BlockAlloc(&pool_, c.size, 0, &block), 0u);
    auto* p = static_cast<uint8_t*>(block);
    EXPECT_GE(p, pool_.classes[c.expectedClass].region);
    EXPECT_LT(p, pool_.classes[c.expectedClass].region + kBlockClassDescs[c.expectedClass].regionSize);
    EXPECT_EQ((p - pool_.classes[c.expectedClass].region) % kBlockClassDescs[c.expectedClass].blockSize, 0);
    BlockFree(&pool_, block, c.size, 0);
  }
  void* block = nullptr;
  EXPECT_EQ(BlockAlloc(&pool_, 4097, 0, &block), 5u);
  EXPECT_EQ(block, nullptr);
}

TEST_F(BlockPoolTest, AnEmptyClassFallsThroughAndExhaustionIsReported) {
  std::vector<void*> taken;
  for (uint32_t i = 0; i < 16; ++i) {
    void* b = nullptr;
    ASSERT_EQ(BlockAlloc(&pool_, 65, 0, &b), 0u);
    taken.push_back(b);
  }
  EXPECT_EQ(BlockFreeCount(&pool_, 1), 0u);
  // With class 1 empty a 65-byte request takes a 1024-byte block.
  void* next = nullptr;
  ASSERT_EQ(BlockAlloc(&pool_, 65, 0, &next), 0u);
  EXPECT_GE(static_cast<uint8_t*>(next), pool_.classes[2].region);
  EXPECT_LT(static_cast<uint8_t*>(next), pool_.classes[3].region);
  BlockFree(&pool_, next, 65, 0);
  for (void* b : taken) BlockFree(&pool_, b, 65, 0);
  EXPECT_EQ(BlockFreeCount(&pool_, 1), 16u);
  // 60 blocks of 4096 bytes, then none.
  taken.clear();
  for (uint32_t i = 0; i < 60; ++i) {
    void* b = nullptr;
    ASSERT_EQ(BlockAlloc(&pool_, 3000, 0, &b), 0u) << i;
    taken.push_back(b);
  }
  void* none = nullptr;
  EXPECT_EQ(BlockAlloc(&pool_, 3000, 0, &none), 5u);
  for (void* b : taken) BlockFree(&pool_, b, 3000, 0);
  EXPECT_EQ(BlockFreeCount(&pool_, 4), 60u);
}

// Pages of the common buffer in memory now, of the `bytes` from `start` (page-aligned).
size_t resident_pages(const uint8_t* start, size_t bytes) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in((bytes + page - 1) / page);
  if (mincore(const_cast<uint8_t*>(start), bytes, in.data()) != 0) return SIZE_MAX;
  size_t n = 0;
  for (unsigned char c : in) n += c & 1;
  return n;
}

// A pool costs only the blocks it has handed out: the pages of blocks never taken are never
// touched. Blocks still go first to last, a freed one before any never taken.
TEST_F(BlockPoolTest, BlocksNeverTakenCostNoMemory) {
  ASSERT_EQ(reinterpret_cast<uintptr_t>(pool_.base) % static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)), 0u);
  EXPECT_EQ(resident_pages(pool_.base, pool_.size), 0u) << "a new pool touched its blocks";
  uint8_t* largest = pool_.classes[4].region;
  const uint32_t block = kBlockClassDescs[4].blockSize;
  void* first = nullptr;
  void* second = nullptr;
  ASSERT_EQ(BlockAlloc(&pool_, 4096, 0, &first), 0u);
  ASSERT_EQ(BlockAlloc(&pool_, 4096, 0, &second), 0u);
  EXPECT_EQ(first, largest);
  EXPECT_EQ(second, largest + block);
  memset(first, 1, block);  // a block of 4096 bytes spans two pages at most
  EXPECT_LE(resident_pages(pool_.base, pool_.size), 2u);
  EXPECT_EQ(BlockFreeCount(&pool_, 4), 58u);
  BlockFree(&pool_, first, 4096, 0);
  void* again = nullptr;
  ASSERT_EQ(BlockAlloc(&pool_, 4096, 0, &again), 0u);
  EXPECT_EQ(again, first) << "the freed block comes before the never taken";
  void* third = nullptr;
  ASSERT_EQ(BlockAlloc(&pool_, 4096, 0, &third), 0u);
  EXPECT_EQ(third, largest + 2 * block);
  for (void* b : {again, second, third}) BlockFree(&pool_, b, 4096, 0);
  EXPECT_EQ(BlockFreeCount(&pool_, 4), 60u);
  EXPECT_LE(resident_pages(pool_.base, pool_.size), 3u) << "only what was used";
}

TEST_F(BlockPoolTest, HeapBlocksComeAndGoThroughTheHeap) {
  size_t before = cehost::ndis::live_allocations();
  void* heap = nullptr;
  ASSERT_EQ(BlockAlloc(&pool_, 10000, 1, &heap), 0u);
  EXPECT_EQ(cehost::ndis::live_allocations(), before + 1);
  EXPECT_EQ(BlockPhysicalAddress(&pool_, heap), 0u);
  // Freeing a heap pointer through the pool routine frees it to the heap.
  BlockFree(&pool_, heap, 10000, 0);
  EXPECT_EQ(cehost::ndis::live_allocations(), before);
  for (uint32_t cls = 0; cls < kBlockClasses; ++cls)
    EXPECT_EQ(BlockFreeCount(&pool_, cls), kBlockClassDescs[cls].regionSize / kBlockClassDescs[cls].blockSize);
}

TEST_F(BlockPoolTest, PhysicalAddressesFollowTheCommonBuffer) {
  EXPECT_NE(pool_.physical.LowPart, 0u);
  EXPECT_EQ(BlockPhysicalAddress(&pool_, pool_.base), pool_.physical.LowPart);
  EXPECT_EQ(BlockPhysicalAddress(&pool_, pool_.base + 5000), pool_.physical.LowPart + 5000);
  EXPECT_EQ(BlockPhysicalAddress(&pool_, pool_.base + pool_.size), 0u);
  int local = 0;
  EXPECT_EQ(BlockPhysicalAddress(&pool_, &local), 0u);
}

TEST(BlockPoolLife, DestroyIsSafeOnAPoolNeverMadeAndAfterward) {
  BlockPool pool{};
  BlockPoolDestroy(&pool);
  ASSERT_EQ(BlockPoolCreate(&pool), 0u);
  BlockPoolDestroy(&pool);
  BlockPoolDestroy(&pool);
  void* block = nullptr;
  EXPECT_EQ(BlockAlloc(&pool, 64, 0, &block), 5u);
}

}  // namespace

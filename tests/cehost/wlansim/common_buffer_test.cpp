// Common buffers: fake physical addresses, what the DMA model finds behind them, and release.
#include <gtest/gtest.h>

#include "common_buffer.h"

using namespace cehost::wlansim;

TEST(WlanCommonBuffer, AddressesResolveInsideTheirBufferOnly) {
  uint32_t physical = 0;
  auto* pool = static_cast<uint8_t*>(common_buffer_alloc(395776, &physical));
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(physical % 4096, 0u);
  EXPECT_EQ(pool[0], 0);
  EXPECT_EQ(pool[395775], 0);
  uint32_t available = 0;
  EXPECT_EQ(common_buffer_resolve(nullptr, physical + 100, &available), pool + 100);
  EXPECT_EQ(available, 395776u - 100);
  EXPECT_EQ(common_buffer_resolve(nullptr, physical + 395776, &available), nullptr) << "one past the end";
  EXPECT_EQ(available, 0u);
  EXPECT_EQ(common_buffer_resolve(nullptr, physical - 1, &available), nullptr);
  EXPECT_EQ(common_buffer_resolve(nullptr, 0x13BFF000, &available), nullptr);

  uint32_t other = 0;
  void* second = common_buffer_alloc(2048, &other);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(other, physical);
  EXPECT_FALSE(common_buffer_free(pool, other)) << "memory and address of different buffers";
  EXPECT_FALSE(common_buffer_free(pool, physical + 4096));
  EXPECT_TRUE(common_buffer_free(pool, physical));
  EXPECT_FALSE(common_buffer_free(pool, physical)) << "freed once";
  EXPECT_EQ(common_buffer_resolve(nullptr, physical, &available), nullptr);
  EXPECT_TRUE(common_buffer_free(second, other));
  EXPECT_EQ(common_buffers_live(), 0u);
}

TEST(WlanCommonBuffer, SizesAndSlotsAreBounded) {
  uint32_t physical = 0;
  EXPECT_EQ(common_buffer_alloc(0, &physical), nullptr);
  EXPECT_EQ(common_buffer_alloc(kCommonBufferStride + 1, &physical), nullptr);
  void* taken[kCommonBufferSlots];
  uint32_t addresses[kCommonBufferSlots];
  for (uint32_t i = 0; i < kCommonBufferSlots; i++) {
    taken[i] = common_buffer_alloc(64, &addresses[i]);
    ASSERT_NE(taken[i], nullptr) << i;
  }
  EXPECT_EQ(common_buffer_alloc(64, &physical), nullptr) << "every slot taken";
  ASSERT_TRUE(common_buffer_free(taken[3], addresses[3]));
  void* again = common_buffer_alloc(64, &physical);
  EXPECT_NE(again, nullptr);
  EXPECT_EQ(physical, addresses[3]) << "the freed slot serves again";
  ASSERT_TRUE(common_buffer_free(again, physical));
  for (uint32_t i = 0; i < kCommonBufferSlots; i++)
    if (i != 3) {
      EXPECT_TRUE(common_buffer_free(taken[i], addresses[i]));
    }
}

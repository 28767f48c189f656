#include "media_buffer.h"

#include <gtest/gtest.h>
#include <string.h>

namespace {

class FramePool : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = MediaBuffer_Create(0);
    ASSERT_NE(pool_, nullptr);
    ASSERT_EQ(AllocateFrames(pool_, 50, 160), 0);
  }
  void TearDown() override { MediaBuffer_Destroy(pool_); }
  bool write(uint32_t timestamp, uint32_t length = 4, uint8_t cn = 0) {
    MediaFrame* slot = MediaBuffer_NextWrite(pool_);
    if (!slot) return false;
    memset(slot->data, static_cast<int>(timestamp & 0xFF), length);
    slot->length = length;
    slot->timestamp = timestamp;
    slot->cn_flag = cn;
    slot->in_use = 1;
    MediaBuffer_CommitWrite(pool_);
    return true;
  }
  MediaBuffer* pool_ = nullptr;
};

TEST_F(FramePool, HoldsFortyNineAndDropsTheNewestWhenFull) {
  for (uint32_t i = 0; i < 49; ++i) ASSERT_TRUE(write(i)) << i;
  EXPECT_EQ(MediaBuffer_Count(pool_), 49u);
  // The queue is kept; the new frame goes.
  EXPECT_FALSE(write(99));
  EXPECT_EQ(MediaBuffer_Count(pool_), 49u);
  uint32_t oldest = 0;
  ASSERT_EQ(MediaBuffer_PeekTimestamp(pool_, &oldest), 0);
  EXPECT_EQ(oldest, 0u);
  ASSERT_NE(MediaBuffer_Pop(pool_), nullptr);
  EXPECT_TRUE(write(50));
}

TEST_F(FramePool, CountWrapsAroundTheRing) {
  pool_->write_index = 3;
  pool_->read_index = 47;
  EXPECT_EQ(MediaBuffer_Count(pool_), 6u);
}

TEST_F(FramePool, PopCopyOfAnEmptyFrameFailsAndKeepsIt) {
  ASSERT_TRUE(write(7, 0));
  uint8_t data[160];
  MediaFrame out{};
  out.data = data;
  EXPECT_EQ(MediaBuffer_PopCopy(pool_, &out), -1);
  EXPECT_EQ(MediaBuffer_Count(pool_), 1u);
}

TEST_F(FramePool, PopCopyTakesTheOldestFrame) {
  ASSERT_TRUE(write(7, 4));
  MediaFrame* slot = MediaBuffer_NextWrite(pool_);
  ASSERT_NE(slot, nullptr);
  uint8_t data[160];
  MediaFrame out{};
  out.data = data;
  ASSERT_EQ(MediaBuffer_PopCopy(pool_, &out), 0);
  EXPECT_EQ(out.timestamp, 7u);
  EXPECT_EQ(out.length, 4u);
  EXPECT_EQ(out.in_use, 1u);
  EXPECT_EQ(out.data, data);
  EXPECT_EQ(MediaBuffer_Count(pool_), 0u);
  EXPECT_EQ(MediaBuffer_PopCopy(pool_, &out), -1);
}

TEST_F(FramePool, FindFlagLooksOnlyAtQueuedFramesAcrossTheWrap) {
  pool_->write_index = 48;
  pool_->read_index = 48;
  ASSERT_TRUE(write(1, 4, 0));  // slot 48
  ASSERT_TRUE(write(2, 4, 0));  // slot 49
  pool_->frames[0].cn_flag = 1;  // not queued
  EXPECT_EQ(MediaBuffer_FindFlag(pool_, 1, 3), -1);
  pool_->frames[49].cn_flag = 1;
  EXPECT_EQ(MediaBuffer_FindFlag(pool_, 1, 3), 0);
  ASSERT_TRUE(write(3, 4, 1));  // slot 0
  pool_->frames[49].cn_flag = 0;
  EXPECT_EQ(MediaBuffer_FindFlag(pool_, 1, 2), -1);
  EXPECT_EQ(MediaBuffer_FindFlag(pool_, 1, 3), 0);
}

TEST_F(FramePool, AllocateFramesReplacesAndEmpties) {
  ASSERT_TRUE(write(1));
  ASSERT_EQ(AllocateFrames(pool_, 10, 722), 0);
  EXPECT_EQ(pool_->frame_count, 10u);
  EXPECT_EQ(MediaBuffer_Count(pool_), 0u);
  EXPECT_EQ(AllocateFrames(pool_, 0, 10), -1);
  EXPECT_EQ(AllocateFrames(nullptr, 10, 10), -1);
}

TEST(FramePoolEmpty, PoolWithoutFramesReadsAsEmpty) {
  MediaBuffer* pool = MediaBuffer_Create(0);
  ASSERT_NE(pool, nullptr);
  uint32_t timestamp = 0;
  EXPECT_EQ(MediaBuffer_Pop(pool), nullptr);
  EXPECT_EQ(MediaBuffer_PeekTimestamp(pool, &timestamp), -1);
  EXPECT_EQ(MediaBuffer_Count(pool), 0u);
  EXPECT_EQ(MediaBuffer_NextWrite(pool), nullptr);
  EXPECT_EQ(MediaBuffer_FindFlag(pool, 0, 3), -1);
  EXPECT_EQ(MediaBuffer_Destroy(pool), 0);
  MediaBuffer* sized = MediaBuffer_Create(4);
  ASSERT_NE(sized, nullptr);
  EXPECT_EQ(sized->frame_count, 4u);
  EXPECT_EQ(MediaBuffer_Destroy(sized), 0);
}

TEST(FrameList, AddFillsTheHeadThenAppendsCopies) {
  uint8_t a[4] = {1, 2, 3, 4}, b[2] = {5, 6};
  MediaFrame first{1, 1, 100, 4, a, 0, 3};
  MediaFrame second{1, 0, 260, 2, b, 1, 4};
  MediaFrameNode* head = static_cast<MediaFrameNode*>(calloc(1, sizeof(MediaFrameNode)));
  ASSERT_EQ(AddFrmToList(head, &first), 0);
  ASSERT_EQ(AddFrmToList(head, &second), 0);
  a[0] = 9;  // the list holds copies
  EXPECT_EQ(head->data[0], 1);
  EXPECT_EQ(head->marker, 1u);
  EXPECT_EQ(head->packet_kind, 3);
  ASSERT_NE(head->next, nullptr);
  EXPECT_EQ(head->next->timestamp, 260u);
  EXPECT_EQ(head->next->length, 2u);
  EXPECT_EQ(head->next->cn_flag, 1);
  EXPECT_EQ(head->next->next, nullptr);
  MediaMngr_FreeFrameList(head);
}

}  // namespace

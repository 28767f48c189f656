#include "sipstk_msgq.h"

#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <thread>

#include "thread_marks.h"
#include "trace_reader.h"

namespace {

class MessageBox : public ::testing::Test {
 protected:
  void SetUp() override { SIPStack_MM_MsgQCreate(&g_sipMmMsgQueue); }
  void TearDown() override { SIPStack_MM_MsgQDestroy(&g_sipMmMsgQueue); }
  bool event_set() { return WaitForSingleObject(g_sipMmMsgQueue.event, 0) == WAIT_OBJECT_0; }
};

TEST_F(MessageBox, PayloadOf279IsWholeAnd280IsCut) {
  imstest::clear_trace();
  uint8_t data[300];
  for (int i = 0; i < 300; ++i) data[i] = static_cast<uint8_t>(i + 1);
  SIPStack_MM_PushEvt(104, 103, data, 279);
  SIPStack_MM_PushEvt(105, 1, data, 280);
  EXPECT_EQ(imstest::read_trace().find("message too long"), imstest::read_trace().rfind("message too long"));
  EXPECT_NE(imstest::read_trace().find("Sip Core: message too long\n"), std::string::npos);
  SipMmMsg msg;
  ASSERT_EQ(SIPStack_MM_MsgQPop(&g_sipMmMsgQueue, &msg), 0);
  EXPECT_EQ(msg.type, 104);
  EXPECT_EQ(msg.code, 103);
  EXPECT_EQ(memcmp(msg.payload, data, 279), 0);
  EXPECT_EQ(msg.payload[279], 0);
  ASSERT_EQ(SIPStack_MM_MsgQPop(&g_sipMmMsgQueue, &msg), 0);
  EXPECT_EQ(memcmp(msg.payload, data, 279), 0);
  EXPECT_EQ(msg.payload[279], 0);
}

TEST_F(MessageBox, TenthPushDropsTheOldest) {
  imstest::clear_trace();
  for (uint8_t i = 1; i <= 10; ++i) SIPStack_MM_PushEvt(i, i, &i, 1);
  std::string log = imstest::read_trace();
  EXPECT_NE(log.find("Sip Core: Overwriting the header\n"), std::string::npos);
  EXPECT_NE(log.find("dropped message type 1 code 1"), std::string::npos);
  for (uint8_t i = 2; i <= 10; ++i) {
    SipMmMsg msg;
    ASSERT_EQ(SIPStack_MM_MsgQPop(&g_sipMmMsgQueue, &msg), 0);
    EXPECT_EQ(msg.type, i);
    EXPECT_EQ(msg.payload[0], i);
  }
  EXPECT_FALSE(event_set());
}

TEST_F(MessageBox, PopBlocksUntilThePush) {
  std::atomic<int> type{0};
  std::atomic<long> readerId{0};
  std::atomic<bool> returned{false};
  std::thread reader([&] {
    readerId = static_cast<long>(gettid());
    SipMmMsg msg;
    if (SIPStack_MM_MsgQPop(&g_sipMmMsgQueue, &msg) == 0) type = msg.type;
    returned = true;
  });
  EXPECT_TRUE(imstest::returned_or_waits(readerId, [&] { return returned.load(); }));
  EXPECT_FALSE(returned) << "the pop returned from an empty box";
  SIPStack_MM_PushEvt(255, 3, nullptr, 0);
  reader.join();
  EXPECT_EQ(type.load(), 255);
  EXPECT_FALSE(event_set()) << "the pop that empties the box resets the event";
}

TEST_F(MessageBox, EmptyPayloadKeepsTypeAndCode) {
  SIPStack_MM_PushEvt(0x1FE, 0x107, "ignored", 0);  // cut to the low 8 bits
  SipMmMsg msg;
  ASSERT_EQ(SIPStack_MM_MsgQPop(&g_sipMmMsgQueue, &msg), 0);
  EXPECT_EQ(msg.type, 0xFE);
  EXPECT_EQ(msg.code, 0x07);
  for (uint8_t b : msg.payload) ASSERT_EQ(b, 0);
}

TEST_F(MessageBox, PopOfAnEmptySlotAfterAFailedWaitReturnsOne) {
  // A set event with nothing queued (as after a failed wait) finds the oldest slot empty.
  SetEvent(g_sipMmMsgQueue.event);
  SipMmMsg msg;
  EXPECT_EQ(SIPStack_MM_MsgQPop(&g_sipMmMsgQueue, &msg), 1);
}

}  // namespace

#include "sipstk_queue.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include "trace_reader.h"

namespace {

class EventRings : public ::testing::Test {
 protected:
  void SetUp() override {
    memset(&g_sipQueue, 0, sizeof g_sipQueue);
    memset(&g_mediaQueue, 0, sizeof g_mediaQueue);
    qel_sched_events_create();
    sipEvent_ = CreateEventW(nullptr, TRUE, FALSE, u"SipEvent");
    mediaEvent_ = CreateEventW(nullptr, TRUE, FALSE, u"MediaEvent");
  }
  void TearDown() override {
    RVB_FlushQueue(&g_sipQueue);
    RVB_FlushQueue(&g_mediaQueue);
    CloseHandle(sipEvent_);
    CloseHandle(mediaEvent_);
    qel_sched_events_close();
  }
  bool is_set(HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }
  static void* tagged(int n) {
    int* p = static_cast<int*>(malloc(sizeof(int)));
    *p = n;
    return p;
  }
  HANDLE sipEvent_ = 0, mediaEvent_ = 0;
};

TEST_F(EventRings, HoldsTwentyNineAndKeepsOrder) {
  imstest::clear_trace();
  for (int i = 0; i < 29; ++i) ASSERT_EQ(RVB_EnQMessage(SIP_NETWORK_EVENT, tagged(i), 4, nullptr), 0) << i;
  void* extra = tagged(99);
  EXPECT_EQ(RVB_EnQMessage(SIP_NETWORK_EVENT, extra, 4, nullptr), -1);
  free(extra);  // a refused post leaves the buffer with the caller
  EXPECT_NE(imstest::read_trace().find("RVB_EnQMessage : Q Full\n"), std::string::npos);
  for (int i = 0; i < 29; ++i) {
    SipQueueMsg msg{};
    ASSERT_EQ(RVB_DeQMessage(&msg, &g_sipQueue, SCHED_EVENT_SIP), 1);
    EXPECT_EQ(*static_cast<int*>(msg.data), i);
    EXPECT_EQ(msg.length, 4);
    free(msg.data);
  }
  EXPECT_FALSE(is_set(sipEvent_));
}

TEST_F(EventRings, EmptyTakeLeavesTheEventAlone) {
  SetEvent(sipEvent_);
  SipQueueMsg msg{};
  msg.type = 7;
  EXPECT_EQ(RVB_DeQMessage(&msg, &g_sipQueue, SCHED_EVENT_SIP), 0);
  EXPECT_EQ(msg.type, 0xFFFF);
  EXPECT_TRUE(is_set(sipEvent_));
}

TEST_F(EventRings, PostSetsAndLastTakeResets) {
  EXPECT_FALSE(is_set(sipEvent_));
  RVB_EnQMessage(SIP_TIMER_REQUEST, nullptr, 0, nullptr);
  EXPECT_TRUE(is_set(sipEvent_));
  RVB_EnQMessage(SIP_TIMER_REQUEST, nullptr, 0, nullptr);
  SipQueueMsg msg{};
  RVB_DeQMessage(&msg, &g_sipQueue, SCHED_EVENT_SIP);
  EXPECT_TRUE(is_set(sipEvent_)) << "one entry still queued";
  RVB_DeQMessage(&msg, &g_sipQueue, SCHED_EVENT_SIP);
  EXPECT_FALSE(is_set(sipEvent_));
  RVB_EnQMessage(SIP_INIT_EVENT, nullptr, 0, nullptr);
  EXPECT_TRUE(is_set(sipEvent_));
}

TEST_F(EventRings, WaitDrainsSipBeforeMedia) {
  RVB_EnQMessage(SIP_INIT_EVENT, nullptr, 0, nullptr);
  RVB_EnQMessage(SIP_TIMER_REQUEST, nullptr, 0, nullptr);
  RVB_EnQMediaMessage(0, nullptr, 0, nullptr);
  SipQueueMsg msg{};
  EXPECT_EQ(qel_sched_events_wait(), SCHED_EVENT_SIP);
  RVB_DeQMessage(&msg, &g_sipQueue, SCHED_EVENT_SIP);
  EXPECT_EQ(qel_sched_events_wait(), SCHED_EVENT_SIP);
  RVB_DeQMessage(&msg, &g_sipQueue, SCHED_EVENT_SIP);
  EXPECT_EQ(qel_sched_events_wait(), SCHED_EVENT_MEDIA);
  RVB_DeQMessage(&msg, &g_mediaQueue, SCHED_EVENT_MEDIA);
  EXPECT_FALSE(is_set(mediaEvent_));
}

TEST_F(EventRings, TimerEventSetByAnyoneIsReported) {
  HANDLE timer = CreateEventW(nullptr, TRUE, FALSE, u"TimerEvent");
  SetEvent(timer);
  EXPECT_EQ(qel_sched_events_wait(), SCHED_EVENT_TIMER);
  EXPECT_EQ(qel_sched_event_reset(0, SCHED_EVENT_TIMER), 0);
  CloseHandle(timer);
}

TEST_F(EventRings, UnknownKindIsRefused) {
  EXPECT_EQ(qel_sched_event_set(0, 3), -1);
  EXPECT_EQ(qel_sched_event_reset(0, 8), -1);
}

TEST_F(EventRings, FlushAcrossTheWrapFreesEveryBuffer) {
  SipQueueMsg msg{};
  for (int i = 0; i < 25; ++i) {
    RVB_EnQMessage(SIP_NETWORK_EVENT, nullptr, 0, nullptr);
    RVB_DeQMessage(&msg, &g_sipQueue, SCHED_EVENT_SIP);
  }
  // Entries now lie in slots 25..29 and 0..4; leak checking proves every buffer is freed.
  for (int i = 0; i < 10; ++i) RVB_EnQMessage(SIP_NETWORK_EVENT, tagged(i), 4, tagged(100 + i));
  RVB_EnQMessage(SIP_NETWORK_EVENT, nullptr, 0, nullptr);  // nothing to free
  EXPECT_LT(g_sipQueue.write, g_sipQueue.read);
  RVB_FlushQueue(&g_sipQueue);
  EXPECT_EQ(g_sipQueue.read, g_sipQueue.write);
  EXPECT_EQ(RVB_DeQMessage(&msg, &g_sipQueue, SCHED_EVENT_SIP), 0);
}

TEST_F(EventRings, MediaRingIsSeparate) {
  ASSERT_EQ(RVB_EnQMediaMessage(1, tagged(5), 4, nullptr), 0);
  EXPECT_TRUE(is_set(mediaEvent_));
  EXPECT_FALSE(is_set(sipEvent_));
  SipQueueMsg msg{};
  EXPECT_EQ(RVB_DeQMessage(&msg, &g_sipQueue, SCHED_EVENT_SIP), 0);
  ASSERT_EQ(RVB_DeQMessage(&msg, &g_mediaQueue, SCHED_EVENT_MEDIA), 1);
  EXPECT_EQ(msg.type, 1);
  free(msg.data);
}

TEST_F(EventRings, APostWhoseEventCannotBeSetLeavesNothingQueued) {
  imstest::clear_trace();
  ASSERT_EQ(RVB_EnQMessage(SIP_INIT_EVENT, nullptr, 0, nullptr), 0);
  qel_sched_events_close();  // as after the scheduler's loop has ended
  for (auto post : {RVB_EnQMessage, RVB_EnQMediaMessage}) {
    void* data = tagged(1);
    void* aux = tagged(2);
    EXPECT_EQ(post(SIP_NETWORK_EVENT, data, 4, aux), -1);
    free(data);  // a refused post leaves the buffers with the caller
    free(aux);
  }
  EXPECT_NE(imstest::read_trace().find("RVB_EnQMessage : event not set"), std::string::npos);
  // Only the entry posted before is there; the flush in TearDown frees nothing twice.
  SipQueueMsg msg{};
  ASSERT_EQ(RVB_DeQMessage(&msg, &g_sipQueue, SCHED_EVENT_SIP), 1);
  EXPECT_EQ(msg.type, SIP_INIT_EVENT);
  EXPECT_EQ(RVB_DeQMessage(&msg, &g_sipQueue, SCHED_EVENT_SIP), 0);
  EXPECT_EQ(RVB_DeQMessage(&msg, &g_mediaQueue, SCHED_EVENT_MEDIA), 0);
}

}  // namespace

#include "dtmf_codec.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <vector>

#include "media_fixture.h"
#include "media_send_request.h"
#include "qel_platform.h"

namespace {

struct Sent {
  uint32_t at;  // ms after the key went down
  uint8_t event, flags;
  uint16_t duration;
  uint32_t marker, timestamp;
};

class DtmfEncoder : public mediatest::SteppedTimers {
 protected:
  void SetUp() override {
    SteppedTimers::SetUp();
    pool_ = MediaBuffer_Create(0);
    ASSERT_EQ(DTMF_Init(pool_, 6), 0);
    ASSERT_EQ(DTMF_Control(1), 1);
    start_ = qel_get_tick_count();
    onMedia = [this](SipQueueMsg& msg) {
      auto* request = static_cast<MediaSendRequest*>(msg.data);
      EXPECT_EQ(request->session_id, 6);
      EXPECT_EQ(request->payload_kind, static_cast<uint32_t>(MEDIA_SEND_DTMF));
      free(msg.data);
      MediaFrameNode* list = nullptr;
      ASSERT_EQ(DTMF_Enc_RTP(&list), 1);
      ASSERT_NE(list, nullptr);
      EXPECT_EQ(list->next, nullptr);
      EXPECT_EQ(list->length, 4u);
      EXPECT_EQ(list->packet_kind, MEDIA_PACKET_DTMF);
      sent_.push_back({qel_get_tick_count() - start_, list->data[0], list->data[1],
                       static_cast<uint16_t>((list->data[2] << 8) | list->data[3]), list->marker, list->timestamp});
      MediaMngr_FreeFrameList(list);
    };
  }
  void TearDown() override {
    DTMF_UnInit();
    MediaBuffer_Destroy(pool_);
    SteppedTimers::TearDown();
  }
  MediaBuffer* pool_ = nullptr;
  uint32_t start_ = 0;
  std::vector<Sent> sent_;
};

TEST_F(DtmfEncoder, HeldKeyUpdatesThenEndsWithFourEndPackets) {
  EXPECT_EQ(QELIMS_Send_DTMF(5, DTMF_KEY_DOWN), 1);
  run_for(130);
  EXPECT_EQ(Qel_DTMF_CallBack(DTMF_KEY_UP, 5, 0, DTMF_VOLUME), 4);
  run_for(400);
  struct Expect {
    uint32_t at;
    uint16_t duration;
    uint8_t flags;
    uint32_t marker;
  } expected[] = {{0, 1, 0x0A, 1},      {50, 400, 0x0A, 0},   {100, 800, 0x0A, 0},  {130, 1040, 0x8A, 0},
                  {180, 1040, 0x8A, 0}, {230, 1040, 0x8A, 0}, {280, 1040, 0x8A, 0}};
  ASSERT_EQ(sent_.size(), std::size(expected));
  for (size_t i = 0; i < sent_.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(sent_[i].at, expected[i].at, 2);
    EXPECT_EQ(sent_[i].event, 5);
    EXPECT_NEAR(sent_[i].duration, expected[i].duration, 16);
    EXPECT_EQ(sent_[i].flags, expected[i].flags);
    EXPECT_EQ(sent_[i].marker, expected[i].marker);
    // No capture hook: every packet of the event carries the key-down tick.
    EXPECT_EQ(sent_[i].timestamp, start_);
  }
}

TEST_F(DtmfEncoder, QuickPressStillSendsThreeRetransmissions) {
  QELIMS_Send_DTMF(11, DTMF_KEY_DOWN);
  run_for(20);
  QELIMS_Send_DTMF(11, DTMF_KEY_UP);
  run_for(300);
  ASSERT_EQ(sent_.size(), 5u);
  for (size_t i = 1; i < 5; ++i) EXPECT_EQ(sent_[i].flags, 0x8A);
}

TEST_F(DtmfEncoder, ReleaseOfAnotherEventEndsThePressedOne) {
  QELIMS_Send_DTMF(3, DTMF_KEY_DOWN);
  run_for(10);
  QELIMS_Send_DTMF(7, DTMF_KEY_UP);
  run_for(10);
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[1].event, 3);
}

TEST_F(DtmfEncoder, RefusesUnnamedEventsAndKeysWhileStopped) {
  EXPECT_EQ(Qel_DTMF_CallBack(DTMF_KEY_DOWN, 17, 0, DTMF_VOLUME), 0);
  EXPECT_EQ(MediaBuffer_Count(pool_), 0u);
  ASSERT_EQ(DTMF_UnInit(), 0);
  EXPECT_EQ(DTMF_UnInit(), 0);  // a stopped encoder stays stopped
  EXPECT_EQ(Qel_DTMF_CallBack(DTMF_KEY_DOWN, 1, 0, DTMF_VOLUME), 0);
  ASSERT_EQ(DTMF_Init(pool_, 6), 0);
  EXPECT_EQ(Qel_DTMF_CallBack(DTMF_KEY_DOWN, 1, 0, DTMF_VOLUME), 0);  // not started yet
  run_for(100);
  EXPECT_TRUE(sent_.empty());
}

TEST_F(DtmfEncoder, UninitWhileTheKeyIsHeldStopsTheTimerChain) {
  QELIMS_Send_DTMF(9, DTMF_KEY_DOWN);
  run_for(10);
  ASSERT_EQ(DTMF_UnInit(), 0);
  run_for(200);
  EXPECT_EQ(sent_.size(), 1u);
}

TEST_F(DtmfEncoder, DurationWrapsAfterEightSeconds) {
  QELIMS_Send_DTMF(0, DTMF_KEY_DOWN);
  run_for(30);
  sent_.clear();
  cehost::clock_advance(8200);
  QELIMS_Send_DTMF(0, DTMF_KEY_REPEAT);
  run_for(1);
  ASSERT_FALSE(sent_.empty());
  EXPECT_EQ(sent_[0].duration, static_cast<uint16_t>((8230 + 0) * 8));
}

}  // namespace

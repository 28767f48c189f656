#include "qos_controller.h"

#include <gtest/gtest.h>

#include <vector>

#include "media_mngr.h"

namespace {

std::vector<QosPackedParams> g_hooked;
void record_hook(int32_t code, const QosPackedParams* params) {
  EXPECT_EQ(code, 0);
  g_hooked.push_back(*params);
}

// A session as the QoS controller sees it, with a received report of one block.
class QosController : public ::testing::Test {
 protected:
  void SetUp() override {
    g_hooked.clear();
    session_.rtcp_recv = &report_;
    session_.codec_control = record_hook;
    start(34, 64);
  }
  void start(int16_t payloadType, uint32_t bandwidth) {
    session_.payload_type = payloadType;
    session_.bandwidth = bandwidth;
    ASSERT_EQ(Initialize_QoS_Controller(&session_), 1);
  }
  int report(uint32_t jitter, uint8_t lost, uint32_t ssrc = 0x1234) {
    report_.ssrc = ssrc;
    report_.jitter[0] = jitter;
    report_.fraction_lost[0] = lost;
    return MultiMedia_QoS_Controller(&session_);
  }
  void set(int32_t skip, int32_t iPeriod, int32_t qp) {
    session_.qos.video.skip_frames.value = skip;
    session_.qos.video.i_period.value = iPeriod;
    session_.qos.video.qp.value = qp;
  }
  QosVideoControl& video() { return session_.qos.video; }
  MediaSession session_{};
  RtcpContext report_{};
};

TEST_F(QosController, CongestionRaisesTheQuantiser) {
  EXPECT_EQ(report(150, 0), QOS_DONE);
  EXPECT_EQ(session_.qos.utilisation, 201600);
  EXPECT_EQ(video().qp.value, 12);
  ASSERT_EQ(g_hooked.size(), 1u);
  EXPECT_EQ(g_hooked[0].i_period, 5);
  EXPECT_EQ(g_hooked[0].skip_frames, 0);
  EXPECT_EQ(g_hooked[0].qp, 12);
}

TEST_F(QosController, LowUtilisationRecoversInTheSameReport) {
  start(34, 500000);
  EXPECT_EQ(report(150, 0), QOS_DONE);
  EXPECT_EQ(session_.qos.utilisation, 25);
  EXPECT_EQ(video().qp.value, 10);
  EXPECT_EQ(g_hooked.size(), 2u);
}

TEST_F(QosController, DegradingCarriesLikeAnOdometer) {
  set(0, 15, 20);
  EXPECT_EQ(report(150, 0), QOS_DONE);
  EXPECT_EQ(video().skip_frames.value, 1);
  EXPECT_EQ(video().i_period.value, 1);
  EXPECT_EQ(video().qp.value, 6);
  set(15, 15, 20);
  g_hooked.clear();
  EXPECT_EQ(report(150, 0), QOS_ERR_VIDEO_STEP);
  EXPECT_EQ(video().skip_frames.value, 15);
  EXPECT_TRUE(g_hooked.empty());
}

TEST_F(QosController, ReportsFromASecondSourceAreRejected) {
  EXPECT_EQ(report(150, 0, 0xAAAA), QOS_DONE);
  int32_t qp = video().qp.value;
  EXPECT_EQ(report(150, 0, 0xBBBB), QOS_ERR_VALIDATE);
  EXPECT_EQ(video().qp.value, qp);
}

TEST_F(QosController, ZeroBandwidthCountsAsOne) {
  start(0, 0);
  EXPECT_EQ(report(3, 1), QOS_DONE);
  EXPECT_EQ(session_.bandwidth, 1u);
  EXPECT_EQ(session_.qos.audio.utilisation, 5300 * 256);
  EXPECT_EQ(session_.qos.audio.jitter, 3);
  EXPECT_EQ(session_.qos.audio.fraction_lost, 1);
}

TEST_F(QosController, OtherPayloadTypesHaveNoRateStep) {
  start(97, 64);
  EXPECT_EQ(report(3, 1), QOS_ERR_NO_RATE_STEP);
}

TEST(QosKeyParams, StepWithinTheirBoundsOnly) {
  QosKeyParam qp{20, 20, 6, 2};
  EXPECT_EQ(QoS_Degrade(&qp), 1);
  EXPECT_EQ(qp.value, 20);
  EXPECT_EQ(QoS_Improve(&qp), 1);
  EXPECT_EQ(qp.value, 18);
  QosKeyParam out{30, 20, 6, 2};
  EXPECT_EQ(QoS_Degrade(&out), QOS_ERR_OUT_OF_BOUNDS_DEGRADE);
  EXPECT_EQ(QoS_SetWorst(&out), QOS_ERR_OUT_OF_BOUNDS_DEGRADE);
  EXPECT_EQ(QoS_Improve(&out), QOS_ERR_OUT_OF_BOUNDS_IMPROVE);
  EXPECT_EQ(QoS_SetBest(&out), QOS_ERR_OUT_OF_BOUNDS_IMPROVE);
  EXPECT_EQ(out.value, 30);
}

}  // namespace

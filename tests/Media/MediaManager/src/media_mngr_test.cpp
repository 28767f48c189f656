#include "media_mngr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "cehost/host.h"
#include "dtmf_codec.h"
#include "media_dispatch.h"
#include "media_fixture.h"
#include "media_net.h"
#include "proc_counts.h"
#include "qel_ims_call.h"
#include "sipstk_msgq.h"
#include "trace_reader.h"

namespace {

using mediatest::be16;
using mediatest::be32;

std::vector<uint32_t> g_codecCalls;  // direction of each open (+0), close (+100), wave off (+200)
int record_open(uint32_t direction, MediaBuffer*, uint32_t, uint16_t, int16_t, int16_t) {
  g_codecCalls.push_back(direction);
  return 0;
}
int record_close(uint32_t direction) {
  g_codecCalls.push_back(100 + direction);
  return 0;
}
int record_wave(uint32_t direction, uint32_t on, uint32_t) {
  if (!on) g_codecCalls.push_back(200 + direction);
  return 0;
}

// The manager with the timer service on the stepped clock; the test plays the polling
// thread too (the layer's own thread sleeps on the device clock). Sessions live on the
// test's own address.
class MediaManager : public mediatest::SteppedTimers {
 protected:
  void SetUp() override {
    SteppedTimers::SetUp();
    address_ = mediatest::test_address();
    ASSERT_TRUE(cehost::set_own_address(address_));
    SIPStack_MM_MsgQCreate(&g_sipMmMsgQueue);
    ASSERT_EQ(MediaMngr_Init(), 0);
    onMedia = [](SipQueueMsg& msg) { MediaMngrHandleRTPSendEvent(msg.data, msg.length); };
    onIdle = [] { poll_media_sockets(); };
    g_codecCalls.clear();
    VadMode = 2;
  }
  void TearDown() override {
    EXPECT_EQ(MediaMngr_Shutdown(), 0);
    SIPStack_MM_MsgQDestroy(&g_sipMmMsgQueue);
    SteppedTimers::TearDown();
  }
  // What the polling thread does: the receive hook for each readable media socket.
  static void poll_media_sockets() {
    for (const MediaRecvChannel& channel : g_mediaChannels) {
      if (channel.socket == MEDIA_CHANNEL_FREE) continue;
      SOCKET s = channel.socket;
      for (int i = 0; i < 100; ++i) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(s, &readable);
        timeval now{0, 0};
        if (select(0, &readable, nullptr, nullptr, &now) <= 0) break;
        SIPStack_MM_MediaRecvCallback(s);
      }
    }
  }
  // Polls until `done`, in real time.
  bool received(const std::function<bool()>& done) {
    return imstest::eventually([&] {
      poll_media_sockets();
      return done();
    });
  }
  uint16_t create(uint16_t port, uint32_t bandwidth = 64) {
    uint16_t id = 0xFFFF;
    EXPECT_EQ(QEL_MediaMngr_CreateSession(7, port, &id, bandwidth), 0);
    return id;
  }
  MediaSession& session(uint16_t id) { return g_mediaMngr.sessions[id]; }
  int messages_of_type(uint8_t type) {
    int count = 0;
    SipMmMsgQueue& box = g_sipMmMsgQueue;
    for (uint16_t at = box.read; at != box.write; at = (at + 1) % SIP_MM_SLOTS)
      if (box.slot[at].type == type) ++count;
    return count;
  }
  std::string address_;
};

TEST_F(MediaManager, CreateTakesTheLowestFreeSessionUntilThePollTableIsFull) {
  std::vector<uint16_t> ids;
  for (uint16_t i = 0; i < 5; ++i) ids.push_back(create(static_cast<uint16_t>(45000 + 10 * i)));
  EXPECT_EQ(ids, (std::vector<uint16_t>{0, 1, 2, 3, 4}));
  uint16_t id = 0xFFFF;
  // Ten media sockets fill the polling table: the next set-up fails and frees its slot.
  EXPECT_EQ(QEL_MediaMngr_CreateSession(7, 45100, &id, 64), -1);
  EXPECT_EQ(MediaMngr_LastError(), MEDIA_ERR_INIT_RTP);
  EXPECT_EQ(session(5).in_use, 0u);
  ASSERT_EQ(MediaMngr_ReleaseSession(2), 0);
  EXPECT_EQ(create(45100), 2);
  EXPECT_EQ(MediaMngr_ReleaseSession(9), -1);
  EXPECT_EQ(MediaMngr_LastError(), MEDIA_ERR_NOT_IN_USE);
  EXPECT_EQ(session(0).interval->bandwidth, 3u);  // (64 * 50 + 512) >> 10
}

TEST_F(MediaManager, SessionParamsAcceptOnlyTheKnownPayloadTypes) {
  uint16_t id = create(45200);
  EXPECT_EQ(MediaMngr_SetSessionParams(id, 13, address_.c_str(), 45300, 0, 0, -1), -1);
  EXPECT_EQ(MediaMngr_LastError(), MEDIA_ERR_CODEC);
  for (uint16_t payloadType : {34, 97}) {
    EXPECT_EQ(MediaMngr_SetSessionParams(id, payloadType, address_.c_str(), 45300, 0, 0, -1), 0);
    EXPECT_EQ(session(id).codec.open, nullptr);
    EXPECT_EQ(session(id).dtmf.init, nullptr);
  }
  EXPECT_EQ(MediaMngr_SetSessionParams(id, 0, address_.c_str(), 45300, 0, 0, 101), 0);
  EXPECT_NE(session(id).codec.open, nullptr);
  EXPECT_NE(session(id).dtmf.init, nullptr);
  EXPECT_EQ(session(id).rtp_send->dtmf_payload_type, 101);
  EXPECT_EQ(ntohs(session(id).rtp_send->peer.sin_port), 45300);
  EXPECT_EQ(ntohs(session(id).rtcp_send->peer.sin_port), 45301);
  // A DTMF payload type outside 96..127 means none.
  EXPECT_EQ(MediaMngr_SetSessionParams(id, 97, address_.c_str(), 45300, 0, 0, 13), 0);
  EXPECT_EQ(session(id).dtmf.init, nullptr);
  EXPECT_EQ(MediaMngr_SetSessionParams(8, 0, address_.c_str(), 45300, 0, 0, -1), -1);
  EXPECT_EQ(MediaMngr_LastError(), MEDIA_ERR_NOT_IN_USE);
}

TEST_F(MediaManager, VadFollowsComfortNoiseOnlyInMode2) {
  uint16_t id = create(45400);
  struct Case {
    int mode;
    int16_t comfortNoise;
    uint16_t vad;
  } cases[] = {{2, 1, 1}, {2, 0, 0}, {0, 1, 0}, {1, 0, 1}};
  for (const Case& c : cases) {
    VadMode = c.mode;
    ASSERT_EQ(MediaMngr_SetSessionParams(id, 97, address_.c_str(), 45500, 0, c.comfortNoise, -1), 0);
    EXPECT_EQ(session(id).vad, c.vad) << c.mode << " " << c.comfortNoise;
  }
}

TEST_F(MediaManager, EnableNeedsACodecForMediaButNotForRtcp) {
  uint16_t id = create(45600);
  EXPECT_EQ(MediaMngr_EnableSession(id, 7), -1);
  EXPECT_EQ(MediaMngr_LastError(), RVB_MEDIAE_CODEC_NOT_SET);
  ASSERT_EQ(MediaMngr_EnableSession(id, 4), 0);
  EXPECT_EQ(session(id).active, 1u);
  EXPECT_EQ(session(id).timer_armed, 1u);
  run_for(2600);  // an RTCP-only session runs its timer once and sends nothing
  EXPECT_EQ(session(id).timer_armed, 0u);
}

TEST_F(MediaManager, DisableAllStopsBothDirectionsAndTheTimer) {
  uint16_t id = create(45700);
  ASSERT_EQ(MediaMngr_SetSessionParams(id, 97, address_.c_str(), 45800, 0, 0, -1), 0);
  session(id).codec = MediaCodecOps{record_open, record_close, nullptr, nullptr, record_wave};
  ASSERT_EQ(MediaMngr_EnableSession(id, 7), 0);
  EXPECT_EQ(g_codecCalls, (std::vector<uint32_t>{8, 16}));
  ASSERT_EQ(MediaMngr_EnableSession(id, 7), 0);  // a second enable keeps the one timer
  g_codecCalls.clear();
  ASSERT_EQ(MediaMngr_DisableSession(id, 36), 0);
  EXPECT_EQ(g_codecCalls, (std::vector<uint32_t>{224, 124}));
  EXPECT_EQ(session(id).active, 0u);
  EXPECT_EQ(session(id).timer_armed, 0u);
  EXPECT_EQ(MediaMngr_DisableSession(id, 36), -1);
  EXPECT_EQ(MediaMngr_LastError(), MEDIA_ERR_NOT_ACTIVE);
  run_for(10);
  SipTimerContext* timers = SIPStack_MM_GetTimerCtx();
  EXPECT_EQ(timers->head, timers->tail);  // no report timer is left queued
}

TEST_F(MediaManager, EnableFailsBeforeOpeningWhenTheActiveTableIsFull) {
  for (uint16_t i = 0; i < 4; ++i) ASSERT_EQ(MediaMngr_EnableSession(create(static_cast<uint16_t>(46000 + 10 * i)), 4), 0);
  uint16_t fifth = create(46100);
  ASSERT_EQ(MediaMngr_SetSessionParams(fifth, 97, address_.c_str(), 46200, 0, 0, -1), 0);
  session(fifth).codec = MediaCodecOps{record_open, record_close, nullptr, nullptr, record_wave};
  EXPECT_EQ(MediaMngr_EnableSession(fifth, 7), -1);
  EXPECT_EQ(MediaMngr_LastError(), MEDIA_ERR_NO_SESSION);
  EXPECT_TRUE(g_codecCalls.empty());
  EXPECT_EQ(session(fifth).timer_armed, 0u);
}

TEST_F(MediaManager, SendRequestsForDisabledOrDtmflessSessionsSendNothing) {
  uint16_t id = create(46300);
  ASSERT_EQ(MediaMngr_SetSessionParams(id, 97, address_.c_str(), 46400, 0, 0, -1), 0);
  ASSERT_EQ(MediaMngr_EnableSession(id, 5), 0);  // receive only
  auto* request = static_cast<MediaSendRequest*>(malloc(sizeof(MediaSendRequest)));
  *request = MediaSendRequest{static_cast<uint8_t>(id), MEDIA_SEND_AUDIO};
  EXPECT_EQ(MediaMngr_HandleRtpSend(request), 0);
  ASSERT_EQ(MediaMngr_EnableSession(id, 2), 0);
  request = static_cast<MediaSendRequest*>(malloc(sizeof(MediaSendRequest)));
  *request = MediaSendRequest{static_cast<uint8_t>(id), MEDIA_SEND_DTMF};
  EXPECT_EQ(MediaMngr_HandleRtpSend(request), 0);
  EXPECT_EQ(session(id).rtp_send->packet_count, 0u);
  EXPECT_EQ(MediaMngr_HandleRtpSend(nullptr), 0);
}

// Two sessions of the process talk to each other: keys as telephone events, reports both
// ways every 2.5 s.
TEST_F(MediaManager, TwoSessionsExchangeEventsAndReports) {
  uint16_t a = create(46500), b = create(46600);
  ASSERT_EQ(MediaMngr_SetSessionParams(b, 97, address_.c_str(), 46500, 0, 0, -1), 0);
  ASSERT_EQ(MediaMngr_SetSessionParams(a, 97, address_.c_str(), 46600, 0, 0, 101), 0);
  ASSERT_EQ(MediaMngr_EnableSession(a, 7), 0);
  ASSERT_EQ(MediaMngr_EnableSession(b, 5), 0);
  EXPECT_EQ(MediaMngr_SendDTMF(DTMF_KEY_DOWN, 4, 0), 1);
  run_for(60);
  MediaMngr_SendDTMF(DTMF_KEY_UP, 4, 0);
  run_for(200);
  // Six events: down, one update, four ends; the receiving session counts them.
  ASSERT_TRUE(received([&] { return session(b).rtp_recv->packet_count == 6; }));
  EXPECT_EQ(session(b).rtp_recv->audio_payload_type, 101);
  EXPECT_EQ(session(b).rtp_recv->ssrc, session(a).rtp_send->ssrc);
  run_for(2300);  // 2.5 s after the enable
  ASSERT_TRUE(received([&] {
    return session(b).rtcp_recv->packet_type == RTCP_SR && session(a).rtcp_recv->packet_type == RTCP_RR;
  }));
  EXPECT_EQ(session(b).rtcp_recv->ssrc, session(a).rtcp_send->ssrc);
  EXPECT_EQ(session(b).rtcp_recv->sender_packets, 6u);
  EXPECT_EQ(session(a).rtcp_recv->count, 1);
  EXPECT_EQ(session(a).rtcp_recv->ssrc_list[0], session(a).rtp_send->ssrc);
  EXPECT_EQ(session(a).rtcp_recv->highest_sequence[0], 6u);
}

TEST_F(MediaManager, MalformedDatagramsAndAppFloodLeaveTheSessionRunning) {
  uint16_t id = create(46700);
  ASSERT_EQ(MediaMngr_SetSessionParams(id, 97, address_.c_str(), 46800, 0, 0, -1), 0);
  ASSERT_EQ(MediaMngr_EnableSession(id, 7), 0);
  SIPStack_MM_PushEvt(3, 1, "sip", 3);
  mediatest::Peer peer(address_, 46800);
  ASSERT_TRUE(peer.ok());
  std::vector<std::vector<uint8_t>> junk = {{0x80}, {0x8F, 0, 0, 1}, std::vector<uint8_t>(40, 0xFF),
                                            {0xA0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 99}};
  for (auto& bytes : junk) {
    peer.send_to(address_, 46700, bytes);
    peer.send_to(address_, 46701, bytes);
  }
  std::vector<uint8_t> app = {0x80, RTCP_APP, 0, 3, 0, 0, 0, 9, 'Q', 'E', 'L', '1', 1, 2, 3, 4};
  for (int i = 0; i < 30; ++i) peer.send_to(address_, 46701, app);
  std::vector<uint8_t> good = {0x80, 97, 0, 5, 0, 0, 0, 0, 0, 0, 0, 1, 1, 2, 3, 4};
  peer.send_to(address_, 46700, good);
  ASSERT_TRUE(received([&] { return session(id).rtp_recv->packet_count == 1; }));
  ASSERT_TRUE(received([&] { return g_rtcpAppQueue.write_index == 1; }));
  EXPECT_EQ(messages_of_type(MEDIA_APP_MESSAGE_TYPE), 1);  // one per second at most
  EXPECT_EQ(messages_of_type(3), 1);
  run_for(1000);
  peer.send_to(address_, 46701, app);
  ASSERT_TRUE(received([&] { return messages_of_type(MEDIA_APP_MESSAGE_TYPE) == 2; }));
}

TEST_F(MediaManager, ReleaseSendsAnRtcpByeWhenOneIsPending) {
  uint16_t id = create(46900);
  mediatest::Peer peer(address_, 47001);
  ASSERT_EQ(MediaMngr_SetSessionParams(id, 97, address_.c_str(), 47000, 0, 0, -1), 0);
  uint32_t ssrc = session(id).rtcp_send->ssrc;
  media_bye_pending = 1;
  ASSERT_EQ(MediaMngr_ReleaseSession(id), 0);
  EXPECT_EQ(media_bye_pending, 0);
  auto bye = peer.receive();
  ASSERT_EQ(bye.size(), 8u);
  EXPECT_EQ(bye[0], 0x81);
  EXPECT_EQ(bye[1], RTCP_BYE);
  EXPECT_EQ(be16(bye, 2), 1);
  EXPECT_EQ(be32(bye, 4), ssrc);
}

TEST_F(MediaManager, CyclesLeaveNoSocketTimerOrThread) {
  uint16_t warm = create(47100);  // the first cycle starts the platform's own services
  ASSERT_EQ(MediaMngr_ReleaseSession(warm), 0);
  int descriptors = imstest::open_descriptors();
  int threads = imstest::settled_thread_count();
  for (int i = 0; i < 20; ++i) {
    uint16_t id = create(47100);
    ASSERT_EQ(MediaMngr_SetSessionParams(id, 97, address_.c_str(), 47200, 0, 0, 101), 0);
    ASSERT_EQ(MediaMngr_EnableSession(id, 7), 0);
    run_for(5);
    ASSERT_EQ(MediaMngr_DisableSession(id, 36), 0);
    ASSERT_EQ(MediaMngr_ReleaseSession(id), 0);
  }
  run_for(10);
  SipTimerContext* timers = SIPStack_MM_GetTimerCtx();
  EXPECT_EQ(timers->head, timers->tail);
  EXPECT_EQ(imstest::open_descriptors(), descriptors);
  EXPECT_EQ(imstest::settled_thread_count(), threads);
}

}  // namespace

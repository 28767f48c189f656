// The media manager with the timer service on the stepped clock; the test plays the polling
// thread too (the layer's own thread sleeps on the device clock). Sessions live on the
// test's own address.
#pragma once
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "cehost/host.h"
#include "media_channel.h"
#include "media_dispatch.h"
#include "media_fixture.h"
#include "media_mngr.h"
#include "media_net.h"
#include "media_port.h"
#include "sipstk_msgq.h"

namespace mediatest {

class ManagerFixture : public SteppedTimers {
 protected:
  void SetUp() override {
    SteppedTimers::SetUp();
    address_ = test_address();
    ASSERT_TRUE(cehost::set_own_address(address_));
    SIPStack_MM_MsgQCreate(&g_sipMmMsgQueue);
    ASSERT_EQ(MediaMngr_Init(), 0);
    onMedia = [](SipQueueMsg& msg) { MediaMngrHandleRTPSendEvent(msg.data, msg.length); };
    onIdle = [] { poll_media_sockets(); };
    Media_SetVadMode(2);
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
      for (int i = 0; i < 100 && readable(s); ++i) SIPStack_MM_MediaRecvCallback(s);
    }
  }
  static bool readable(SOCKET s) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval now{0, 0};
    return select(0, &set, nullptr, nullptr, &now) > 0;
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

}  // namespace mediatest

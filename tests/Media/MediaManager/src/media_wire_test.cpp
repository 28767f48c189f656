// The own media path against outside programs on the wire: tshark decodes a receive-only
// session's receiver report beside a sender report and telephone events; the scripted
// Python peer's malformed RTP and RTCP and its APP flood leave a session running.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dtmf_codec.h"
#include "media_mngr_fixture.h"
#include "test_support.h"
#include "tshark_capture.h"

namespace {

using MediaWire = mediatest::ManagerFixture;

std::vector<std::string> decode_as(const std::vector<uint16_t>& rtpPorts) {
  std::vector<std::string> args = {"-o", "rtpevent.event_payload_type_value:101"};
  for (uint16_t port : rtpPorts)
    args.insert(args.end(), {"-d", "udp.port==" + std::to_string(port) + ",rtp", "-d",
                             "udp.port==" + std::to_string(port + 1) + ",rtcp"});
  return args;
}

// The first session sends a key and receives nothing: its reports are 28-byte SRs. The
// second only receives: its report is an RR of 32 bytes with one block, on the first's SSRC.
TEST_F(MediaWire, TsharkDecodesAReceiveOnlySessionsReceiverReport) {
  const std::string file = imstest::test_root() + "/own-path.pcapng";
  imstest::TsharkCapture capture(address_, file);
  mediatest::Peer prober(address_, 48999);  // probes go to the discard port
  const imstest::TsharkCapture::Probe probe = [&](size_t length) {
    prober.send_to(address_, 9, std::vector<uint8_t>(length, 'p'));
  };
  ASSERT_TRUE(capture.capturing(probe)) << "tshark does not capture on the loopback interface";
  uint16_t sender = create(47900), receiver = create(48000);
  ASSERT_EQ(MediaMngr_SetSessionParams(receiver, 97, address_.c_str(), 47900, 0, 0, -1), 0);
  ASSERT_EQ(MediaMngr_SetSessionParams(sender, 97, address_.c_str(), 48000, 0, 0, 101), 0);
  ASSERT_EQ(MediaMngr_EnableSession(sender, MEDIA_MASK_SEND | MEDIA_MASK_RECEIVE | MEDIA_MASK_RTCP), 0);
  ASSERT_EQ(MediaMngr_EnableSession(receiver, MEDIA_MASK_RECEIVE | MEDIA_MASK_RTCP), 0);
  EXPECT_EQ(MediaMngr_SendDTMF(DTMF_KEY_DOWN, 9, 0), 1);
  run_for(60);
  MediaMngr_SendDTMF(DTMF_KEY_UP, 9, 0);
  run_for(200);
  ASSERT_TRUE(received([&] { return session(receiver).rtp_recv->packet_count == 6; }));
  run_for(2300);
  ASSERT_TRUE(received([&] { return session(sender).rtcp_recv->packet_type == RTCP_RR; }));
  ASSERT_TRUE(received([&] { return session(receiver).rtcp_recv->packet_type == RTCP_SR; }));
  const uint32_t senderSsrc = session(sender).rtp_send->ssrc;
  capture.stop(probe);

  const std::vector<std::string> decode = decode_as({47900, 48000});
  EXPECT_EQ(capture.read(decode, {"-Y", "_ws.malformed || _ws.expert.severity >= warning"}), "");
  const std::string reports =
      capture.read(decode, {"-Y", "rtcp", "-T", "fields", "-e", "rtcp.pt", "-e", "udp.length", "-e",
                            "rtcp.ssrc.identifier", "-e", "rtcp.ssrc.high_seq"});
  char rr[96];
  snprintf(rr, sizeof rr, "201\t40\t0x%08x\t6\n", senderSsrc);  // 32 bytes and the UDP header
  EXPECT_NE(reports.find(rr), std::string::npos) << reports;
  EXPECT_NE(reports.find("200\t36\t\t\n"), std::string::npos) << reports;  // 28 bytes, no block
  const std::string events = capture.read(decode, {"-Y", "rtpevent", "-T", "fields", "-e", "rtpevent.event_id",
                                                   "-e", "rtpevent.end_of_event"});
  EXPECT_NE(events.find("9\t0"), std::string::npos) << events;
  EXPECT_NE(events.find("9\t1"), std::string::npos) << events;
}

// The Python peer (at the negotiated address and port, RTCP from the same socket) sends a tone
// with loss and malformed RTP, malformed RTCP every half second and ten APP packets every
// frame. Afterwards the session still takes RTP and sends its report; the application got
// one APP message (the clock stands still) and the SIP event queued before is still there.
TEST_F(MediaWire, MalformedRtcpAndAnAppFloodFromThePythonPeerLeaveTheSessionRunning) {
  uint16_t id = create(48100);
  mediatest::Peer farReports(address_, 48201);
  ASSERT_TRUE(farReports.ok());
  ASSERT_EQ(MediaMngr_SetSessionParams(id, 97, address_.c_str(), 48200, 0, 0, 101), 0);
  ASSERT_EQ(MediaMngr_EnableSession(id, MEDIA_MASK_SEND | MEDIA_MASK_RECEIVE | MEDIA_MASK_RTCP), 0);
  ASSERT_EQ(SIPStack_MM_PushEvt(3, 1, "sip", 3), 0);
  const std::string script = std::string(IMS_SOURCE_DIR) + "/tests/cehost/voiceengine/rtp_sender.py";
  imstest::ChildProcess python("/usr/bin/python3",
                               {script, "--to", address_ + ":48100", "--rtcp", address_ + ":48101", "--bind",
                                address_, "--port", "48200", "--seconds", "2", "--seed", "3"});
  std::string said;
  ASSERT_TRUE(imstest::eventually([&] {
    poll_media_sockets();
    return python.wait_for_output("malformed", 1, &said);
  }, 30000)) << said;
  poll_media_sockets();
  EXPECT_EQ(python.wait(10000), 0);
  EXPECT_NE(said.find("rtcp bad 48 app 1000"), std::string::npos) << said;
  EXPECT_GT(session(id).rtp_recv->packet_count, 50u);
  EXPECT_GT(session(id).rtcp_received, 0u);
  EXPECT_EQ(messages_of_type(MEDIA_APP_MESSAGE_TYPE), 1);
  EXPECT_EQ(messages_of_type(3), 1);

  const uint32_t before = session(id).rtp_recv->packet_count;
  mediatest::Peer far(address_, 48200);
  ASSERT_TRUE(far.ok());
  far.send_to(address_, 48100, {0x80, 0, 0x7F, 0, 0, 0, 0, 0, 0x12, 0x34, 0xAB, 0xCD, 1, 2, 3, 4});
  ASSERT_TRUE(received([&] { return session(id).rtp_recv->packet_count == before + 1; }));
  run_for(2600);
  const std::vector<uint8_t> report = farReports.receive();
  ASSERT_GE(report.size(), 28u);
  EXPECT_EQ(report[1], RTCP_SR);
}

}  // namespace

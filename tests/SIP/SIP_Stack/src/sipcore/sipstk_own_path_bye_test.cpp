// A call whose codec (AMR) runs on the own media path, ended by the stack's BYE: the path's
// release sends an RTCP BYE to the far end's RTCP port, as tshark decodes it on the wire.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_wire.h"
#include "media_mngr.h"
#include "sdpoa_fixture.h"
#include "sipstk_request.h"
#include "sipstk_sdpoa.h"
#include "test_support.h"
#include "tshark_capture.h"

namespace cehost {
bool set_own_address(std::string_view dotted);
}

namespace {

constexpr char kOwn[] = "127.0.67.2", kFar[] = "127.0.67.1";
constexpr u_short kOwnPort = 15500, kFarPort = 15501;
constexpr u_short kOwnMedia = 42000, kFarMedia = 43000;
constexpr char kTag[] = "+g.3gpp.csi.voip";

class OwnPathBye : public coretest::WireStack {
 protected:
  void SetUp() override {
    stepped = false;  // the media path's sockets and pauses run on real time
    ASSERT_TRUE(cehost::set_own_address(kOwn));
    start(kOwn, kOwnPort, kFar, kFarPort);
    ASSERT_EQ(MediaMngr_Init(), 0);
    const std::string capabilities = "v=0\r\no=- 1 1 IN IP4 " + std::string(kOwn) + "\r\ns=-\r\nc=IN IP4 " + kOwn +
                                     "\r\nt=0 0\r\nm=audio " + std::to_string(kOwnMedia) +
                                     " RTP/AVP 97 101\r\na=rtpmap:97 AMR/8000\r\n"
                                     "a=rtpmap:101 telephone-event/8000\r\na=sendrecv\r\n";
    uint16_t errPos = 0;
    ASSERT_EQ(QEL_Sdp_SetSuperSdp(0, kTag, capabilities.c_str(), &errPos, static_cast<uint16_t>(capabilities.size())),
              0);
  }
  void TearDown() override {
    coretest::WireStack::TearDown();
    MediaMngr_Shutdown();
    sdpoatest::clear_tables();
  }
};

TEST_F(OwnPathBye, TheStacksByeMakesTheOwnPathSendAnRtcpBye) {
  SOCKET rtp = imstest::bound_udp(kFar, kFarMedia), rtcp = imstest::bound_udp(kFar, kFarMedia + 1);
  u_long nonBlocking = 1;
  ioctlsocket(rtcp, FIONBIO, &nonBlocking);
  imstest::TsharkCapture capture(kOwn, imstest::test_root() + "/own-path-bye.pcapng");
  // The probes come from a port of their own: tshark takes what comes from the far end's
  // media port, which the SDP names, for RTP, and would not list it as a probe.
  SOCKET prober = imstest::bound_udp(kFar, 0);
  const imstest::TsharkCapture::Probe probe = [&](size_t length) {
    sockaddr_in to = imstest::address(kOwn, 9);
    const std::string data(length, 'p');
    sendto(prober, data.data(), static_cast<int>(data.size()), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };
  ASSERT_TRUE(capture.capturing(probe)) << "tshark does not capture on the loopback interface";

  SipAppMsg request{};
  int result = 1;
  char target[] = "sip:2002@ims.example", name[] = "Bob";
  QEL_SipStack_ReqCall(stack, &request, &result, 0, kTag, 0, target, name, nullptr, 0, nullptr, 0, 1);
  ASSERT_EQ(result, 0);
  const int16_t call = request.session_id;
  run_real(imstest::kHangMs, [&] { return !heard_starting("INVITE ").empty(); });
  ASSERT_EQ(heard_starting("INVITE ").size(), 1u);
  const std::string invite = heard_starting("INVITE ")[0].text;
  auto line = [&](const std::string& text, const std::string& header) {
    const size_t at = text.find("\r\n" + header) + 2;
    return text.substr(at, text.find("\r\n", at) - at) + "\r\n";
  };
  const std::string sdp = "v=0\r\no=far 1 1 IN IP4 " + std::string(kFar) + "\r\ns=-\r\nc=IN IP4 " + kFar +
                          "\r\nt=0 0\r\nm=audio " + std::to_string(kFarMedia) +
                          " RTP/AVP 97 101\r\na=rtpmap:97 AMR/8000\r\na=rtpmap:101 telephone-event/8000\r\n";
  deliver("SIP/2.0 200 OK\r\n" + line(invite, "Via: ") + line(invite, "From: ") +
          line(invite, "To: ").insert(line(invite, "To: ").size() - 2, ";tag=far") + line(invite, "Call-ID: ") +
          line(invite, "CSeq: ") + "Contact: <sip:2002@" + kFar + ":" + std::to_string(kFarPort) +
          ">\r\nContent-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp);
  SipAppMsg ok{};
  run_real(imstest::kHangMs, [&] {
    while (SIPStack_GetAppEvent(stack, call, &ok) == 0 && ok.type && ok.type != SIP_EVT_SUCCESS) {
      SIPStack_FreeAppEvent(&ok);
      ok = SipAppMsg{};
    }
    return ok.type == SIP_EVT_SUCCESS;
  });
  ASSERT_EQ(ok.type, SIP_EVT_SUCCESS);
  SIPStack_FreeAppEvent(&ok);
  ASSERT_EQ(media_ve_path[SDP_MEDIA_AUDIO], 0) << "the call runs on the own media path";
  ASSERT_EQ(Media_IsOwner(call, 0), 1);

  SipAppMsg bye{};
  bye.type = SIPSTK_BYE;
  bye.session_id = call;
  bye.flags = SIP_APPMSG_SESSION;
  ASSERT_EQ(SIPStack_SendRequest(stack, &bye), 0);
  run_real(imstest::kHangMs, [&] { return !heard_starting("BYE ").empty(); });
  ASSERT_EQ(heard_starting("BYE ").size(), 1u);
  // The far end's RTCP port got the BYE packet (RFC 3550 6.6: packet type 203).
  bool byeReceived = false;
  ASSERT_TRUE(imstest::eventually([&] {
    char packet[1500];
    for (int n; (n = recv(rtcp, packet, sizeof packet, 0)) > 0;)
      for (int at = 0; at + 4 <= n; at += 4 * ((static_cast<uint8_t>(packet[at + 2]) << 8 | static_cast<uint8_t>(packet[at + 3])) + 1))
        byeReceived = byeReceived || static_cast<uint8_t>(packet[at + 1]) == 203;
    return byeReceived;
  }, imstest::kHangMs));
  capture.stop(probe);
  closesocket(prober);
  closesocket(rtp);
  closesocket(rtcp);

  const std::vector<std::string> decode = {"-d", "udp.port==" + std::to_string(kFarMedia + 1) + ",rtcp"};
  const std::string byes =
      capture.read(decode, {"-Y", "rtcp.pt == 203 && udp.dstport == " + std::to_string(kFarMedia + 1), "-T",
                            "fields", "-e", "ip.src"});
  EXPECT_NE(byes.find(kOwn), std::string::npos) << "tshark sees no RTCP BYE from the stack";
  EXPECT_EQ(capture.read(decode, {"-Y", "rtcp && _ws.malformed"}), "");
}

}  // namespace

// Requests that open a session are taken from the outbound proxy only: a third host's gets a
// stateless 403 and nothing reaches a session or the application, unless the device lets
// direct peers in. And a call that rings unanswered is given up after three minutes.
#include "sipstk_screen.h"

#include <gtest/gtest.h>

#include <string>

#include "core_wire.h"
#include "trace_reader.h"

namespace {

using coretest::request;
using coretest::WireStack;

class Screen : public WireStack {
 protected:
  SOCKET stranger = INVALID_SOCKET;
  std::string strangerHost;

  void open(int net, bool acceptDirect) {
    if (acceptDirect) {
      ASSERT_TRUE(imstest::accept_direct_peers());
    }
    own = "127.0." + std::to_string(net) + ".2";
    const std::string proxy = "127.0." + std::to_string(net) + ".1";
    const std::string third = "127.0." + std::to_string(net) + ".3";
    start(own.c_str(), 15250, proxy.c_str(), 15251);
    stranger = imstest::bound_udp(third.c_str(), 15252);
    u_long nonBlocking = 1;
    ioctlsocket(stranger, FIONBIO, &nonBlocking);
    strangerHost = third + ":15252";
  }
  void TearDown() override {
    if (stranger != INVALID_SOCKET) closesocket(stranger);
    WireStack::TearDown();
  }

  // What the third host received so far.
  std::vector<std::string> stranger_heard() {
    std::vector<std::string> out;
    char buffer[4096];
    for (int n; (n = recv(stranger, buffer, sizeof buffer, 0)) > 0;) out.emplace_back(buffer, static_cast<size_t>(n));
    return out;
  }
};

TEST_F(Screen, AThirdHostsRequestsGet403AndReachNoSession) {
  open(28, false);
  imstest::clear_trace();
  const std::string invite = request("INVITE", "third@host", "z9hG4bKt1", 1, strangerHost);
  deliver(invite, stranger);
  deliver(invite, stranger);  // its retransmission is answered the same way
  deliver(request("ACK", "third@host", "z9hG4bKt1", 1, strangerHost), stranger);
  deliver(request("OPTIONS", "third-options@host", "z9hG4bKt2", 1, strangerHost), stranger);
  EXPECT_EQ(sessions_in_use(), 0);
  std::vector<std::string> got = stranger_heard();
  ASSERT_EQ(got.size(), 3u) << "no answer to the ACK";
  for (const std::string& answer : got) {
    EXPECT_EQ(answer.rfind("SIP/2.0 403 Forbidden\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("Via: SIP/2.0/UDP " + strangerHost + ";branch=z9hG4bKt"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\r\nTo: <sip:1001@ims.example>;tag="), std::string::npos) << answer;
    EXPECT_NE(answer.find("\r\nContent-Length: 0\r\n\r\n"), std::string::npos) << answer;
  }
  EXPECT_NE(got[0].find("CSeq: 1 INVITE\r\n"), std::string::npos);
  EXPECT_NE(got[2].find("Call-ID: third-options@host\r\n"), std::string::npos);
  EXPECT_TRUE(heard.empty()) << "nothing went to the proxy";
  EXPECT_NE(imstest::read_trace().find("SIP Core: INVITE from " + strangerHost + ", not the proxy: 403"),
            std::string::npos);

  // The same request from the proxy rings.
  deliver(request("INVITE", "proxy@host", "z9hG4bKp1", 1, peerAddress + ":15251"));
  EXPECT_EQ(sessions_in_use(), 1);
  ASSERT_FALSE(heard_starting("SIP/2.0 180").empty());
  EXPECT_TRUE(stranger_heard().empty());
}

TEST_F(Screen, WithDirectPeersLetInTheThirdHostRings) {
  open(29, true);
  deliver(request("INVITE", "third@host", "z9hG4bKt1", 1, strangerHost), stranger);
  EXPECT_EQ(sessions_in_use(), 1);
  std::vector<std::string> got = stranger_heard();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().rfind("SIP/2.0 180 ", 0), 0u) << got.back();
}

// Nobody answers and no CANCEL comes: after three minutes the INVITE is answered 480 and the
// application learns of the call's end as of a cancel (487); the ACK then ends the session.
TEST_F(Screen, ARingingCallIsGivenUpAfterThreeMinutes) {
  open(30, false);
  const std::string via = peerAddress + ":15251";
  deliver(request("INVITE", "ring@host", "z9hG4bKr1", 1, via));
  const int16_t session = first_live_session();
  ASSERT_GE(session, 0);
  ASSERT_FALSE(heard_starting("SIP/2.0 180").empty());
  run_for(179000, 100);
  EXPECT_TRUE(heard_starting("SIP/2.0 480").empty());
  events(session);  // the incoming call's own event
  run_for(1100, 10);
  const std::vector<coretest::Heard> busy = heard_starting("SIP/2.0 480");
  ASSERT_FALSE(busy.empty());
  EXPECT_GE(busy[0].at, 180000u);
  EXPECT_LE(busy[0].at, 180100u);
  EXPECT_NE(busy[0].text.find("CSeq: 1 INVITE\r\n"), std::string::npos) << busy[0].text;
  EXPECT_EQ(events(session), (std::vector<std::pair<int, uint32_t>>{{SIP_EVT_RELEASE, 487}}));
  std::string ack = request("ACK", "ring@host", "z9hG4bKr1", 1, via);
  const size_t tagAt = busy[0].text.find(";tag=", busy[0].text.find("\r\nTo: "));
  ack.replace(ack.find("To: <sip:1001@ims.example>") + 26, 0,
              busy[0].text.substr(tagAt, busy[0].text.find("\r\n", tagAt) - tagAt));
  deliver(ack);
  run_for(6000, 10);
  EXPECT_EQ(sessions_in_use(), 0);
}

}  // namespace

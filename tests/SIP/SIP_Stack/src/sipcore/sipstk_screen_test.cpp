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
    // The device setting outlives the case that set it: each case states its own.
    ASSERT_TRUE(cehost::device::set_setting("sip.accept_direct", acceptDirect ? "1" : "0"));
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

// The same limit for a call that came through the proxy, whatever the proxy does meanwhile:
// the INVITE carries the proxy's Via over the caller's and a Record-Route; the proxy then
// re-sends it, forwards another copy of it on a branch of its own (refused 482), the caller's
// UPDATE or an early re-INVITE (refused 491), and never ACKs a refusal. No CANCEL ever comes:
// the INVITE is answered 480 at the limit, the release is reported once, the session ends.
TEST_F(Screen, ARingingCallThroughTheProxyIsGivenUpWhateverTheProxyDoes) {
  struct Case {
    const char* name;
    std::vector<std::string> later;  // what the proxy sends after the 180, 10 s apart
  };
  const std::vector<Case> cases = {
      {"left alone", {}},
      {"INVITE re-sent", {"resend"}},
      {"INVITE on a second branch", {"branch"}},
      {"caller's UPDATE", {"update"}},
      {"re-INVITE in the early dialog", {"reinvite"}},
      {"all of it", {"resend", "branch", "update", "reinvite", "branch"}},
  };
  open(31, false);
  const std::string via = peerAddress + ":15251";
  const std::string callerVia = "Via: SIP/2.0/UDP 127.0.31.9:5070;received=127.0.31.9;branch=z9hG4bKcaller\r\n"
                                "Record-Route: <sip:" + via + ";lr>\r\n";
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string callId = "proxied" + std::to_string(++n) + "@host";
    const std::string branch = "z9hG4bKp" + std::to_string(n);
    heard.clear();
    const uint32_t start = now();
    deliver(request("INVITE", callId, branch, 1, via, callerVia));
    const int16_t session = first_live_session();
    ASSERT_GE(session, 0);
    ASSERT_FALSE(heard_starting("SIP/2.0 180").empty());
    const std::string ringing = heard_starting("SIP/2.0 180")[0].text;
    const size_t tagAt = ringing.find(";tag=", ringing.find("\r\nTo: "));
    const std::string toTag = ringing.substr(tagAt, ringing.find("\r\n", tagAt) - tagAt);
    auto in_dialog = [&](const std::string& method, const std::string& b, int cseq) {
      std::string text = request(method, callId, b, cseq, via, callerVia);
      text.replace(text.find("To: <sip:1001@ims.example>") + 26, 0, toTag);
      return text;
    };
    int step = 1;
    for (const std::string& what : c.later) {
      run_for(10000, 100);
      const std::string other = branch + "s" + std::to_string(++step);
      if (what == "resend") deliver(request("INVITE", callId, branch, 1, via, callerVia));
      if (what == "branch") deliver(request("INVITE", callId, other, 1, via, callerVia));
      if (what == "update") deliver(in_dialog("UPDATE", other, step));
      if (what == "reinvite") deliver(in_dialog("INVITE", other, step));
    }
    run_for(180000 - (now() - start) + 1000, 100);
    std::vector<coretest::Heard> busy;
    for (const coretest::Heard& h : heard_starting("SIP/2.0 480"))
      if (h.text.find(";branch=" + branch + "\r\n") != std::string::npos) busy.push_back(h);
    ASSERT_FALSE(busy.empty());
    EXPECT_GE(busy[0].at - start, 180000u);
    EXPECT_LE(busy[0].at - start, 180200u);
    EXPECT_NE(busy[0].text.find("CSeq: 1 INVITE\r\n"), std::string::npos) << busy[0].text;
    std::vector<uint32_t> releases;
    for (const auto& [type, status] : events(session))
      if (type == SIP_EVT_RELEASE) releases.push_back(status);
    EXPECT_EQ(releases, std::vector<uint32_t>{487});
    deliver(in_dialog("ACK", branch, 1));
    run_for(40000, 100);
    EXPECT_EQ(sessions_in_use(), 0);
    // What the ended session posted after the fetch above is fetched by its id before the
    // next case's call takes that id.
    for (const auto& [type, status] : events(session)) EXPECT_EQ(type, SIP_EVT_RELEASE) << status;
  }
}

}  // namespace

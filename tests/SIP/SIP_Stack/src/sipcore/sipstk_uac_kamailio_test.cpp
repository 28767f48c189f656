// Registration against a real registrar (kamailio with digest authentication, qop auth): the
// challenge answered once on the same Call-ID with the next CSeq, the refresh armed at 75 % of
// the granted time; with a wrong password the second challenge is a failure and the next
// attempt comes 40 s later. Calls through it to a scripted far end (sipp): the proxy's
// challenge answered, the dialog's requests sent to the callee's Contact along the record-route,
// and a far end's own realm left unanswered. Every request the stack sends passes the proxy's
// sanity checks.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core_wire.h"
#include "kamailio_peer.h"
#include "uac_wire.h"
#include "sipstk_screen.h"
#include "sipstk_request.h"
#include "sdpoa_fixture.h"
#include "test_support.h"
#include "qel_trace.h"
#include "trace_reader.h"
#include "device_helpers.h"

namespace {

constexpr u_short kPort = 5060;
constexpr char kPassword[] = "kam-secret";

using coretest::branch_of;
using coretest::first_line;
using coretest::header;
using coretest::WireLog;

class Kamailio : public coretest::WireStack {
 protected:
  // Each test has its own addresses, so the tests run side by side: 127.0.N.1 kamailio,
  // .2 the handset, .3 the far end.
  std::string net;
  std::string own, registrar, far;
  std::unique_ptr<e2e::KamailioPeer> kamailio;

  void SetUp() override {
    // Real time: a real peer answers on its own clock, and the core may pause the scheduler
    // thread (the 60 ms before a second media start), which a stepped clock would never end.
    stepped = false;
    WireLog::start();
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const std::pair<const char*, const char*> nets[] = {{"Wrong", "127.0.42."}, {"Twice", "127.0.43."},
                                                         {"Without", "127.0.44."}, {"Evil", "127.0.45."},
                                                         {"Sanity", "127.0.46."}};
    net = "127.0.41.";
    for (const auto& entry : nets)
      if (name.find(entry.first) != std::string::npos) net = entry.second;
    own = net + "2";
    registrar = net + "1";
    far = "sip:" + net + "3:5060";
    kamailio.reset(new e2e::KamailioPeer(registrar, "ims.example", {{"1001", kPassword}}, far));
    std::string error;
    ASSERT_TRUE(kamailio->start(&error)) << error;
  }

  void TearDown() override {
    if (HasFailure()) fprintf(stderr, "%s", WireLog::dump().c_str());
    coretest::WireStack::TearDown();
    WireLog::stop();
    kamailio.reset();
  }

  std::string kamailio_log() const { return kamailio->log(); }

  // The fixture's own peer socket sits on an unused address; the outbound proxy is kamailio.
  void start_with(const char* password) {
    start(own.c_str(), kPort, (net + "9").c_str(), 5099);
    // What the log-in's proxy re-initialisation sets, on this test's own stack object.
    free(stack->proxy_uri);
    free(stack->proxy_user);
    free(stack->proxy_password);
    stack->proxy_uri = strdup(("sip:" + registrar + ";lr").c_str());
    stack->proxy_user = strdup("1001@ims.example");
    stack->proxy_password = strdup(password);
    qel_trace_set_secret(password);
    snprintf(stack->proxy_host, sizeof stack->proxy_host, "%s", registrar.c_str());
    // New requests are then taken from the proxy only, as after a log-in.
    SIPStack_Screen_SetProxy(stack);
  }

  int register_for(uint32_t expires) {
    SipAppMsg request{};
    int result = 1;
    std::string contact = "<sip:1001@" + own + ":5060>";
    char to[] = "sip:ims.example", name[] = "1001";
    QEL_SipStack_ReqReg(stack, &request, &result, "+g.3gpp.csi.voip", 0, to, name, 0, contact.data(), -1, -1,
                        expires, 0);
    return result;
  }

  // Serves the stack until `done` or `ms` of real time.
  void serve(uint32_t ms, const std::function<bool()>& done) { run_real(ms, done); }

  // The messages sent (or taken in) so far whose first line starts with `prefix`.
  static std::vector<std::string> wire(bool sent, const std::string& prefix) { return WireLog::find(sent, prefix); }

  // A far end running `scenario` on .3, where kamailio sends calls to unregistered users.
  std::unique_ptr<imstest::ChildProcess> far_end(const char* scenario) {
    auto sipp = std::make_unique<imstest::ChildProcess>(
        "/usr/bin/sipp", std::vector<std::string>{"-sf", std::string(E2E_DIR) + "/" + scenario, "-i", net + "3", "-p",
                                                  "5060", "-m", "1", "-nostdin", "-nr", "-timeout", "20"});
    EXPECT_TRUE(imstest::listens(net + "3", 5060)) << "sipp does not listen";
    return sipp;
  }

  int16_t call() {
    SipAppMsg request{};
    int result = 1;
    char target[] = "sip:1002@ims.example", name[] = "Bob";
    QEL_SipStack_ReqCall(stack, &request, &result, 0, "+g.3gpp.csi.voip", 0, target, name, nullptr, 0, nullptr, 0, 1);
    EXPECT_EQ(result, 0);
    return result == 0 ? request.session_id : -1;
  }

  // What the application sends in a call: the ACK of the 2xx (an answer with status word 1),
  // the BYE.
  int in_call(int16_t session, uint8_t type, uint32_t status) {
    SipAppMsg request{};
    request.type = type;
    request.session_id = session;
    request.flags = SIP_APPMSG_SESSION;
    request.status.value = status;
    return SIPStack_SendRequest(stack, &request);
  }

  bool bye_answered() {
    for (const auto& text : wire(false, "SIP/2.0 200"))
      if (header(text, "CSeq").find("BYE") != std::string::npos) return true;
    return false;
  }

  // A call answered by the far end, acknowledged, then ended with BYE; the far end's exit status.
  int answered_call(const char* scenario, size_t acks) {
    start_with(kPassword);
    std::unique_ptr<imstest::ChildProcess> sipp = far_end(scenario);
    const int16_t id = call();
    if (id < 0) return -1;
    SipSession* session = &stack->sessions[id];
    serve(8000, [&] { return session->call_state == SIP_CALL_CONNECTED; });
    EXPECT_EQ(session->call_state, static_cast<uint32_t>(SIP_CALL_CONNECTED)) << kamailio_log();
    EXPECT_EQ(in_call(id, SIPSTK_ANSWER, 1), 0);
    serve(3000, [&] { return wire(true, "ACK sip:" + net + "3").size() >= acks; });
    EXPECT_EQ(in_call(id, SIPSTK_BYE, 0), 0);
    serve(5000, [&] { return bye_answered(); });
    EXPECT_TRUE(bye_answered());
    return sipp->wait(5000);
  }

  // The challenged INVITE, its ACK on the same branch, and the INVITE again with CSeq + 1 and
  // Proxy-Authorization for the Request-URI.
  void expect_the_challenge_answered() {
    const auto invites = wire(true, "INVITE sip:1002@ims.example ");
    ASSERT_EQ(invites.size(), 2u);
    const auto acks = wire(true, "ACK sip:1002@ims.example ");
    ASSERT_EQ(acks.size(), 1u) << "the ACK of the 407";
    EXPECT_EQ(branch_of(acks[0]), branch_of(invites[0]));
    EXPECT_EQ(header(acks[0], "CSeq"), "1 ACK");
    EXPECT_EQ(header(invites[0], "CSeq"), "1 INVITE");
    EXPECT_EQ(header(invites[1], "CSeq"), "2 INVITE");
    EXPECT_NE(branch_of(invites[1]), branch_of(invites[0]));
    EXPECT_EQ(header(invites[1], "Call-ID"), header(invites[0], "Call-ID"));
    EXPECT_NE(header(invites[1], "Proxy-Authorization").find("uri=\"sip:1002@ims.example\""), std::string::npos)
        << invites[1];
    EXPECT_EQ(header(invites[0], "Proxy-Authorization"), "");
  }

  // The requests of the dialog go to the callee's Contact, with the record-route as Route.
  void expect_dialog_requests_routed(const char* method, size_t count) {
    const std::string line = std::string(method) + " sip:" + net + "3:5060;transport=UDP SIP/2.0";
    std::vector<std::string> inDialog;
    for (const auto& text : wire(true, std::string(method) + " "))
      if (first_line(text) == line) inDialog.push_back(text);
    ASSERT_EQ(inDialog.size(), count) << method;
    for (const auto& text : inDialog) {
      EXPECT_NE(header(text, "Route").find("sip:" + registrar), std::string::npos) << text;
      EXPECT_NE(header(text, "Route").find(";lr"), std::string::npos) << text;
    }
  }

  // No placeholder line, and every Content-Length is the body's length.
  static void expect_sound_messages() {
    for (const auto& entry : WireLog::sent_and_taken()) {
      if (!entry.first) continue;
      const std::string& text = entry.second;
      EXPECT_EQ(text.find("Dummy"), std::string::npos) << text;
      const size_t body = text.find("\r\n\r\n");
      ASSERT_NE(body, std::string::npos) << text;
      EXPECT_EQ(header(text, "Content-Length"), std::to_string(text.size() - body - 4)) << text;
    }
  }

  size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

TEST_F(Kamailio, RegisterAnswersTheChallengeAndArmsTheRefresh) {
  start_with(kPassword);
  imstest::clear_trace();
  ASSERT_EQ(register_for(600), 0);
  serve(5000, [this] { return (stack->ua[0].state_flags & SIP_UA_REGISTERING) == 0 && stack->ua[0].register_timer; });
  std::string trace = imstest::read_trace();
  EXPECT_NE(trace.find("#### Inside 200 OK for REGISTER : Expires = 600"), std::string::npos) << trace;
  EXPECT_NE(trace.find("Timer started with value = 450000 : 3"), std::string::npos);
  EXPECT_EQ(trace.find(kPassword), std::string::npos) << "the password is in no trace";
  EXPECT_EQ(count(kamailio_log(), "REGISTER sip:ims.example from " + own), 2u) << kamailio_log();
  EXPECT_NE(stack->ua[0].nonce, nullptr) << "the challenge is kept for the refresh";
}

TEST_F(Kamailio, WrongPasswordIsAFailureAndTheNextTryComesLater) {
  start_with("wrong");
  imstest::clear_trace();
  ASSERT_EQ(register_for(600), 0);
  serve(5000, [this] { return (stack->ua[0].state_flags & SIP_UA_REGISTERING) == 0 && stack->ua[0].register_timer; });
  std::string trace = imstest::read_trace();
  EXPECT_NE(trace.find("Timer started with value = 40000 : 3"), std::string::npos) << trace;
  EXPECT_EQ(stack->ua[0].challenge_allowed, 0);
  EXPECT_EQ(count(kamailio_log(), "REGISTER sip:ims.example from " + own), 2u) << kamailio_log();
}

// Through the proxy with its 407; the far end rings, answers, and sends its 200 once more
// after the ACK: the stack sends the stored ACK again. The BYE takes the same way as the ACK.
TEST_F(Kamailio, CallAnsweredTwiceGetsTwoAcksAndEndsWithBye) {
  EXPECT_EQ(answered_call("uas_call.xml", 2), 0) << "the far end saw the whole call";
  expect_the_challenge_answered();
  EXPECT_EQ(wire(false, "SIP/2.0 180").size(), 1u);
  EXPECT_EQ(wire(false, "SIP/2.0 200").size(), 3u) << "two 200s to the INVITE, one to the BYE";
  expect_dialog_requests_routed("ACK", 2);
  expect_dialog_requests_routed("BYE", 1);
  const auto acks = wire(true, "ACK sip:" + net + "3");
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0], acks[1]) << "the second ACK is the first one again";
  EXPECT_EQ(header(acks[0], "CSeq"), "2 ACK");
  EXPECT_EQ(header(wire(true, "BYE ")[0], "CSeq"), "3 BYE");
  expect_sound_messages();
  const std::string seen = kamailio_log();
  EXPECT_EQ(count(seen, "INVITE sip:1002@ims.example from " + own), 2u) << seen;
  EXPECT_EQ(count(seen, "BYE sip:" + net + "3:5060;transport=UDP from " + own), 1u) << seen;
}

// A 200 with no 1xx before it confirms the dialog all the same.
TEST_F(Kamailio, CallAnsweredWithoutRingingWorks) {
  EXPECT_EQ(answered_call("uas_answer.xml", 1), 0) << "the far end saw the whole call";
  expect_the_challenge_answered();
  EXPECT_TRUE(wire(false, "SIP/2.0 180").empty());
  expect_dialog_requests_routed("ACK", 1);
  expect_dialog_requests_routed("BYE", 1);
  expect_sound_messages();
}

// The far end challenges with a realm that is not the stack's domain: no credentials go to it,
// and the application learns the failure with its status.
TEST_F(Kamailio, EvilRealmGetsNoCredentials) {
  start_with(kPassword);
  std::unique_ptr<imstest::ChildProcess> sipp = far_end("uas_challenge_evil.xml");
  const int16_t id = call();
  ASSERT_GE(id, 0);
  std::vector<std::pair<int, uint32_t>> got;
  serve(5000, [&] {
    for (auto& e : events(id)) got.push_back(e);
    return stack->sessions[id].call_state == SIP_CALL_TERMINATED;
  });
  for (auto& e : events(id)) got.push_back(e);
  sipp->wait(5000);
  EXPECT_EQ(wire(true, "INVITE ").size(), 2u) << "only the proxy's challenge is answered";
  for (const auto& text : wire(true, "INVITE ")) EXPECT_EQ(header(text, "Authorization"), "") << text;
  EXPECT_EQ(wire(false, "SIP/2.0 401").size(), 1u);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), std::make_pair(int(SIP_EVT_RELEASE), 401u)) << "the failure, and no 408 after it";
}

// Every request the stack sends through a proxy that runs the usual sanity checks is taken,
// none answered 400: the REGISTER; a call with a reliable 183 and its PRACK, an UPDATE in the
// early dialog, the ACK, the far end's re-INVITEs offering video, holding and resuming, a
// re-INVITE of ours, our BYE; a call cancelled
// while it rings; an OPTIONS to the proxy; a call from another domain, ended by its BYE.
TEST_F(Kamailio, EveryRequestPassesTheProxysSanityChecks) {
  start_with(kPassword);
  uint16_t errPos = 0;
  ASSERT_EQ(QEL_Sdp_SetSuperSdp(0, sdpoatest::kVoipTag, sdpoatest::kTemplate, &errPos,
                                static_cast<uint16_t>(strlen(sdpoatest::kTemplate))),
            0);
  SIPStack_UA_SetRequireList(stack, 0, "100rel");
  SIPStack_UA_SetSupportedList(stack, 0, "100rel");
  ASSERT_EQ(register_for(600), 0);
  serve(5000, [this] { return (stack->ua[0].state_flags & SIP_UA_REGISTERING) == 0 && stack->ua[0].register_timer; });
  auto answered = [](const std::string& method) {
    for (const auto& text : wire(false, "SIP/2.0 200"))
      if (header(text, "CSeq").find(method) != std::string::npos) return true;
    return false;
  };
  {
    std::unique_ptr<imstest::ChildProcess> sipp = far_end("uas_proxy_call.xml");
    const int16_t id = call();
    ASSERT_GE(id, 0);
    serve(8000, [&] { return answered("PRACK"); });
    SipAppMsg update{};
    int result = 1;
    QEL_SipStack_ReqUpdate(stack, &update, &result, 0, static_cast<uint16_t>(id), 1800, nullptr, 0);
    EXPECT_EQ(result, 0);
    serve(8000, [&] { return stack->sessions[id].call_state == SIP_CALL_CONNECTED; });
    EXPECT_EQ(in_call(id, SIPSTK_ANSWER, 1), 0);
    // The far end's re-INVITEs: video, hold, resume; each acknowledged.
    serve(10000, [&] { return wire(false, "ACK sip:1001@").size() >= 3; });
    EXPECT_EQ(wire(false, "ACK sip:1001@").size(), 3u);
    // A re-INVITE of ours with its offer, answered and acknowledged.
    const size_t acks = wire(true, "ACK ").size();
    EXPECT_EQ(in_call(id, SIPSTK_REINVITE, 0), 0);
    serve(8000, [&] { return stack->sessions[id].call_state == SIP_CALL_CONNECTED; });
    EXPECT_EQ(in_call(id, SIPSTK_ANSWER, 1), 0);
    serve(5000, [&] { return wire(true, "ACK ").size() > acks; });
    EXPECT_EQ(in_call(id, SIPSTK_BYE, 0), 0);
    serve(5000, [&] { return bye_answered(); });
    EXPECT_EQ(sipp->wait(5000), 0) << "the far end saw the whole call";
    const std::string reInvite = wire(true, "INVITE sip:").back();
    EXPECT_EQ(header(reInvite, "Content-Type"), "application/sdp") << "the re-INVITE carried its offer:\n" << reInvite;
  }
  {
    std::unique_ptr<imstest::ChildProcess> sipp = far_end("uas_ring_cancel.xml");
    const int16_t id = call();
    ASSERT_GE(id, 0);
    serve(8000, [&] { return stack->sessions[id].call_state == SIP_CALL_TRYING; });
    EXPECT_EQ(in_call(id, SIPSTK_RELEASECALL, 1), 0);
    serve(8000, [&] { return wire(true, "ACK ").size() >= 3; });
    EXPECT_EQ(sipp->wait(5000), 0) << "the far end saw the CANCEL";
  }
  {
    SipAppMsg query{};
    int result = 1;
    char proxy[] = "sip:ims.example", name[] = "Proxy", type[] = "application/sdp";
    QEL_SipStack_ReqQuery(stack, &query, &result, 0, -1, proxy, name, type, 0);
    EXPECT_EQ(result, 0);
    serve(5000, [&] { return answered("OPTIONS"); });
    EXPECT_TRUE(answered("OPTIONS"));
  }
  {
    imstest::ChildProcess caller("/usr/bin/sipp", {"-sf", std::string(E2E_DIR) + "/uac_proxy_call.xml", "-i", net + "4",
                                                   "-p", "5060", "-m", "1", "-nostdin", "-nr", "-timeout", "20",
                                                   registrar + ":5060"});
    SipAppMsg ringing{};
    int16_t id = -1;
    serve(8000, [&] {
      for (const SipSession& s : stack->sessions) {
        if (s.call_state == SIP_CALL_TERMINATED) continue;
        while (id < 0 && SIPStack_GetAppEvent(stack, s.index, &ringing) == 0 && ringing.type) {
          if (ringing.type == SIP_EVT_INVITE) {
            id = s.index;
          } else {
            SIPStack_FreeAppEvent(&ringing);
            ringing = SipAppMsg{};
          }
        }
      }
      return id >= 0;
    });
    ASSERT_GE(id, 0) << "the caller's INVITE reached the stack";
    SipAppMsg answer{};
    answer.type = SIPSTK_ANSWER;
    answer.session_id = id;
    answer.trans_id = ringing.trans_id;
    answer.dialog_index = ringing.dialog_index;
    answer.flags = SIP_APPMSG_SESSION;
    answer.status.value = 200;
    SIPStack_FreeAppEvent(&ringing);
    EXPECT_EQ(SIPStack_SendRequest(stack, &answer), 0);
    serve(8000, [&] { return stack->sessions[id].call_state == SIP_CALL_TERMINATED; });
    EXPECT_EQ(caller.wait(5000), 0) << "the caller saw the whole call";
  }
  EXPECT_EQ(count(kamailio_log(), "sanity check refused"), 0u) << kamailio_log();
  EXPECT_TRUE(wire(false, "SIP/2.0 400").empty()) << wire(false, "SIP/2.0 400")[0];
  for (const char* method : {"REGISTER ", "INVITE ", "PRACK ", "UPDATE ", "ACK ", "BYE ", "CANCEL ", "OPTIONS "})
    EXPECT_FALSE(wire(true, method).empty()) << method;
  expect_sound_messages();
  for (SdpMessage*& entry : super_sdp) sdp_free_message(&entry);
}

}  // namespace

// The handset (imsctl on libIMS.so) against scripted far ends: registration with digest, its
// refusals and fail-over, de-registration time-out, calls refused, cancelled, held, refreshed
// and released, the 180 on a caller's UPDATE, a cancelled caller's late ACK, and a
// registration that lapses when the registrar falls silent. Each case has its own 127.0.N.x
// (N from 210): the handset on .2, sipp on .4 (the outbound proxy: registrar and far end) and .5.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "cehost/device.h"
#include "handset_sipp.h"
#include "wire_capture.h"

namespace {

using namespace handset_sipp;

// How many times `text` stands in `wire`.
size_t count_of(const std::string& wire, const std::string& text) {
  size_t count = 0;
  for (size_t at = wire.find(text); at != std::string::npos; at = wire.find(text, at + text.size())) ++count;
  return count;
}

TEST_F(HandsetSipp, RegisterDigest) {
  prepare(210);
  SippPeer& registrar = sipp("registrar.xml", net->sipp(), {"-m", "1", "-set", "user", "1001", "-set", "password",
                                                           kPassword, "-set", "expires", "600"});
  start();
  ASSERT_TRUE(handset->wait_event(5, e2e::kHangMs)) << handset->output();
  EXPECT_EQ(registrar.wait(e2e::kHangMs), 0) << "verifyauth accepted the retry:\n" << registrar.messages();
  const std::string wire = registrar.messages();
  EXPECT_EQ(registrar.count_requests("REGISTER"), 2u) << wire;
  EXPECT_NE(wire.find("username=\"1001\""), std::string::npos) << wire;
  EXPECT_NE(wire.find("qop=auth"), std::string::npos) << wire;
  EXPECT_EQ(handset->events(), (std::vector<int>{1, 5}));
}

TEST_F(HandsetSipp, ChallengeLoop) {
  prepare(211);
  SippPeer& registrar = sipp("challenge_always.xml", net->sipp(), {"-m", "1"});
  start();
  ASSERT_TRUE(handset->wait_event(28, e2e::kHangMs)) << handset->output();
  EXPECT_EQ(registrar.wait(e2e::kHangMs), 0);
  EXPECT_EQ(registrar.count_requests("REGISTER"), 2u) << registrar.messages();
  EXPECT_EQ(handset->events(), (std::vector<int>{1, 28}));
}

TEST_F(HandsetSipp, Register403) {
  prepare(212);
  SippPeer& registrar = sipp("register_403.xml", net->sipp(), {"-m", "1"});
  start();
  ASSERT_TRUE(handset->wait_event(6, e2e::kHangMs)) << handset->output();
  EXPECT_EQ(registrar.wait(e2e::kHangMs), 0);
  EXPECT_EQ(registrar.count_requests("REGISTER"), 1u) << "no retry:\n" << registrar.messages();
  EXPECT_EQ(handset->events(), (std::vector<int>{1, 6}));
}

TEST_F(HandsetSipp, Register404) {
  prepare(213);
  SippPeer& registrar = sipp("register_404_then_200.xml", net->sipp(), {"-m", "1"});
  start();
  ASSERT_TRUE(handset->wait_event(27, e2e::kHangMs)) << handset->output();
  ASSERT_TRUE(handset->wait_event(5, 40000 + e2e::kHangMs)) << handset->output();
  // The retry comes 40 s after the refusal.
  EXPECT_GE(handset->event_time(5) - handset->event_time(27), 38.0) << handset->output();
  EXPECT_EQ(registrar.wait(e2e::kHangMs), 0) << registrar.messages();
  EXPECT_EQ(handset->events(), (std::vector<int>{1, 27, 5}));
}

TEST_F(HandsetSipp, RefreshFailure) {
  prepare(214);
  SippPeer& registrar = sipp("register_refresh_500.xml", net->sipp(), {"-m", "1"});
  start();
  ASSERT_TRUE(handset->wait_event(5, e2e::kHangMs)) << handset->output();
  ASSERT_TRUE(handset->wait_event(6, e2e::kHangMs)) << handset->output() << registrar.messages();
  EXPECT_EQ(registrar.wait(e2e::kHangMs), 0) << registrar.messages();
  EXPECT_EQ(handset->events(), (std::vector<int>{1, 5, 6}));
}

TEST_F(HandsetSipp, FailOver) {
  e2e::TestNet addresses(215);
  prepare(215, "ims-server", {addresses.sipp(0) + " ims-server", addresses.sipp(1) + " ims-server"});
  SippPeer& silent = sipp("silent.xml", net->sipp(0), {"-m", "1"});
  SippPeer& registrar = sipp("registrar.xml", net->sipp(1), {"-m", "1", "-set", "user", "1001", "-set", "password",
                                                             kPassword, "-set", "expires", "600"});
  start();
  ASSERT_TRUE(handset->wait_event(5, 32000 + e2e::kHangMs)) << handset->output();
  EXPECT_GE(handset->event_time(5) - handset->event_time(1), 30.0) << "the silent address had its 32 s";
  EXPECT_EQ(registrar.wait(e2e::kHangMs), 0) << "the same user, verified:\n" << registrar.messages();
  EXPECT_NE(registrar.messages().find("<sip:1001@ims.example>;tag="), std::string::npos) << registrar.messages();
  EXPECT_GE(silent.count_requests("REGISTER"), 1u);
  EXPECT_EQ(handset->events(), (std::vector<int>{1, 5}));
}

// The registrar grants 40 s once and then answers nothing: the refresh at 30 s goes unanswered;
// when the binding ends, 40 s after its grant, the dialer hears once that the registration
// failed (6), the refresh is over, and the handset is logging in again (the fail-over's
// REGISTERs go on silently).
TEST_F(HandsetSipp, ARegistrationThatLapsesIsReportedOnceWhenItEnds) {
  prepare(228);
  SippPeer& registrar = sipp("registrar_then_silent.xml", net->sipp(), {"-m", "1", "-set", "expires", "40"});
  start({"--wire"});
  ASSERT_TRUE(handset->wait_event(5, e2e::kHangMs)) << handset->output();
  ASSERT_TRUE(handset->wait_event(6, 40000 + e2e::kHangMs)) << handset->output() << registrar.messages();
  // Measured from the report of the grant, which comes a few milliseconds after its 200.
  const double lapse = handset->event_time(6) - handset->event_time(5);
  EXPECT_GE(lapse, 39.9) << handset->output();
  EXPECT_LE(lapse, 41.0) << handset->output();
  // Nothing more is reported while the fail-over goes on (its next REGISTER times out at 94 s).
  // The refresh's own time-out would have come 32 s after it went out, at 62 s: the marker is
  // a fail-over REGISTER the handset sends 4 s after that, by its own clock.
  const double refreshTimedOut = handset->event_time(5) + 30 + 32;
  ASSERT_TRUE(e2e::eventually(
      [&] {
        for (const e2e::ImsctlLine& line : handset->lines())
          if (line.text.find("wire: sent ") != std::string::npos && line.text.find(" REGISTER ") != std::string::npos &&
              std::atof(line.text.c_str()) >= refreshTimedOut + 4)
            return true;
        return false;
      },
      30000 + e2e::kHangMs))
      << handset->output();
  const std::vector<std::string> cseqs = registrar.cseqs("REGISTER");
  ASSERT_GE(cseqs.size(), 3u) << registrar.messages();
  // The refresh went out at 30 s with its re-sends at 0.5, 1.5, 3.5 and 7.5 s; the binding's
  // end at 40 s ends it too, so its re-sends due 15.5 and 23.5 s after it never go out: the
  // fail-over's REGISTER carries a CSeq of its own.
  EXPECT_EQ(count_of(registrar.messages(), "CSeq: " + cseqs[1] + " REGISTER"), 5u) << registrar.messages();
  EXPECT_EQ(handset->events(), (std::vector<int>{1, 5, 6})) << handset->output();
}

// The de-REGISTER goes unanswered: the log-out is reported as failed (7) and no fail-over
// follows. What the handset sent is read from a capture once it has ended: anything the
// time-out set going went out before its end.
TEST_F(HandsetSipp, DeRegisterTimeout) {
  prepare(216);
  SippPeer& registrar = sipp("deregister_silent.xml", net->sipp(), {"-m", "1"});
  e2e::WireCapture capture;
  std::string error;
  ASSERT_TRUE(capture.start(net->base, imstest::test_root() + "/capture.pcap", &error)) << error;
  start();
  ASSERT_TRUE(handset->wait_event(5, e2e::kHangMs)) << handset->output();
  ASSERT_TRUE(handset->send("logout"));
  ASSERT_TRUE(handset->wait_event(7, 32000 + e2e::kHangMs)) << handset->output();
  ASSERT_EQ(handset->finish(), 0) << handset->output();
  std::vector<e2e::WirePacket> packets;
  ASSERT_TRUE(capture.stop_and_read(&packets, &error)) << error;
  // The REGISTER and the de-REGISTER (with its retransmissions).
  std::set<std::string> cseqs;
  for (const e2e::WirePacket& p : e2e::sip_messages(packets, "REGISTER ", net->handset()))
    cseqs.insert(e2e::sip_header(p.sipText, "CSeq"));
  EXPECT_EQ(cseqs.size(), 2u) << registrar.messages();
  // Nothing more is reported before the end's own de-initialisation (3).
  EXPECT_EQ(handset->events(), (std::vector<int>{1, 5, 7, 3})) << handset->output();
}

TEST_F(HandsetSipp, Invite486) {
  registered_and_dialling("uas_486.xml", 217);
  e2e::ImsctlLine refused;
  ASSERT_TRUE(handset->wait_event(15, e2e::kHangMs, &refused)) << handset->output();
  EXPECT_NE(refused.text.find("EVT_UI_IMS_CALL_REJECTED (486 Busy Here)"), std::string::npos) << refused.text;
  EXPECT_EQ(peers[0]->wait(e2e::kHangMs), 0) << "the ACK went out:\n" << peers[0]->messages();
  EXPECT_EQ(handset->events(), (std::vector<int>{1, 5, 15}));
}

TEST_F(HandsetSipp, Invite408) {
  registered_and_dialling("uas_408.xml", 218);
  e2e::ImsctlLine failed;
  ASSERT_TRUE(handset->wait_event(17, e2e::kHangMs, &failed)) << handset->output();
  EXPECT_NE(failed.text.find("EVT_UI_IMS_CALL_FAILED (408 "), std::string::npos) << failed.text;
  EXPECT_EQ(handset->events(), (std::vector<int>{1, 5, 17}));
}

TEST_F(HandsetSipp, Cancel487) {
  // sipp runs on after the call, to grant the log-out that closes the case.
  registered_and_dialling("uas_ringing.xml", 219, "600", "");
  ASSERT_TRUE(handset->wait_event(24, e2e::kHangMs)) << handset->output();
  ASSERT_TRUE(handset->send("hangup"));
  ASSERT_TRUE(handset->wait_event(20, e2e::kHangMs)) << handset->output() << peers[0]->messages();
  // sipp sends the 487 before it sees the de-REGISTER, so its 200 reaches the handset after
  // the 487: the log-out's outcome (7) follows whatever the 487 brought, and its ACK.
  ASSERT_TRUE(handset->send("logout"));
  ASSERT_TRUE(handset->wait_event(7, e2e::kHangMs)) << handset->output() << peers[0]->messages();
  EXPECT_EQ(handset->events(), (std::vector<int>{1, 5, 24, 20, 7})) << "nothing after the CANCEL's 200";
  EXPECT_TRUE(e2e::eventually([&] { return peers[0]->count_requests("ACK") >= 1; }, e2e::kHangMs));
  EXPECT_EQ(peers[0]->count_requests("ACK"), 1u) << peers[0]->messages();
}

TEST_F(HandsetSipp, Invite403) {
  // Registrations are granted for 10 s, so a refresh follows the re-registration soon.
  registered_and_dialling("uas_403.xml", 220, "10", "");
  ASSERT_TRUE(handset->wait_event(17, e2e::kHangMs)) << handset->output();
  const size_t registers = peers[0]->cseqs("REGISTER").size();
  EXPECT_GE(registers, 2u) << "registered again after the 403:\n" << peers[0]->messages();
  // The refresh of that registration (at 7.5 s) reports nothing: sipp grants it before it sees
  // the de-REGISTER that follows, whose outcome (7) closes the case.
  EXPECT_TRUE(e2e::eventually([&] { return peers[0]->cseqs("REGISTER").size() > registers; }, e2e::kHangMs))
      << peers[0]->messages();
  ASSERT_TRUE(handset->send("logout"));
  ASSERT_TRUE(handset->wait_event(7, e2e::kHangMs)) << handset->output() << peers[0]->messages();
  // 17 once, and the outcome of the re-registration; the refresh adds nothing.
  EXPECT_EQ(handset->events(), (std::vector<int>{1, 5, 17, 5, 7})) << handset->output();
}

TEST_F(HandsetSipp, ReInviteHold) {
  registered_and_dialling("uas_hold.xml", 221);
  ASSERT_TRUE(handset->wait_event(14, e2e::kHangMs)) << handset->output();
  // sipp holds (sendonly) and resumes (sendrecv); each 200 must carry the matching direction.
  // The call is hung up once sipp has acknowledged the resume's 200 (its own two ACKs beside
  // the handset's).
  EXPECT_TRUE(e2e::eventually([&] { return peers[0]->count_requests("ACK") >= 3; }, e2e::kHangMs)) << peers[0]->messages();
  ASSERT_TRUE(handset->send("hangup"));
  ASSERT_TRUE(handset->wait_event(18, e2e::kHangMs)) << handset->output();
  EXPECT_EQ(peers[0]->wait(e2e::kHangMs), 0) << peers[0]->messages();
  EXPECT_EQ(peers[0]->cseqs("INVITE").size(), 3u) << peers[0]->messages();
}

TEST_F(HandsetSipp, SessionRefresh) {
  registered_and_dialling("uas_session_timer.xml", 222);
  ASSERT_TRUE(handset->wait_event(14, e2e::kHangMs)) << handset->output();
  // The refresher (the handset, uac) refreshes at half the interval: within 60 s. The call is
  // hung up once the refresh is done: a re-INVITE acknowledged, or an UPDATE answered.
  const auto refreshed = [&] {
    const std::vector<std::string> updates = peers[0]->cseqs("UPDATE");
    return peers[0]->count_requests("ACK") >= 2 ||
           (updates.size() == 1 && count_of(peers[0]->messages(), "CSeq: " + updates[0] + " UPDATE") >= 2);
  };
  EXPECT_TRUE(e2e::eventually(refreshed, 60000 + e2e::kHangMs)) << peers[0]->messages();
  EXPECT_TRUE(peers[0]->cseqs("INVITE").size() == 2 || peers[0]->cseqs("UPDATE").size() == 1) << peers[0]->messages();
  ASSERT_TRUE(handset->send("hangup"));
  ASSERT_TRUE(handset->wait_event(18, e2e::kHangMs)) << handset->output();
  EXPECT_EQ(peers[0]->wait(e2e::kHangMs), 0) << peers[0]->messages();
}

TEST_F(HandsetSipp, CallerCancels) {
  prepare(223);
  // The caller (a second sipp) sends to the handset directly, not through the registrar.
  std::string error;
  ASSERT_TRUE(handset->accept_direct_peers(&error)) << error;
  sipp("uas_answer.xml", net->sipp(0), {"-set", "expires", "600"});
  start();
  ASSERT_TRUE(handset->wait_event(5, e2e::kHangMs)) << handset->output();
  SippPeer& caller = sipp("uac_cancel.xml", net->sipp(1), {"-m", "1", net->handset() + ":5060"});
  e2e::ImsctlLine ringing;
  ASSERT_TRUE(handset->wait_event(9, e2e::kHangMs, &ringing)) << handset->output() << caller.messages();
  EXPECT_EQ(ringing.data, "2002");
  ASSERT_TRUE(handset->wait_event(20, e2e::kHangMs)) << handset->output() << caller.messages();
  // The late answer finds no call: it is refused at once, sends nothing and reports nothing.
  ASSERT_TRUE(handset->send("answer"));
  ASSERT_TRUE(handset->wait_line("QelIms_AcceptVoipCall() = 0", e2e::kHangMs)) << handset->output();
  EXPECT_EQ(caller.wait(e2e::kHangMs), 0) << caller.messages();
  EXPECT_EQ(caller.count_requests("BYE"), 0u) << "the late answer sends nothing:\n" << caller.messages();
  EXPECT_EQ(handset->events(), (std::vector<int>{1, 5, 9, 20}));
}

TEST_F(HandsetSipp, DialWhileInCall) {
  registered_and_dialling("uas_answer.xml", 224);
  ASSERT_TRUE(handset->wait_event(14, e2e::kHangMs)) << handset->output();
  ASSERT_TRUE(handset->send("dial 3003"));
  ASSERT_TRUE(handset->wait_event(16, e2e::kHangMs)) << handset->output();
  ASSERT_TRUE(handset->send("hangup"));
  ASSERT_TRUE(handset->wait_event(18, e2e::kHangMs)) << handset->output();
  EXPECT_EQ(peers[0]->count_requests("BYE"), 1u) << peers[0]->messages();
  EXPECT_EQ(peers[0]->cseqs("INVITE").size(), 1u) << "the second dial sent nothing:\n" << peers[0]->messages();
}

TEST_F(HandsetSipp, DeInitDuringCall) {
  registered_and_dialling("uas_answer.xml", 225);
  ASSERT_TRUE(handset->wait_event(14, e2e::kHangMs)) << handset->output();
  ASSERT_TRUE(handset->send("deinit"));
  ASSERT_TRUE(handset->wait_event(3, e2e::kHangMs)) << handset->output();
  // The BYE went out, and was answered, before the end was reported.
  const std::string wire = peers[0]->messages();
  EXPECT_EQ(peers[0]->count_requests("BYE"), 1u) << wire;
}

TEST_F(HandsetSipp, CallerUpdatesRingingCall) {
  prepare(226);
  // The caller (a second sipp) sends to the handset directly, not through the registrar.
  std::string error;
  ASSERT_TRUE(handset->accept_direct_peers(&error)) << error;
  sipp("uas_answer.xml", net->sipp(0), {"-set", "expires", "600"});
  start();
  ASSERT_TRUE(handset->wait_event(5, e2e::kHangMs)) << handset->output();
  SippPeer& caller = sipp("uac_update_ringing.xml", net->sipp(1), {"-m", "1", net->handset() + ":5060"});
  ASSERT_TRUE(handset->wait_event(9, e2e::kHangMs)) << handset->output() << caller.messages();
  ASSERT_TRUE(handset->wait_event(20, e2e::kHangMs)) << handset->output() << caller.messages();
  // Each UPDATE was answered; beside the 180 of the INVITE's arrival the handset rang once
  // more, after the first UPDATE, and not after the second (the scenario fails on that).
  EXPECT_EQ(caller.wait(e2e::kHangMs), 0) << caller.messages();
  const std::string wire = caller.messages();
  EXPECT_EQ(count_of(wire, "SIP/2.0 180 Ringing"), 2u) << wire;
  const size_t secondRing = wire.find("SIP/2.0 180 Ringing", wire.find("SIP/2.0 180 Ringing") + 1);
  EXPECT_GT(secondRing, wire.find("SIP/2.0 200 OK")) << "the 180 answers the UPDATE:\n" << wire;
  EXPECT_EQ(caller.cseqs("UPDATE").size(), 2u) << wire;
  EXPECT_EQ(handset->events(), (std::vector<int>{1, 5, 9, 20}));
}

// Caller A rings and cancels; its ACK of the 487 comes 3 s later, while caller B rings. The
// late ACK belongs to A's call: B's call rings on, is answered with 200 and connects.
TEST_F(HandsetSipp, ACancelledCallersLateAckLeavesTheNextCallAlone) {
  prepare(227);
  // The callers send straight to the handset, not through its proxy.
  ASSERT_TRUE(cehost::device::set_setting("sip.accept_direct", "1"));
  sipp("uas_answer.xml", net->sipp(0), {"-set", "expires", "600"});
  start({"--wire"});
  ASSERT_TRUE(handset->wait_event(5, e2e::kHangMs)) << handset->output();
  SippPeer& callerA = sipp("uac_cancel_late_ack.xml", net->sipp(1), {"-m", "1", net->handset() + ":5060"});
  ASSERT_TRUE(handset->wait_event(9, e2e::kHangMs)) << handset->output() << callerA.messages();
  ASSERT_TRUE(handset->wait_event(20, e2e::kHangMs)) << handset->output() << callerA.messages();
  SippPeer& callerB = sipp("uac_answered.xml", net->host(6), {"-m", "1", net->handset() + ":5060"});
  e2e::ImsctlLine ringing;
  ASSERT_TRUE(handset->wait_event(9, e2e::kHangMs, &ringing)) << handset->output() << callerB.messages();
  EXPECT_EQ(ringing.data, "3003");
  // A's ACK arrives while B rings, and the handset has read it before B's call is answered.
  EXPECT_EQ(callerA.wait(e2e::kHangMs), 0) << callerA.messages();
  const std::string ackFromA = "wire: received " + net->sipp(1) + ":";
  EXPECT_TRUE(e2e::eventually(
      [&] {
        for (const e2e::ImsctlLine& line : handset->lines())
          if (line.text.find(ackFromA) != std::string::npos && line.text.find(" UDP ACK ") != std::string::npos)
            return true;
        return false;
      },
      e2e::kHangMs))
      << handset->output();
  ASSERT_TRUE(handset->send("answer"));
  ASSERT_TRUE(handset->wait_event(22, e2e::kHangMs)) << handset->output() << callerB.messages();
  ASSERT_TRUE(handset->send("hangup"));
  ASSERT_TRUE(handset->wait_event(18, e2e::kHangMs)) << handset->output() << callerB.messages();
  EXPECT_EQ(callerB.wait(e2e::kHangMs), 0) << callerB.messages();
  EXPECT_EQ(handset->events(), (std::vector<int>{1, 5, 9, 20, 9, 22, 18}));
}

}  // namespace

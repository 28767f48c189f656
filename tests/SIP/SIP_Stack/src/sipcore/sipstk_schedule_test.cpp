// Retransmission schedules on the stepped device clock, as the peer sees them on the wire:
// an unanswered INVITE and non-INVITE, a non-INVITE after a 1xx, the 2xx of an incoming call
// whose ACK is lost (then its BYE), and the 487 after a CANCEL.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core_wire.h"
#include "sipstk_msgq.h"
#include "sipstk_request.h"
#include "trace_reader.h"

namespace {

using coretest::answer_to;
using coretest::request;
using coretest::WireStack;

// The clock steps 10 ms at a time and each restart counts from the step that applies it, so a
// send may come one step late, and each restart adds at most one more.
constexpr uint32_t kSlack = 20, kSlackPerRestart = 12;

// The device clock runs on by itself until stopped (media start and stop pause on it).
struct ClockRunner {
  std::atomic<bool> done{false};
  std::thread thread{[this] {
    while (!done) {
      cehost::clock_advance(1);
      usleep(500);
    }
  }};
  void stop() {
    done = true;
    if (thread.joinable()) thread.join();
  }
  ~ClockRunner() { stop(); }
};

class Schedule : public WireStack {
 protected:
  std::string peerHost;
  void open(const char* ownAddress, u_short port, const char* peerAddr, u_short peerPortNo) {
    start(ownAddress, port, peerAddr, peerPortNo);
    peerHost = std::string(peerAddr) + ":" + std::to_string(peerPortNo);
  }

  static void expect_times(const std::vector<coretest::Heard>& got, const std::vector<uint32_t>& want,
                           uint32_t from = 0) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
      EXPECT_GE(got[i].at, from + want[i]) << "send " << i;
      EXPECT_LE(got[i].at, from + want[i] + kSlack + kSlackPerRestart * static_cast<uint32_t>(i)) << "send " << i;
      EXPECT_EQ(got[i].text, got[0].text) << "send " << i << " is the same text";
    }
  }

  // The session's incoming-call event (its transaction and dialog), taken as the application does.
  SipAppMsg incoming_call(int16_t session) {
    SipAppMsg event{};
    while (SIPStack_GetAppEvent(stack, session, &event) == 0 && event.type) {
      if (event.type == SIP_EVT_INVITE) return event;
      SIPStack_FreeAppEvent(&event);
      event = SipAppMsg{};
    }
    ADD_FAILURE() << "no incoming-call event";
    return SipAppMsg{};
  }

  // The events the session left (it is released by now): {type, status}.
  std::vector<std::pair<int, uint32_t>> left(int16_t session) { return events(session); }
};

TEST_F(Schedule, InviteSevenTimesThenTimeOutAt32s) {
  open("127.0.29.2", 15310, "127.0.29.1", 15311);
  int16_t session = app_request(SIPSTK_INVITE);
  run_for(31990, 10);
  EXPECT_EQ(sessions_in_use(), 1);
  run_for(100, 10);
  expect_times(heard_starting("INVITE "), {0, 500, 1500, 3500, 7500, 15500, 31500});
  EXPECT_TRUE(heard_starting("CANCEL ").empty());
  EXPECT_EQ(sessions_in_use(), 0);
  auto got = left(session);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), std::make_pair(int(SIP_EVT_RELEASE), 408u));
}

TEST_F(Schedule, NonInviteSixTimesThenTimeOutAt32s) {
  open("127.0.29.4", 15312, "127.0.29.3", 15313);
  int16_t session = app_request(SIPSTK_MESSAGE);
  run_for(31990, 10);
  EXPECT_EQ(sessions_in_use(), 1);
  run_for(100, 10);
  expect_times(heard_starting("MESSAGE "), {0, 500, 1500, 3500, 7500, 23500});
  EXPECT_EQ(sessions_in_use(), 0);
  auto got = left(session);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), std::make_pair(int(SIP_EVT_RELEASE), 408u));
}

// After a 1xx the request is re-sent every 16 s until F, started again by the 1xx, ends it.
TEST_F(Schedule, NonInviteAfterA1xxEvery16sUntilF) {
  open("127.0.29.6", 15314, "127.0.29.5", 15315);
  app_request(SIPSTK_MESSAGE);
  run_for(1000, 10);
  ASSERT_EQ(heard.size(), 2u);
  const std::string& sent = heard[0].text;
  auto line = [&](const char* name) {
    size_t at = sent.find(name);
    return sent.substr(at, sent.find("\r\n", at) - at + 2);
  };
  deliver("SIP/2.0 100 Trying\r\n" + line("Via: ") + line("From: ") + line("To: ") + line("Call-ID: ") +
          line("CSeq: ") + "Content-Length: 0\r\n\r\n");
  run_for(31980, 10);
  EXPECT_EQ(sessions_in_use(), 1);
  run_for(100, 10);
  expect_times(heard_starting("MESSAGE "), {0, 500, 17000});
  EXPECT_EQ(sessions_in_use(), 0);
}

// An incoming call answered 200 whose ACK never comes: the 200 at 0.5, 1.5, 3.5, 7.5 s and
// then every 4 s, and at 32 s a BYE.
TEST_F(Schedule, LostAckGetsThe2xxOnT2ThenBye) {
  open("127.0.29.8", 15316, "127.0.29.7", 15317);
  deliver(request("INVITE", "lost-ack@peer", "z9hG4bKinv", 1, peerHost));
  ASSERT_EQ(heard_starting("SIP/2.0 180").size(), 1u);
  const int16_t session = first_live_session();
  SipAppMsg call = incoming_call(session);
  const uint32_t answered = now();
  app_request(SIPSTK_ANSWER, session, 200, &call);
  SIPStack_FreeAppEvent(&call);
  run_for(31990, 10);
  EXPECT_TRUE(heard_starting("BYE ").empty());
  run_for(100, 10);
  expect_times(heard_starting("SIP/2.0 200"),
               {0, 500, 1500, 3500, 7500, 11500, 15500, 19500, 23500, 27500, 31500}, answered);
  ASSERT_EQ(heard_starting("BYE ").size(), 1u);
  EXPECT_GE(heard_starting("BYE ")[0].at, answered + 32000);
}

// A CANCEL of a ringing call: 200 for the CANCEL from its own transaction, then 487 for the
// INVITE, re-sent like any failure response until H; a repeated CANCEL gets its 200 again.
TEST_F(Schedule, CancelGets200ThenThe487IsReSentUntilH) {
  open("127.0.29.10", 15318, "127.0.29.9", 15319);
  deliver(request("INVITE", "cancel@peer", "z9hG4bKc1", 7, peerHost));
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].first_line(), "SIP/2.0 180 Ringing");
  const uint32_t cancelled = now();
  deliver(request("CANCEL", "cancel@peer", "z9hG4bKc1", 7, peerHost));
  ASSERT_GE(heard.size(), 3u);
  EXPECT_EQ(heard[1].first_line(), "SIP/2.0 200 OK");
  EXPECT_NE(heard[1].text.find("CSeq: 7 CANCEL\r\n"), std::string::npos);
  EXPECT_EQ(heard[2].first_line(), "SIP/2.0 487 Request Terminated");
  EXPECT_NE(heard[2].text.find("CSeq: 7 INVITE\r\n"), std::string::npos);
  deliver(request("CANCEL", "cancel@peer", "z9hG4bKc1", 7, peerHost));
  ASSERT_EQ(heard_starting("SIP/2.0 200").size(), 2u);
  EXPECT_NE(heard_starting("SIP/2.0 200")[1].text.find("CSeq: 7 CANCEL\r\n"), std::string::npos);
  run_for(32100, 10);
  expect_times(heard_starting("SIP/2.0 487"), {0, 500, 1500, 3500, 7500, 23500}, cancelled);
  EXPECT_EQ(stack->ua[0].auto_answer.code, 0) << "the next call rings again";
}

// A reliable 180 without a PRACK: re-sent at T1 doubling, and at 32 s (64 x T1) the re-sends
// stop, the INVITE gets 500 from its server transaction and the call ends as on a time-out.
TEST_F(Schedule, ReliableRingingWithoutPrackEndsWith500At32s) {
  open("127.0.29.14", 15322, "127.0.29.13", 15323);
  SIPStack_UA_SetSupportedList(stack, 0, "100rel");
  const uint32_t received = now();
  deliver(request("INVITE", "no-prack@peer", "z9hG4bKrel", 1, peerHost, "Require: 100rel\r\n"));
  ASSERT_EQ(heard_starting("SIP/2.0 180").size(), 1u);
  EXPECT_NE(heard[0].text.find("Require: 100rel\r\n"), std::string::npos);
  EXPECT_NE(heard[0].text.find("RSeq: "), std::string::npos);
  const int16_t session = first_live_session();
  run_for(31980, 10);
  EXPECT_TRUE(heard_starting("SIP/2.0 500").empty());
  EXPECT_EQ(sessions_in_use(), 1);
  run_for(100, 10);
  expect_times(heard_starting("SIP/2.0 180"), {0, 500, 1500, 3500, 7500, 15500, 31500}, received);
  auto refused = heard_starting("SIP/2.0 500");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_GE(refused[0].at, received + 32000);
  EXPECT_NE(refused[0].text.find("CSeq: 1 INVITE\r\n"), std::string::npos);
  EXPECT_EQ(sessions_in_use(), 0);
  auto got = left(session);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), std::make_pair(int(SIP_EVT_RELEASE), 408u));
  EXPECT_EQ(stack->ua[0].auto_answer.code, 0) << "the next call rings again";
  // The 500 is a failure response: re-sent under G until the ACK.
  deliver(request("ACK", "no-prack@peer", "z9hG4bKrel", 1, peerHost));
  run_for(4000, 10);
  EXPECT_EQ(heard_starting("SIP/2.0 500").size(), 1u);
}

// A request of the peer's inside the dialog a response of ours made (its To tag), and the
// PRACK of that response when it is a reliable provisional one.
struct DialogOf {
  std::string response;
  std::string callId;
  std::string peerHost;
  std::string toTag() const {
    const size_t at = response.find(";tag=", response.find("\r\nTo: ")) + 5;
    return response.substr(at, response.find_first_of(";\r", at) - at);
  }
  std::string request(const std::string& method, const std::string& branch, int cseq,
                      const std::string& extra = "") const {
    std::string text = coretest::request(method, callId, branch, cseq, peerHost, extra);
    const std::string to = "To: <sip:1001@ims.example>";
    return text.replace(text.find(to), to.size(), to + ";tag=" + toTag());
  }
  std::string prack(const std::string& branch, int cseq) const {
    const size_t at = response.find("RSeq: ") + 6;
    const std::string rseq = response.substr(at, response.find("\r\n", at) - at);
    return request("PRACK", branch, cseq, "RAck: " + rseq + " 1 INVITE\r\n");
  }
};

// A PRACK answers the reliable 180: no more re-sends, no 500, the call still rings.
TEST_F(Schedule, PrackStopsTheReliableReSends) {
  open("127.0.29.16", 15324, "127.0.29.15", 15325);
  SIPStack_UA_SetSupportedList(stack, 0, "100rel");
  deliver(request("INVITE", "prack@peer", "z9hG4bKrel2", 1, peerHost, "Require: 100rel\r\n"));
  ASSERT_EQ(heard_starting("SIP/2.0 180").size(), 1u);
  const DialogOf dialog{heard[0].text, "prack@peer", peerHost};
  deliver(dialog.prack("z9hG4bKpr", 2));
  auto ok = heard_starting("SIP/2.0 200");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_NE(ok[0].text.find("CSeq: 2 PRACK\r\n"), std::string::npos);
  run_for(33000, 10);
  EXPECT_EQ(heard_starting("SIP/2.0 180").size(), 1u);
  EXPECT_TRUE(heard_starting("SIP/2.0 500").empty());
  EXPECT_EQ(sessions_in_use(), 1);
}

// A call from the peer, answered and acknowledged; the peer's requests in its dialog.
class InCall : public Schedule {
 protected:
  int16_t session = -1;
  DialogOf connected(const std::string& callId) {
    deliver(request("INVITE", callId, "z9hG4bK" + callId.substr(0, callId.find('@')) + "-1", 1, peerHost));
    session = first_live_session();
    SipAppMsg call = incoming_call(session);
    {
      ClockRunner running;
      app_request(SIPSTK_ANSWER, session, 200, &call);
    }
    SIPStack_FreeAppEvent(&call);
    EXPECT_EQ(heard_starting("SIP/2.0 200").size(), 1u);
    const DialogOf dialog{heard_starting("SIP/2.0 200").back().text, callId, peerHost};
    deliver(dialog.request("ACK", "z9hG4bK" + callId.substr(0, callId.find('@')) + "-2", 1));
    EXPECT_EQ(stack->sessions[session].call_state, static_cast<uint32_t>(SIP_CALL_CONNECTED));
    return dialog;
  }
};

// The timer service holds 15 timers. A registration whose refresh runs, an incoming call
// with a reliable 180, its PRACK, the answer with session timers, the ACK, and requests both
// ways inside the call: never more than 15 at once, and no start refused.
TEST_F(Schedule, CallWithARegistrationRefreshStaysWithinFifteenTimers) {
  open("127.0.29.18", 15326, "127.0.29.17", 15327);
  SIPStack_UA_SetSupportedList(stack, 0, "100rel,timer");
  imstest::clear_trace();
  size_t peak = 0;
  auto live_timers = [this] {
    size_t n = 0;
    for (const SipTimerRecord& slot : timer->st_timer_q) n += slot.id != SIP_TIMER_FREE_ID;
    return n;
  };
  auto step = [&](uint32_t ms) {
    for (uint32_t done = 0; done < ms; done += 10) {
      cehost::clock_advance(10);
      pump();
      peak = std::max(peak, live_timers());
    }
  };
  auto send = [&](const std::string& text) {
    deliver(text);
    peak = std::max(peak, live_timers());
  };

  app_request(SIPSTK_REGISTER);
  ASSERT_EQ(heard_starting("REGISTER ").size(), 1u);
  send(answer_to(heard_starting("REGISTER ")[0].text, "200 OK",
                 "Contact: <sip:1001@127.0.29.18:15326>;expires=600\r\nExpires: 600\r\n"));
  step(100);
  ASSERT_NE(stack->ua[0].register_timer, 0u) << "the refresh runs";

  send(request("INVITE", "budget@peer", "z9hG4bKbud", 1, peerHost,
               "Require: 100rel\r\nSupported: timer\r\nSession-Expires: 1800\r\n"));
  ASSERT_EQ(heard_starting("SIP/2.0 180").size(), 1u);
  const DialogOf dialog{heard_starting("SIP/2.0 180")[0].text, "budget@peer", peerHost};
  step(1000);
  send(dialog.prack("z9hG4bKbpr", 2));
  const int16_t session = first_live_session();
  SipAppMsg call = incoming_call(session);
  app_request(SIPSTK_ANSWER, session, 200, &call);
  SIPStack_FreeAppEvent(&call);
  ASSERT_EQ(heard_starting("SIP/2.0 200").size(), 2u) << "the PRACK's and the INVITE's";
  step(600);
  send(dialog.request("ACK", "z9hG4bKback", 1));
  EXPECT_EQ(stack->sessions[session].call_state, static_cast<uint32_t>(SIP_CALL_CONNECTED));
  app_request(SIPSTK_MESSAGE, session);
  send(dialog.request("INFO", "z9hG4bKbinf", 3));
  step(1000);
  app_request(SIPSTK_BYE, session);
  step(40000);

  EXPECT_EQ(sessions_in_use(), 0);
  EXPECT_NE(stack->ua[0].register_timer, 0u) << "the refresh still runs";
  EXPECT_GT(peak, 4u);
  EXPECT_LE(peak, 15u);
  EXPECT_EQ(imstest::read_trace().find("QUEUE FULL"), std::string::npos);
}

// An INFO in a call is answered, and before its transaction's wait (K) ends the peer sends a
// re-INVITE: the end of that wait is no time-out of the call, which goes on.
TEST_F(InCall, AFinishedInfosWaitDoesNotEndTheCallDuringAReInvite) {
  open("127.0.29.24", 15332, "127.0.29.23", 15333);
  const DialogOf dialog = connected("k-wait@peer");
  app_request(SIPSTK_INFO, session);
  ASSERT_EQ(heard_starting("INFO ").size(), 1u);
  deliver(answer_to(heard_starting("INFO ")[0].text, "200 OK"));
  {
    ClockRunner running;
    deliver(dialog.request("INVITE", "z9hG4bKkw3", 2));
  }
  run_for(3000, 10);
  EXPECT_NE(stack->sessions[session].call_state, static_cast<uint32_t>(SIP_CALL_TERMINATED));
  EXPECT_TRUE(heard_starting("BYE ").empty());
  for (const auto& [type, status] : events(session)) EXPECT_NE(type, int(SIP_EVT_RELEASE)) << "status " << status;
}

// The stack re-INVITEs in a call, then the peer does: the peer's ACK belongs to the peer's
// INVITE (its From tag and CSeq), not to the stack's own one of the same dialog. It is taken:
// the call is connected again and the 200 goes out once.
TEST_F(InCall, ThePeersAckAfterOurOwnReInviteIsTaken) {
  open("127.0.29.26", 15334, "127.0.29.25", 15335);
  const DialogOf dialog = connected("both@peer");
  app_request(SIPSTK_REINVITE, session);
  ASSERT_EQ(heard_starting("INVITE ").size(), 1u);
  {
    ClockRunner running;
    deliver(answer_to(heard_starting("INVITE ")[0].text, "200 OK", "Contact: <sip:2002@" + peerHost + ">\r\n"));
    SipAppMsg ok{};
    while (SIPStack_GetAppEvent(stack, session, &ok) == 0 && ok.type && ok.type != SIP_EVT_SUCCESS) {
      SIPStack_FreeAppEvent(&ok);
      ok = SipAppMsg{};
    }
    ASSERT_EQ(ok.type, SIP_EVT_SUCCESS);
    app_request(SIPSTK_ANSWER, session, 1, &ok);
    SIPStack_FreeAppEvent(&ok);
    deliver(dialog.request("INVITE", "z9hG4bKbo3", 2));
  }
  ASSERT_EQ(heard_starting("SIP/2.0 200").size(), 2u);
  deliver(dialog.request("ACK", "z9hG4bKbo4", 2));
  EXPECT_EQ(stack->sessions[session].call_state, static_cast<uint32_t>(SIP_CALL_CONNECTED));
  run_for(2000, 10);
  EXPECT_EQ(heard_starting("SIP/2.0 200").size(), 2u) << "the acknowledged 200 is not sent again";
}

// A registrar that grants 40 s, renews the binding once at the refresh and then answers
// nothing: the next refresh times out (moving on is the application's), and when the renewed
// binding ends, 40 s after its grant, the application hears once that the registration
// failed; not at the end of the first grant, and not again afterwards.
TEST_F(Schedule, ARegistrationThatLapsesIsReportedOnceWhenItEnds) {
  open("127.0.29.22", 15330, "127.0.29.21", 15331);
  imstest::clear_trace();
  ASSERT_EQ(SIPStack_MM_MsgQCreate(&g_sipMmMsgQueue), 0);
  const std::string grant = "Contact: <sip:1001@127.0.29.22:15330>;expires=40\r\n";
  app_request(SIPSTK_REGISTER);
  ASSERT_EQ(heard_starting("REGISTER ").size(), 1u);
  deliver(answer_to(heard_starting("REGISTER ")[0].text, "200 OK", grant));
  uint32_t renewed = 0;
  std::vector<std::pair<uint32_t, uint8_t>> indications;  // {when, code}
  auto take_box = [&] {
    SipMmMsg msg{};
    while (g_sipMmMsgQueue.read != g_sipMmMsgQueue.write && SIPStack_MM_MsgQPop(&g_sipMmMsgQueue, &msg) == 0)
      if (msg.type == SIP_MM_REG_INDICATION) indications.push_back({now(), msg.code});
  };
  auto failed = [&] {
    for (const auto& entry : indications)
      if (entry.second == SIP_MM_REG_FAILURE) return true;
    return false;
  };
  const auto bindings_started = [] {
    const std::string trace = imstest::read_trace();
    size_t count = 0;
    for (size_t at = trace.find(" runs for 40 s"); at != std::string::npos; at = trace.find(" runs for 40 s", at + 1)) count++;
    return count;
  };
  bool waited = false;
  while (now() < 150000) {
    if (renewed && !waited && now() >= renewed + 41000) {
      // The clock stands still while the expiry, due by now, is handled: on a busy machine (or
      // under ThreadSanitizer) the window timer's thread may lag seconds behind the steps.
      waited = true;
      imstest::eventually([&] {
        pump();
        take_box();
        return failed();
      }, 60000);
    }
    cehost::clock_advance(10);
    pump();
    if (!renewed && heard_starting("REGISTER ").size() == 2) {
      deliver(answer_to(heard_starting("REGISTER ")[1].text, "200 OK", grant));
      // The polling thread may take the answer some steps later: the binding counts from the
      // moment the stack handles it.
      ASSERT_TRUE(imstest::eventually([&] {
        pump();
        if (bindings_started() == 2) return true;
        cehost::clock_advance(1);
        return false;
      }, 20000)) << "the renewal's 200 was handled";
      renewed = now();
    }
    take_box();
  }
  SIPStack_MM_MsgQDestroy(&g_sipMmMsgQueue);
  ASSERT_GE(renewed, 30000u) << "the refresh came at 30 s";
  std::vector<uint32_t> failures;
  size_t timeouts = 0;
  for (const auto& [when, code] : indications) {
    if (code == SIP_MM_REG_FAILURE) failures.push_back(when);
    timeouts += code == SIP_MM_REG_TIMEOUT;
  }
  EXPECT_GE(heard_starting("REGISTER ").size(), 3u) << "the second refresh went out";
  EXPECT_GE(timeouts, 1u) << "and timed out";
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_GE(failures[0], renewed + 40000);
  EXPECT_LE(failures[0], renewed + 41000);
}

// A session holds ten transactions: the eleventh is refused.
TEST_F(Schedule, NoEleventhLiveTransaction) {
  open("127.0.29.12", 15320, "127.0.29.11", 15321);
  SipSession* session = nullptr;
  ASSERT_EQ(SIPStack_Session_New(stack, &session), 0);
  SipTransaction* t = nullptr;
  for (int i = 0; i < SIPSTK_MAX_TRANS; i++) ASSERT_EQ(SIPStack_Trans_New(session, RVB_SIPSTK_TRANS_CLINONINV, &t), 0);
  EXPECT_EQ(SIPStack_Trans_New(session, RVB_SIPSTK_TRANS_CLINONINV, &t), SIPSTK_NO_TRANSACTION);
  EXPECT_EQ(t, nullptr);
}

}  // namespace

// Ten calls answered and ended in quick succession. Each leaves its 2xx wait and its ACK's
// lifetime (32 s each) behind, more than the 15 timers the ring holds: the later timers wait
// for a place instead of being dropped. Every call connects and ends, and every session is
// free once those timers have run (a dropped timer kept its session for good).
TEST_F(Schedule, TenQuickCallsAllEndAndFreeTheirSessions) {
  open("127.0.29.20", 15328, "127.0.29.19", 15329);
  imstest::clear_trace();
  // Media start and stop pause on the device clock: it runs on by itself during the calls.
  ClockRunner ticker;
  for (int call = 0; call < 10; call++) {
    const size_t invites = heard_starting("INVITE ").size();
    const int16_t session = app_request(SIPSTK_INVITE);
    ASSERT_GE(session, 0) << "call " << call;
    ASSERT_EQ(heard_starting("INVITE ").size(), invites + 1) << "call " << call;
    deliver(answer_to(heard_starting("INVITE ").back().text, "200 OK",
                      "Contact: <sip:2002@" + peerHost + ">\r\n"));
    SipAppMsg success{};
    while (SIPStack_GetAppEvent(stack, session, &success) == 0 && success.type &&
           success.type != SIP_EVT_SUCCESS) {
      SIPStack_FreeAppEvent(&success);
      success = SipAppMsg{};
    }
    ASSERT_EQ(success.type, SIP_EVT_SUCCESS) << "call " << call;
    SipAppMsg ack{};
    ack.type = SIPSTK_ANSWER;
    ack.session_id = session;
    ack.dialog_index = success.dialog_index;
    ack.flags = SIP_APPMSG_SESSION;
    ack.status.value = 1;
    SIPStack_FreeAppEvent(&success);
    ASSERT_EQ(SIPStack_SendRequest(stack, &ack), 0) << "call " << call;
    pump();
    app_request(SIPSTK_BYE, session);
    ASSERT_FALSE(heard_starting("BYE ").empty()) << "call " << call;
    deliver(answer_to(heard_starting("BYE ").back().text, "200 OK"));
    run_real(100);
  }
  ticker.stop();
  EXPECT_EQ(heard_starting("ACK ").size(), 10u);
  EXPECT_EQ(heard_starting("BYE ").size(), 10u) << "each BYE answered at once, none sent again";
  EXPECT_NE(imstest::read_trace().find("SIPTimer : QUEUE FULL"), std::string::npos)
      << "the calls held more timers than the ring has places";
  run_for(33000, 10);
  EXPECT_EQ(sessions_in_use(), 0);
  EXPECT_EQ(timer->head, timer->tail) << "no timer left";
  const int16_t next = app_request(SIPSTK_INVITE);
  EXPECT_GE(next, 0) << "a session is free for the next call";
}

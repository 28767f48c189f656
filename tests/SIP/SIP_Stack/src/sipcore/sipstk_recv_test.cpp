// The receive path on real sockets: sessions found by the exact Call-ID, stray responses, a
// full session table, SigComp that fails, and transaction timers that outlive their session.
#include "sipstk_recv.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "core_wire.h"
#include "trace_reader.h"

namespace {

using coretest::request;
using coretest::WireStack;

int g_peerRequests = 0;
int count_call(SipStackContext*, SipSession*, SipDlg*, void*, uint8_t source, SipTransaction**) {
  if (source == SIP_SRC_PEER_REQUEST) g_peerRequests++;
  return 0;
}

class RecvPath : public WireStack {
 protected:
  std::string peerHost;
  void open(const char* ownAddress, u_short port, const char* peerAddr, u_short peerPortNo) {
    start(ownAddress, port, peerAddr, peerPortNo);
    for (auto& handler : stack->call_fsm) handler = count_call;
    g_peerRequests = 0;
    peerHost = std::string(peerAddr) + ":" + std::to_string(peerPortNo);
  }
};

TEST_F(RecvPath, CallIdsDifferingInCaseAreTwoSessions) {
  open("127.0.17.2", 15220, "127.0.17.1", 15221);
  deliver(request("MESSAGE", "abc@PEER", "z9hG4bK1", 1, peerHost));
  deliver(request("MESSAGE", "abc@peer", "z9hG4bK2", 1, peerHost));
  deliver(request("MESSAGE", "abc@peer", "z9hG4bK3", 2, peerHost));
  EXPECT_EQ(sessions_in_use(), 2);
  EXPECT_EQ(g_peerRequests, 3);
}

TEST_F(RecvPath, StrayResponseMakesNoSession) {
  open("127.0.17.4", 15222, "127.0.17.3", 15223);
  deliver("SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.17.4:15222;branch=z9hG4bKnone\r\n"
          "From: <sip:1001@ims.example>;tag=a\r\nTo: <sip:2002@ims.example>;tag=b\r\n"
          "Call-ID: stray@peer\r\nCSeq: 1 MESSAGE\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(sessions_in_use(), 0);
  EXPECT_NE(imstest::read_trace().find("Response has no matching transaction"), std::string::npos);
}

TEST_F(RecvPath, EleventhCallFindsNoFreeSession) {
  open("127.0.17.6", 15224, "127.0.17.5", 15225);
  for (int i = 0; i < 10; i++)
    deliver(request("INVITE", "call" + std::to_string(i) + "@peer", "z9hG4bKi" + std::to_string(i), 1, peerHost));
  EXPECT_EQ(sessions_in_use(), 10);
  deliver(request("INVITE", "call10@peer", "z9hG4bKi10", 1, peerHost));
  EXPECT_EQ(sessions_in_use(), 10);
  EXPECT_EQ(g_peerRequests, 10);
  EXPECT_NE(imstest::read_trace().find("SIP Core: No free sessions"), std::string::npos);
}

// A SigComp message that does not decompress is dropped; the plain one after it is taken.
TEST_F(RecvPath, FailingSigCompThenPlainMessage) {
  open("127.0.17.8", 15226, "127.0.17.7", 15227);
  std::string garbage = "\xf8\x01\x02\x03garbage that is no UDVM bytecode";
  deliver(garbage);
  EXPECT_EQ(sessions_in_use(), 0);
  EXPECT_NE(imstest::read_trace().find("SIP Core: SIGCOMP decompression failed"), std::string::npos);
  deliver(request("MESSAGE", "after@peer", "z9hG4bKplain", 1, peerHost));
  EXPECT_EQ(sessions_in_use(), 1);
  EXPECT_EQ(g_peerRequests, 1);
}

// A transaction given to the pending list when its session ended is ended by its own timer.
TEST_F(RecvPath, TimerAfterReleaseEndsThePendingTransaction) {
  open("127.0.17.10", 15228, "127.0.17.9", 15229);
  SipSession* session = nullptr;
  ASSERT_EQ(SIPStack_Session_New(stack, &session), 0);
  SipTransaction* t = nullptr;
  ASSERT_EQ(SIPStack_Trans_New(session, RVB_SIPSTK_TRANS_CLINONINV, &t), 0);
  t->branch = strdup("z9hG4bKlate");
  t->method = SIP_METHOD_MESSAGE;
  t->state = SIP_TRANS_COMPLETED;
  const uint16_t id = t->id;
  ASSERT_EQ(SIPStack_Trans_StartTimer(stack, session, nullptr, t, SIP_TIMER_K, 2000, 0), 0);
  pump();
  ASSERT_EQ(SIPStack_Session_Terminate(session), 0);
  EXPECT_EQ(SIPStack_PendingTrans_Has(stack, id), 0);
  run_for(2100, 10);
  EXPECT_EQ(SIPStack_PendingTrans_Has(stack, id), 1);
  EXPECT_EQ(stack->pending, nullptr);
}

}  // namespace

// The transport on real sockets: the UDP size limit and the switch of a dialog to TCP, the
// CANCEL's branch, the screening of received responses, what a received request's Via
// records, and handles that are all given back.
#include "sipstk_transport.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "core_wire.h"
#include "proc_counts.h"
#include "sipstk_hdrset.h"
#include "trace_reader.h"

namespace {

using coretest::WireStack;

// What the call state machine was handed (the tests put this in place of it).
struct CallStep {
  uint8_t source;
  SipTransaction trans;  // a copy, as it was then
};
std::vector<CallStep> g_calls;

int record_call(SipStackContext*, SipSession*, SipDlg*, void*, uint8_t source, SipTransaction** trans) {
  CallStep step{source, {}};
  if (trans && *trans) step.trans = **trans;
  g_calls.push_back(step);
  return 0;
}

class Transport : public WireStack {
 protected:
  SipSession* session = nullptr;
  SipDlg* dialog = nullptr;

  void open(const char* ownAddress, u_short port, const char* peerAddr, u_short peerPortNo) {
    start(ownAddress, port, peerAddr, peerPortNo);
    for (auto& handler : stack->call_fsm) handler = record_call;
    g_calls.clear();
  }

  // A session whose dialog leads to the peer over UDP.
  void new_session(const char* callId = "c1@ims.example") {
    ASSERT_EQ(SIPStack_Session_New(stack, &session), 0);
    session->call_id = strdup(callId);
    session->call_state = SIP_CALL_TERMINATING;
    dialog = &session->dialogs[0];
    dialog->state = SIP_DLG_OOD;
    dialog->transport.endpoint.port = peerPort;
    snprintf(dialog->transport.endpoint.address, sizeof dialog->transport.endpoint.address, "%s",
             peerAddress.c_str());
  }

  SipTransaction* new_trans(uint8_t type, uint32_t method, const char* branch) {
    SipTransaction* t = nullptr;
    EXPECT_EQ(SIPStack_Trans_New(session, type, &t), 0);
    t->method = method;
    t->branch = strdup(branch);
    return t;
  }

  void fill_lines() {
    SipHeaderSet* set = session->request_set;
    SIPStack_HdrSet_Add(set, SIP_HDR_START_LINE, "MESSAGE sip:2002@ims.example SIP/2.0", 0);
    SIPStack_HdrSet_Add(set, SIP_HDR_FROM, "From: <sip:1001@ims.example>;tag=a", 0);
    SIPStack_HdrSet_Add(set, SIP_HDR_TO, "To: <sip:2002@ims.example>", 0);
    SIPStack_HdrSet_Add(set, SIP_HDR_CALL_ID, (std::string("Call-ID: ") + session->call_id).c_str(), 0);
    SIPStack_HdrSet_Add(set, SIP_HDR_CSEQ, "CSeq: 1 MESSAGE", 0);
    SIPStack_HdrSet_Add(set, SIP_HDR_MAX_FORWARDS, "Max-Forwards: 70", 0);
    SIPStack_HdrSet_Add(set, SIP_HDR_CONTENT_LENGTH, "Content-Length: 0", 0);
    SIPStack_HdrSet_Exclude(set, SIP_HDR_PRIVACY);
    SIPStack_HdrSet_Exclude(set, SIP_HDR_CONTENT_TYPE);
    SIPStack_HdrSet_Exclude(set, SIP_HDR_BODY);
    SIPStack_HdrSet_Add(set, SIP_HDR_USER_AGENT, "User-Agent: x", 0);
  }

  // A MESSAGE whose whole text is `size` bytes.
  void message_of_size(SipTransaction* t, size_t size) {
    fill_lines();
    SipHeaderSet* set = session->request_set;
    char* text = nullptr;
    uint32_t length = 0;
    ASSERT_EQ(SIPStack_Transport_BuildRequest(session, t, dialog, &text, &length), 0);
    free(text);
    ASSERT_LE(length, size);
    std::string pad = "User-Agent: x" + std::string(size - length, 'x');
    SIPStack_HdrSet_Add(set, SIP_HDR_USER_AGENT, pad.c_str(), 0);
  }
};

TEST_F(Transport, TwoThousandBytesGoOverUdpOneMoreMovesTheDialogToTcp) {
  open("127.0.26.2", 15200, "127.0.26.1", 15201);
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in at = imstest::address("127.0.26.1", 15201);
  ASSERT_EQ(bind(listener, (sockaddr*)&at, sizeof at), 0);
  ASSERT_EQ(listen(listener, 2), 0);
  new_session();

  SipTransaction* first = new_trans(RVB_SIPSTK_TRANS_CLINONINV, SIP_METHOD_MESSAGE, "z9hG4bKudp");
  message_of_size(first, 2000);
  EXPECT_EQ(SIPStack_Transport_SendRequest(session, first, dialog), 0);
  pump();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].text.size(), 2000u);
  EXPECT_NE(heard[0].text.find("Via: SIP/2.0/UDP 127.0.26.2:15200;branch=z9hG4bKudp\r\n"), std::string::npos);
  EXPECT_EQ(dialog->transport.endpoint.flags & SIP_NWK_FLAG_TCP, 0);
  SIPStack_Trans_Free(stack, session, first);

  SipTransaction* second = new_trans(RVB_SIPSTK_TRANS_CLINONINV, SIP_METHOD_MESSAGE, "z9hG4bKbig");
  message_of_size(second, 2001);
  EXPECT_EQ(SIPStack_Transport_SendRequest(session, second, dialog), 0);
  SOCKET served = accept(listener, nullptr, nullptr);
  ASSERT_NE(served, INVALID_SOCKET);
  std::string got;
  char buf[4096];
  while (got.size() < 2001) {
    int n = recv(served, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got.size(), 2001u);
  EXPECT_NE(got.find("Via: SIP/2.0/TCP 127.0.26.2:15200;branch=z9hG4bKbig\r\n"), std::string::npos);
  EXPECT_NE(dialog->transport.endpoint.flags & SIP_NWK_FLAG_TCP, 0);
  EXPECT_NE(second->transport.endpoint.flags & SIP_NWK_FLAG_TCP, 0) << "reliable: no retransmissions";
  EXPECT_EQ(second->message_length, 2001u);
  SIPStack_Trans_Free(stack, session, second);

  // A later short request of the dialog stays on its connection.
  SipTransaction* third = new_trans(RVB_SIPSTK_TRANS_CLINONINV, SIP_METHOD_MESSAGE, "z9hG4bKlater");
  message_of_size(third, 600);
  EXPECT_EQ(SIPStack_Transport_SendRequest(session, third, dialog), 0);
  got.clear();
  while (got.size() < 600) {
    int n = recv(served, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_NE(got.find("Via: SIP/2.0/TCP 127.0.26.2:15200;branch=z9hG4bKlater\r\n"), std::string::npos);
  pump();
  EXPECT_EQ(heard.size(), 1u) << "nothing more over UDP";
  // The session's end gives back the connection: the peer sees it close.
  SIPStack_Session_Release(stack, session);
  EXPECT_EQ(recv(served, buf, sizeof buf, 0), 0);
  closesocket(served);
  closesocket(listener);
}

TEST_F(Transport, CancelCarriesItsInvitesBranchAndStartsBAgain) {
  open("127.0.26.4", 15202, "127.0.26.3", 15203);
  new_session();
  SipTransaction* cancel = new_trans(RVB_SIPSTK_TRANS_CLINONINV, SIP_METHOD_CANCEL, "z9hG4bKown");
  fill_lines();
  char* text = nullptr;
  uint32_t length = 0;
  EXPECT_EQ(SIPStack_Transport_BuildRequest(session, cancel, dialog, &text, &length), 1) << "no INVITE";
  EXPECT_NE(imstest::read_trace().find("CANCEL Processing No/Valid INVITE transaction"), std::string::npos);

  SipTransaction* invite = new_trans(RVB_SIPSTK_TRANS_CLIINV, SIP_METHOD_INVITE, "z9hG4bKinvite");
  invite->state = SIP_TRANS_PROCEEDING;
  invite->timer2 = 7777;  // a running B
  ASSERT_EQ(SIPStack_Transport_BuildRequest(session, cancel, dialog, &text, &length), 0);
  EXPECT_NE(std::string(text).find(";branch=z9hG4bKinvite\r\n"), std::string::npos);
  free(text);
  EXPECT_NE(invite->timer2, 7777u);
  EXPECT_NE(invite->timer2, 0u);
}

// Each row has its own addresses, so the rows run side by side under ctest -j.
struct ResponseCase {
  const char* name;
  int host;  // own address 127.0.26.<host>, the peer one below
  const char* vias;  // the Via lines of the response
  bool reaches;      // the transaction sees it
  const char* trace;
};

void PrintTo(const ResponseCase& c, std::ostream* os) { *os << c.name; }

class ResponseScreening : public Transport, public ::testing::WithParamInterface<ResponseCase> {};

TEST_P(ResponseScreening, OnlyOwnSingleViaReachesTheTransaction) {
  const ResponseCase& c = GetParam();
  const std::string ownIp = "127.0.26." + std::to_string(c.host);
  open(ownIp.c_str(), 15204, ("127.0.26." + std::to_string(c.host - 1)).c_str(), 15205);
  new_session();
  SipTransaction* t = new_trans(RVB_SIPSTK_TRANS_CLINONINV, SIP_METHOD_MESSAGE, "z9hG4bKm1");
  t->state = SIP_TRANS_TRYING;
  t->timer1 = 1;  // E and F look running; their expiries never come here
  t->timer2 = 2;
  std::string vias = c.vias;
  for (size_t at = vias.find("OWN"); at != std::string::npos; at = vias.find("OWN")) vias.replace(at, 3, ownIp);
  std::string response = std::string("SIP/2.0 200 OK\r\n") + vias +
                         "From: <sip:1001@ims.example>;tag=a\r\nTo: <sip:2002@ims.example>;tag=b\r\n"
                         "Call-ID: c1@ims.example\r\nCSeq: 1 MESSAGE\r\nContent-Length: 0\r\n\r\n";
  deliver(response);
  EXPECT_EQ(t->state, static_cast<uint32_t>(c.reaches ? SIP_TRANS_COMPLETED : SIP_TRANS_TRYING));
  ASSERT_EQ(g_calls.size(), c.reaches ? 1u : 0u);
  if (c.reaches) {
    EXPECT_EQ(g_calls[0].source, SIP_SRC_RESPONSE);
  }
  if (c.trace) {
    EXPECT_NE(imstest::read_trace().find(c.trace), std::string::npos);
  }
}

const ResponseCase kResponses[] = {
    {"OwnAddress", 20, "Via: SIP/2.0/UDP OWN:15204;branch=z9hG4bKm1\r\n", true, nullptr},
    {"LocalDomain", 22, "Via: SIP/2.0/UDP ims.example:15204;branch=z9hG4bKm1\r\n", true, nullptr},
    {"TwoVias", 24, "Via: SIP/2.0/UDP OWN:15204;branch=z9hG4bKm1\r\nVia: SIP/2.0/UDP 127.0.26.99:5060;branch=z9hG4bKp\r\n",
     false, "Multiple Via headers, discarding."},
    {"ForeignSentBy", 26, "Via: SIP/2.0/UDP 127.0.26.99:15204;branch=z9hG4bKm1\r\n", false, "Via sent-by not matching, discarding."},
    // The parser gives a Via without port 5060; only the sent-by host is ours to compare.
    {"NoPort", 28, "Via: SIP/2.0/UDP OWN;branch=z9hG4bKm1\r\n", true, nullptr},
    {"OtherBranch", 30, "Via: SIP/2.0/UDP OWN:15204;branch=z9hG4bKzz\r\n", false, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Responses, ResponseScreening, ::testing::ValuesIn(kResponses),
                         [](const ::testing::TestParamInfo<ResponseCase>& p) { return p.param.name; });

struct ViaCase {
  const char* name;
  int host;  // own address 127.0.26.<host>, the peer 127.0.26.<host - 1>
  const char* via;
  uint32_t port;
  uint8_t flags;  // endpoint flags recorded
  bool compartments;
};

void PrintTo(const ViaCase& c, std::ostream* os) { *os << c.name; }

class RequestVia : public Transport, public ::testing::WithParamInterface<ViaCase> {};

// The server transaction answers to the source address, at the top Via's port, over its
// transport; comp=sigcomp gives the session its compartments.
TEST_P(RequestVia, TopViaSetsWhereTheAnswerGoes) {
  const ViaCase& c = GetParam();
  const std::string peerIp = "127.0.26." + std::to_string(c.host - 1);
  open(("127.0.26." + std::to_string(c.host)).c_str(), 15206, peerIp.c_str(), 15207);
  std::string via = c.via;
  via.replace(via.find("PEER"), 4, peerIp);
  std::string text = std::string("MESSAGE sip:1001@ims.example SIP/2.0\r\nVia: ") + via +
                     "\r\nFrom: <sip:2002@ims.example>;tag=p\r\nTo: <sip:1001@ims.example>\r\n"
                     "Call-ID: via@peer\r\nCSeq: 5 MESSAGE\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
  deliver(text);
  ASSERT_EQ(g_calls.size(), 1u);
  const SipTransaction& t = g_calls[0].trans;
  EXPECT_EQ(g_calls[0].source, SIP_SRC_PEER_REQUEST);
  EXPECT_EQ(t.via_port, c.port);
  EXPECT_EQ(t.transport.endpoint.port, c.port);
  EXPECT_STREQ(t.transport.endpoint.address, peerIp.c_str());
  EXPECT_EQ(t.transport.endpoint.flags, c.flags);
  SipSession* s = nullptr;
  ASSERT_EQ(SIPStack_Session_FindByCallId(stack, &s, "via@peer"), 0);
  EXPECT_EQ(s->ptrst_sigcompsend != nullptr, c.compartments);
  EXPECT_EQ(s->sigcomp_receive != nullptr, c.compartments);
}

const ViaCase kVias[] = {
    {"LowerCaseUdp", 40, "SIP/2.0/udp PEER:15207;branch=z9hG4bK1", 15207, 0, false},
    {"NoPortGives5060", 42, "SIP/2.0/UDP PEER;branch=z9hG4bK2", 5060, 0, false},
    {"TcpIsReliable", 44, "SIP/2.0/TCP PEER:15207;branch=z9hG4bK3", 15207, SIP_NWK_FLAG_TCP, false},
    {"CompMakesCompartments", 46, "SIP/2.0/UDP PEER:15207;comp=sigcomp;branch=z9hG4bK4", 15207,
     SIP_ENDPOINT_COMP, true},
};

INSTANTIATE_TEST_SUITE_P(Vias, RequestVia, ::testing::ValuesIn(kVias),
                         [](const ::testing::TestParamInfo<ViaCase>& p) { return p.param.name; });

// A hundred dialogs, each with a request over UDP and over TCP, give back every handle: the
// sanitizer finds no leak, the descriptors are what they were.
TEST_F(Transport, HundredDialogsLeaveNoHandleOrDescriptor) {
  open("127.0.26.11", 15208, "127.0.26.10", 15209);
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in at = imstest::address("127.0.26.10", 15209);
  ASSERT_EQ(bind(listener, (sockaddr*)&at, sizeof at), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  int descriptors = 0;
  for (int i = 0; i < 100; i++) {
    if (i == 1) descriptors = imstest::open_descriptors();
    new_session(("loop" + std::to_string(i) + "@ims.example").c_str());
    SipTransaction* small = new_trans(RVB_SIPSTK_TRANS_CLINONINV, SIP_METHOD_MESSAGE, "z9hG4bKs");
    message_of_size(small, 500);
    ASSERT_EQ(SIPStack_Transport_SendRequest(session, small, dialog), 0);
    SipTransaction* big = new_trans(RVB_SIPSTK_TRANS_CLINONINV, SIP_METHOD_MESSAGE, "z9hG4bKb");
    message_of_size(big, 2100);
    ASSERT_EQ(SIPStack_Transport_SendRequest(session, big, dialog), 0);
    SOCKET served = accept(listener, nullptr, nullptr);
    ASSERT_NE(served, INVALID_SOCKET);
    ASSERT_EQ(SIPStack_Session_Terminate(session), 0);
    SIPStack_PendingTrans_FreeAll(stack);
    closesocket(served);
    pump();
  }
  EXPECT_EQ(imstest::open_descriptors(), descriptors);
  EXPECT_EQ(sessions_in_use(), 0);
  closesocket(listener);
}

}  // namespace

namespace {

class Connection : public coretest::WireStack {};

// A request that came over a connection is answered over it, and a final non-2xx answer is
// not sent again (RFC 3261 17.2.1), whatever transport its Via names: here "UDP".
TEST_F(Connection, FinalRefusalOverTcpIsSentOnce) {
  start("127.0.26.61", 15260, "127.0.26.60", 15261);
  SOCKET tcp = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in from = imstest::address("127.0.26.60", 0);
  ASSERT_EQ(bind(tcp, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  sockaddr_in to = imstest::address("127.0.26.61", 15260);
  ASSERT_EQ(connect(tcp, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  u_long nonBlocking = 1;
  ioctlsocket(tcp, FIONBIO, &nonBlocking);
  const std::string invite = coretest::request("INVITE", "tcp@peer", "z9hG4bKtcp1", 1, "127.0.26.60:15261",
                                               "Require: x-unknown\r\n");
  ASSERT_EQ(send(tcp, invite.data(), static_cast<int>(invite.size()), 0), static_cast<int>(invite.size()));
  std::string got;
  char buffer[4096];
  const auto take = [&] {
    for (int n; (n = recv(tcp, buffer, sizeof buffer, 0)) > 0;) got.append(buffer, static_cast<size_t>(n));
  };
  // The answer comes once the polling thread has read the request, however slow the machine.
  EXPECT_TRUE(imstest::eventually([&] {
    run_for(1);
    take();
    return got.find("SIP/2.0 420 ") != std::string::npos;
  }, 20000)) << got;
  for (int i = 0; i < 1000; i++) {  // 10 s of device time: G would have sent it four times more
    run_for(10, 10);
    take();
  }
  closesocket(tcp);
  size_t count = 0;
  for (size_t at = got.find("SIP/2.0 420 "); at != std::string::npos; at = got.find("SIP/2.0 420 ", at + 1)) count++;
  EXPECT_EQ(count, 1u) << got;
}

}  // namespace

// Application events and the request interface: the ring of a session, the notices in the
// message box, the Z-Q list, event records filled from messages, and requests refused.
#include "sipstk_appevent.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "core_fixture.h"
#include "sipstk_msgq.h"
#include "sipstk_parser.h"
#include "sipstk_request.h"
#include "trace_reader.h"

namespace {

class Events : public coretest::StartedStack {
 protected:
  void SetUp() override {
    StartedStack::SetUp();
    SIPStack_MM_MsgQCreate(&g_sipMmMsgQueue);
  }
  void TearDown() override {
    SIPStack_MM_MsgQDestroy(&g_sipMmMsgQueue);
    StartedStack::TearDown();
  }

  SipSession* new_session(const char* startLine = "INVITE sip:b@x SIP/2.0") {
    SipSession* session = nullptr;
    EXPECT_EQ(SIPStack_Session_New(stack, &session), 0);
    SIPStack_HdrSet_Replace(session->request_set, SIP_HDR_START_LINE, startLine);
    session->ua_id = 0;
    return session;
  }

  void post(SipSession* session, uint32_t type, uint32_t status, msg_t* msg = nullptr) {
    SipEvtInfo info{session, nullptr, msg, type, status, nullptr};
    ASSERT_EQ(SIPStack_PostAppEvent(&info), 0);
  }

  // The next message of the box; type 0 when it is empty.
  SipMmMsg next_notice() {
    SipMmMsg msg{};
    if (g_sipMmMsgQueue.slot[g_sipMmMsgQueue.read].type != 0) SIPStack_MM_MsgQPop(&g_sipMmMsgQueue, &msg);
    return msg;
  }
};

TEST_F(Events, TenUnfetchedEventsKeepTheLastNineInOrder) {
  SipSession* session = new_session();
  for (uint32_t i = 0; i < 10; i++) post(session, SIP_EVT_PROVISIONAL, 180 + i);
  SipAppMsg event{};
  for (uint32_t i = 1; i < 10; i++) {
    ASSERT_EQ(SIPStack_GetAppEvent(stack, session->index, &event), 0);
    EXPECT_EQ(event.status.value, 180 + i);
    EXPECT_EQ(event.flags & SIP_APPMSG_SESSION, (uint32_t)SIP_APPMSG_SESSION);
    SIPStack_FreeAppEvent(&event);
  }
  EXPECT_EQ(SIPStack_GetAppEvent(stack, session->index, &event), 1);
  EXPECT_NE(imstest::read_trace().find("Overwriting the header"), std::string::npos);
}

TEST_F(Events, NoticeCarriesTheTagOrAnEmptyOne) {
  SipSession* session = new_session();
  post(session, SIP_EVT_SUCCESS, 200);
  SipMmMsg notice = next_notice();
  EXPECT_EQ(notice.type, SIP_MM_APP_EVENT);
  EXPECT_EQ(notice.code, SIP_MM_CODE_EVENT);
  SipMmAppEvent payload;
  memcpy(&payload, notice.payload, sizeof payload);
  EXPECT_EQ(payload.session_id, session->index);
  EXPECT_STREQ(payload.app_tag, "");
  session->app_tag = SIPStack_StrDup(std::string(400, 't').c_str());
  post(session, SIP_EVT_SUCCESS, 200);
  notice = next_notice();
  memcpy(&payload, notice.payload, sizeof payload);
  EXPECT_EQ(strlen(payload.app_tag), 255u);
}

TEST_F(Events, RegisterAnswersBecomeRegistrationIndications) {
  SipSession* session = new_session("REGISTER sip:ims.example SIP/2.0");
  post(session, SIP_EVT_PROVISIONAL, 100);
  post(session, SIP_EVT_RELEASE, 401);
  post(session, SIP_EVT_SUCCESS, 200);
  post(session, SIP_EVT_RELEASE, 404);
  post(session, SIP_EVT_RELEASE, 408);
  post(session, SIP_EVT_RELEASE, 500);
  const uint8_t codes[] = {6, 1, 5, 7, 2};
  for (uint8_t code : codes) {
    SipMmMsg notice = next_notice();
    EXPECT_EQ(notice.type, SIP_MM_REG_INDICATION);
    EXPECT_EQ(notice.code, code);
  }
  EXPECT_EQ(next_notice().type, 0);  // 100 posted nothing
  // An INVITE to a user named REGISTER is not a registration.
  SipSession* invite = new_session("INVITE sip:REGISTER@x SIP/2.0");
  post(invite, SIP_EVT_SUCCESS, 200);
  EXPECT_EQ(next_notice().type, SIP_MM_APP_EVENT);
}

TEST_F(Events, ReleasedSessionEventsAreFetchedByTheOldId) {
  SipSession* session = new_session();
  int16_t id = session->index;
  post(session, SIP_EVT_PROVISIONAL, 180);
  post(session, SIP_EVT_RELEASE, 486);
  SIPStack_Session_Release(stack, session);
  SipAppMsg event{};
  ASSERT_EQ(SIPStack_GetAppEvent(stack, id, &event), 0);
  EXPECT_EQ(event.status.value, 180u);
  EXPECT_EQ(event.session_id, id);
  SIPStack_FreeAppEvent(&event);
  // A new session on that id: the old session's release is still fetched first.
  SipSession* again = new_session();
  ASSERT_EQ(again->index, id);
  ASSERT_EQ(SIPStack_GetAppEvent(stack, id, &event), 0);
  EXPECT_EQ(event.type, SIP_EVT_RELEASE);
  EXPECT_EQ(event.status.value, 486u);
  SIPStack_FreeAppEvent(&event);
  EXPECT_EQ(SIPStack_GetAppEvent(stack, id, &event), 1);
  EXPECT_EQ(stack->zq.count, 0);
  EXPECT_EQ(SIPStack_GetAppEvent(stack, 42, &event), 1);
}

// A call ended by the far end's BYE, and the next call arriving before the application thread
// has served the release's notice: the next call's session takes the freed id. Served notice by
// notice, in order, the application hears the release and then the new call, each once.
TEST_F(Events, ReleaseOfAnEndedCallComesBeforeTheNextCallOnTheSameId) {
  SipSession* first = new_session();
  const int16_t id = first->index;
  post(first, SIP_EVT_INVITE, 0);
  SipAppMsg event{};
  ASSERT_EQ(next_notice().type, SIP_MM_APP_EVENT);
  ASSERT_EQ(SIPStack_GetAppEvent(stack, id, &event), 0);
  SIPStack_FreeAppEvent(&event);
  post(first, SIP_EVT_RELEASE, 0);  // the BYE, answered 200
  SIPStack_Session_Release(stack, first);
  SipSession* second = new_session();
  ASSERT_EQ(second->index, id);
  post(second, SIP_EVT_INVITE, 0);

  std::vector<int> heard;
  for (SipMmMsg notice; (notice = next_notice()).type != 0;) {
    SipMmAppEvent payload;
    memcpy(&payload, notice.payload, sizeof payload);
    event = SipAppMsg{};
    if (SIPStack_GetAppEvent(stack, payload.session_id, &event) == 0) heard.push_back(event.type);
    SIPStack_FreeAppEvent(&event);
  }
  EXPECT_EQ(heard, (std::vector<int>{SIP_EVT_RELEASE, SIP_EVT_INVITE}));
  EXPECT_EQ(stack->zq.count, 0);
}

TEST_F(Events, ZqListKeepsTheNewestTen) {
  for (int round = 0; round < 2; round++) {
    SipSession* session = new_session();
    for (uint32_t i = 0; i < 6; i++) post(session, SIP_EVT_PROVISIONAL, 100 * round + i);
    SIPStack_Session_Release(stack, session);
  }
  EXPECT_EQ(stack->zq.count, 10);
  EXPECT_EQ(stack->zq.events[0].status.value, 2u);  // the two oldest were pushed out
  EXPECT_NE(imstest::read_trace().find("Reached limit, removing the Z-Q node 10"), std::string::npos);
}

TEST_F(Events, EventFromAMessageCopiesTheReceivedBody) {
  const std::string body =
      "--b1\r\nContent-Type: application/sdp\r\n\r\nv=0\r\n--b1\r\nContent-Type: text/plain\r\n\r\nhi\r\n--b1--\r\n";
  const std::string text =
      "INVITE sip:1001@127.0.0.2 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5062;branch=z9hG4bK1\r\n"
      "From: \"A\" <sip:a@x>;tag=f1\r\nTo: <sip:1001@x>\r\nCall-ID: c1@x\r\nCSeq: 1 INVITE\r\n"
      "Contact: <sip:a@127.0.0.1:5062>\r\nP-Asserted-Identity: <sip:a@x>\r\n"
      "P-Asserted-Identity: <tel:+4930>\r\nContent-Type: multipart/mixed;boundary=b1\r\n"
      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  msg_t* msg = nullptr;
  ASSERT_EQ(SIPStack_ParseMessage(text.data(), text.size(), &msg), 0);
  SipSession* session = new_session();
  post(session, SIP_EVT_INVITE, 0, msg);
  post(session, SIP_EVT_OPTIONS, 0, msg);
  SipAppMsg event{};
  ASSERT_EQ(SIPStack_GetAppEvent(stack, session->index, &event), 0);
  EXPECT_EQ(event.type, SIP_EVT_INVITE);
  EXPECT_EQ(event.method, SIPSTK_INVITE);
  ASSERT_NE(event.body, nullptr);
  EXPECT_EQ(std::string(event.body, event.body_length), body);
  EXPECT_NE(std::string(event.content_type).find("multipart/mixed"), std::string::npos);
  EXPECT_EQ(event.flags & SIP_APPMSG_BODY, (uint32_t)SIP_APPMSG_BODY);
  ASSERT_NE(event.status.text, nullptr);
  EXPECT_NE(std::string(event.status.text).find("sip:a@127.0.0.1:5062"), std::string::npos);
  SIPStack_FreeAppEvent(&event);
  ASSERT_EQ(SIPStack_GetAppEvent(stack, session->index, &event), 0);
  EXPECT_STREQ(event.pai_sip_uri, "sip:a@x");
  EXPECT_STREQ(event.pai_tel_uri, "tel:+4930");
  SIPStack_FreeAppEvent(&event);
  SIPStack_FreeMessage(msg);
  EXPECT_EQ(SIPStack_FreeAppEvent(nullptr), 1);
}

TEST(EventMethods, ExactNames) {
  uint8_t type = 9;
  EXPECT_EQ(SIPStack_Get_EvtMethod("ACK", &type), 0);
  EXPECT_EQ(type, SIPSTK_INVITE);
  EXPECT_EQ(SIPStack_Get_EvtMethod("CANCEL", &type), 0);
  EXPECT_EQ(type, SIPSTK_RELEASECALL);
  EXPECT_EQ(SIPStack_Get_EvtMethod("NOTIFY", &type), 1);
  EXPECT_EQ(type, 0);
  EXPECT_EQ(SIPStack_Get_EvtMethod("bye", &type), 1);
  EXPECT_EQ(SIPStack_Get_EvtMethod(nullptr, &type), 1);
  EXPECT_EQ(g_sipIncomingReqTable[SIPStack_LowestBitIndex(SIP_METHOD_REFER) - 1].response, 100);
  EXPECT_EQ(g_sipIncomingReqTable[SIPStack_LowestBitIndex(SIP_METHOD_UPDATE) - 1].event_type, SIP_EVT_UPDATE);
}

class Requests : public coretest::StartedStack {};

TEST_F(Requests, RefusedRequestsLeaveNoSession) {
  add_ua("sip:1001@ims.example");
  SipAppMsg request{};
  int result = 0;
  char uri[] = "sip:ims.example", name[] = "Proxy";
  // User agent 3 does not exist.
  EXPECT_EQ(QEL_SipStack_ReqReg(stack, &request, &result, nullptr, 3, uri, name, 0, nullptr, -1, -1, 0, 0), 1);
  EXPECT_EQ(result, 1);
  // The call state machine refuses (it is not built yet): the new session goes again.
  EXPECT_NE(QEL_SipStack_ReqReg(stack, &request, &result, "tag", 0, uri, name, 0, nullptr, -1, -1, 0, 0), 0);
  EXPECT_EQ(request.session_id, -1);
  for (const SipSession& session : stack->sessions) EXPECT_EQ(session.call_state, (uint32_t)SIP_CALL_TERMINATED);
  // An unknown session is refused.
  EXPECT_EQ(QEL_SipStack_ReqUpdate(stack, &request, &result, 0, 4, 1800, nullptr, 0), 1);
  EXPECT_NE(imstest::read_trace().find("SIP Core: App Request - Invalid Session Id:4"), std::string::npos);
  // A call without a To display name is not sent.
  EXPECT_EQ(QEL_SipStack_ReqCall(stack, &request, &result, 0, "+g.3gpp.csi.voip", 0, uri, nullptr,
                                 nullptr, 0, nullptr, 0, 1), 1);
  EXPECT_NE(imstest::read_trace().find("SIP Core: Invalid SIP UserAgent ID - 3"), std::string::npos);
}

TEST_F(Requests, AllSessionsBusyGivesEight) {
  add_ua("sip:1001@ims.example");
  SipSession* session = nullptr;
  for (int i = 0; i < 10; i++) ASSERT_EQ(SIPStack_Session_New(stack, &session), 0);
  SipAppMsg request{};
  int result = 0;
  char uri[] = "sip:2002@ims.example", name[] = "2002";
  EXPECT_EQ(QEL_SipStack_ReqCall(stack, &request, &result, 0, "+g.3gpp.csi.voip", 0, uri, name,
                                 nullptr, 0, nullptr, 0, 1), 8);
  EXPECT_EQ(result, 8);
}

TEST_F(Requests, StoppedStackRefuses) {
  add_ua("sip:1001@ims.example");
  stack->flags = 0;
  SipAppMsg request{};
  request.type = SIPSTK_OPTIONS;
  EXPECT_EQ(SIPStack_SendRequest(stack, &request), 1);
  SipAppMsg event{};
  EXPECT_EQ(SIPStack_GetAppEvent(stack, 0, &event), 1);
  stack->flags = SIP_STACK_STARTED;
}

}  // namespace

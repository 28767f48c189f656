// A started stack with one user agent and one session, the offer template registered, and
// requests fed into the server side as the receive path does.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "core_fixture.h"
#include "sdpoa_fixture.h"
#include "sipstk_hdrset.h"
#include "sipstk_parser.h"
#include "sipstk_uas.h"

namespace uastest {

// One request; `extra` lines go before Content-Length, `body` after the empty line.
struct Request {
  std::string method = "INVITE";
  std::string uri = "sip:1001@ims.example";
  std::string branch = "z9hG4bK-a1";
  std::string fromTag = "peer1";
  std::string toTag;
  uint32_t cseq = 1;
  std::string cseqMethod;  // empty: the method
  std::string contact = "<sip:peer@127.0.0.9:5062>";
  std::string extra;
  std::string contentType = "application/sdp";
  std::string body;
  bool withFrom = true;

  std::string text() const {
    std::string out = method + " " + uri + " SIP/2.0\r\n";
    out += "Via: SIP/2.0/UDP 127.0.0.9:5062;branch=" + branch + "\r\n";
    out += "Max-Forwards: 70\r\n";
    if (withFrom) out += "From: \"Peer\" <sip:peer@ims.example>;tag=" + fromTag + "\r\n";
    out += "To: <sip:1001@ims.example>" + (toTag.empty() ? std::string() : ";tag=" + toTag) + "\r\n";
    out += "Call-ID: call-1@127.0.0.9\r\n";
    out += "CSeq: " + std::to_string(cseq) + " " + (cseqMethod.empty() ? method : cseqMethod) + "\r\n";
    if (!contact.empty()) out += "Contact: " + contact + "\r\n";
    out += extra;
    if (!body.empty()) out += "Content-Type: " + contentType + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return out;
  }
};

class ServerSide : public coretest::StartedStack {
 protected:
  SipSession* session = nullptr;
  SipTransaction* trans = nullptr;
  SipDlg* dialog = nullptr;

  void SetUp() override {
    StartedStack::SetUp();
    sdpoatest::clear_tables();
    stack->local_domain = SIPStack_StrDup("ims.example");
    ASSERT_EQ(add_ua("sip:1001@ims.example"), 0);
    SIPStack_UA_SetSupportedList(stack, 0, "100rel,timer");
    SIPStack_UA_SetAcceptList(stack, 0, "application/sdp");
    SIPStack_UA_SetAllowList(stack, 0, "INVITE,ACK,BYE,CANCEL,OPTIONS");
    SIPStack_List_FromText(&stack->ua[0].accept_language, "en");
    SIPStack_List_FromText(&stack->ua[0].accept_encoding, "identity");
    uint16_t errPos = 0;
    ASSERT_EQ(QEL_Sdp_SetSuperSdp(0, sdpoatest::kVoipTag, sdpoatest::kTemplate, &errPos,
                                  static_cast<uint16_t>(strlen(sdpoatest::kTemplate))),
              0);
    ASSERT_EQ(SIPStack_Session_New(stack, &session), 0);
  }
  void TearDown() override {
    sdpoatest::clear_tables();
    StartedStack::TearDown();
  }

  // Runs one request through the server side; the transaction and dialog are kept.
  int receive(const Request& request) {
    std::string text = request.text();
    msg_t* msg = nullptr;
    EXPECT_EQ(SIPStack_ParseMessage(text.data(), text.size(), &msg), 0) << SIPStack_ParseRefusal();
    trans = nullptr;
    dialog = nullptr;
    int result = SIPStack_UAS_ProcessRequest(session, msg, &trans, &dialog);
    SIPStack_FreeMessage(msg);
    return result;
  }
  // The response text the session's template holds after `code` was built for the
  // transaction (the dialog's state handler first, as the send does).
  std::string respond(int code, const char* reason = "Reason") {
    EXPECT_NE(trans, nullptr);
    EXPECT_NE(dialog, nullptr);
    if (!trans || !dialog) return "";
    trans->status = code;
    SipTransaction* current = trans;
    g_sipDlgHandlers[dialog->state](session, dialog, SIP_DLG_RSP_SENT, &current, nullptr);
    EXPECT_EQ(SIPStack_UAS_BuildResponse(session, dialog, trans, reason), 0);
    char* text = nullptr;
    EXPECT_EQ(SIPStack_HdrSet_ToText(session->response_set, &text), 0);
    std::string out = text ? text : "";
    free(text);
    return out;
  }
  static bool has_line(const std::string& message, const std::string& line) {
    return message.find(line + "\r\n") != std::string::npos;
  }
};

inline std::string offer_sdp(int version = 1, const std::string& formats = "8 0 101") {
  return sdpoatest::peer_sdp(version, formats,
                             "a=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n"
                             "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-16\r\n");
}

}  // namespace uastest

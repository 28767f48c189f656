// Fuzz target of the server side: any received request (SDP and multipart bodies included)
// into a session of a started stack, then the responses the call would send for it (100,
// 180, 200, and the refusal it preset), then the session's release.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "sipstk_hdrset.h"
#include "sipstk_parser.h"
#include "sipstk_sdpoa.h"
#include "sipstk_session.h"
#include "sipstk_stack.h"
#include "sipstk_uas.h"
#include "sipstk_util.h"

namespace {

const char kTemplate[] =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.2\r\ns=-\r\nc=IN IP4 127.0.0.2\r\nt=0 0\r\n"
    "m=audio 4000 RTP/AVP 0 8 13 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-16\r\na=sendrecv\r\n";

SipStackContext* started_stack() {
  static SipStackContext* stack = [] {
    auto* s = new SipStackContext();
    s->flags = SIP_STACK_STARTED;
    SIPStack_ParserInit();
    SIPStack_Session_InitAll(s);
    s->local_domain = SIPStack_StrDup("ims.example");
    SipUaSettings settings{};
    settings.aor = "sip:1001@ims.example";
    settings.display_name = "1001";
    int16_t id = -1;
    if (SIPStack_UA_Add(s, &settings, &id) != 0) abort();
    SIPStack_UA_SetSupportedList(s, id, "100rel,timer");
    SIPStack_UA_SetRequireList(s, id, "timer");
    SIPStack_UA_SetAcceptList(s, id, "application/sdp");
    SIPStack_UA_SetAllowList(s, id, "INVITE,ACK,BYE,CANCEL,OPTIONS,UPDATE");
    uint16_t errPos = 0;
    if (QEL_Sdp_SetSuperSdp(0, "", kTemplate, &errPos, sizeof kTemplate - 1) != 0) abort();
    return s;
  }();
  return stack;
}

void respond(SipSession* session, SipDlg* dialog, SipTransaction* trans, int code) {
  trans->status = code;
  SipTransaction* current = trans;
  if (dialog->state < SIPSTK_DLG_STATES) g_sipDlgHandlers[dialog->state](session, dialog, SIP_DLG_RSP_SENT, &current, nullptr);
  SIPStack_UAS_BuildResponse(session, dialog, trans, "Reason");
  char* text = nullptr;
  SIPStack_HdrSet_ToText(session->response_set, &text);
  free(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  SipStackContext* stack = started_stack();
  msg_t* msg = nullptr;
  std::string text(reinterpret_cast<const char*>(data), size);
  if (SIPStack_ParseMessage(text.c_str(), text.size(), &msg) != 0 || !msg || !msg->sip ||
      !MSG_IS_REQUEST(msg->sip)) {
    SIPStack_FreeMessage(msg);
    return 0;
  }
  SipSession* session = nullptr;
  if (SIPStack_Session_New(stack, &session) != 0) abort();
  // The same request twice: the second is a retransmission or a new request of the dialog.
  for (int round = 0; round < 2; round++) {
    SipTransaction* trans = nullptr;
    SipDlg* dialog = nullptr;
    int result = SIPStack_UAS_ProcessRequest(session, msg, &trans, &dialog);
    if (result != 0 && result != 1 && result != 2 && result != SIPSTK_RETRANSMISSION) abort();
    if (!trans || !dialog || result == 2) continue;
    const int32_t preset = trans->status;
    if (preset != -1) {
      respond(session, dialog, trans, preset);
      continue;
    }
    for (int code : {100, 180, 200}) respond(session, dialog, trans, code);
  }
  SIPStack_Session_Release(stack, session);
  SIPStack_FreeMessage(msg);
  return 0;
}

// The request interface: a request record is checked, given a session and dialog, and run
// through the call and transaction state machines under the stack mutex.
#include "sipstk_request.h"

#include <stdlib.h>
#include <string.h>

#include "qel_trace.h"
#include "sipstk_callfsm.h"
#include "sipstk_session.h"
#include "sipstk_stack.h"

namespace {

constexpr char kSdpType[] = "application/sdp";

// The user agent must exist; read under the stack mutex, which the caller holds.
bool valid_user_agent(SipStackContext* stack, uint16_t uaId) {
  return uaId < SIPSTK_MAX_UA && stack->ua[uaId].aor != nullptr;
}

int finish(int* result, int value) {
  if (result) *result = value;
  return value;
}

}  // namespace

extern "C" {

int SIPStack_SendRequest(SipStackContext* stack, SipAppMsg* request) {
  if (!stack || !request) return SIPSTK_FAILURE;
  if (!SIPStack_Lock(stack)) return SIPSTK_FAILURE;
  if (!valid_user_agent(stack, request->ua_id)) {
    QEL_TRACE(SIPSTK_TRACE_ERROR, "SIP Core: Invalid SIP UserAgent ID - %d\n", request->ua_id);
    SIPStack_Unlock(stack);
    return SIPSTK_FAILURE;
  }
  SipSession* session = nullptr;
  SipDlg* dialog = nullptr;
  int result = 0;
  if (request->flags & SIP_APPMSG_SESSION) {
    if (request->session_id < 0 ||
        SIPStack_Session_FindByIndex(stack, static_cast<uint16_t>(request->session_id), &session) != 0 ||
        request->dialog_index >= SIPSTK_MAX_DIALOGS) {
      QEL_TRACE(SIPSTK_TRACE_ERROR, "SIP Core: App Request - Invalid Session Id:%d\n", request->session_id);
      SIPStack_Unlock(stack);
      return SIPSTK_FAILURE;
    }
    dialog = &session->dialogs[request->dialog_index];
    if (dialog->remote_tag)
      QEL_TRACE(SIPSTK_TRACE_INFO, "SendRequest: rmttag = %s\n", dialog->remote_tag);
  } else {
    result = SIPStack_Session_New(stack, &session);
    if (result != 0) {
      if (session) SIPStack_Session_Release(stack, session);
      SIPStack_Unlock(stack);
      return result;
    }
    request->session_id = session->index;
    dialog = &session->dialogs[0];
    dialog->index = 0;
  }
  SipTransaction* trans = nullptr;
  result = SIPStack_CallFsm_Run(stack, session, dialog, request, SIP_SRC_APP_REQUEST, &trans);
  if (result == 0 && trans) {
    SipTransHandler transFsm = trans->state < SIPSTK_TRANS_STATES ? stack->trans_fsm[trans->state] : nullptr;
    result = transFsm ? transFsm(stack, session, trans, dialog, request, SIP_SRC_APP_REQUEST) : 1;
  }
  // A refused first request leaves no session behind.
  if (session->call_state == SIP_CALL_IDLE && result != 0) {
    SIPStack_Session_Release(stack, session);
    if (!(request->flags & SIP_APPMSG_SESSION)) request->session_id = -1;
  }
  SIPStack_Unlock(stack);
  return result;
}

int QEL_SipStack_ReqReg(SipStackContext* stack, SipAppMsg* request, int* result,
                        const char* appTag, uint16_t uaId, char* toUri, char* toDisplayName,
                        uint8_t statusByte, char* contact, int8_t contactByte,
                        int32_t contactValue, uint32_t expires, uint8_t anonymous) {
  if (!stack || !request) return finish(result, 1);
  QEL_TRACE(SIPSTK_TRACE_INFO, "QEL_SipStack_ReqReg: R VALUE = %d\n", request->type);
  memset(request, 0, sizeof *request);
  stack->anonymous_user = anonymous;
  QEL_TRACE(SIPSTK_TRACE_INFO, "QEL_SipStack_ReqReg: Anonymous UserID flag = %d\n", anonymous);
  request->type = SIPSTK_REGISTER;
  request->ua_id = uaId;
  request->anonymous = anonymous;
  request->status.value = statusByte;
  request->app_tag = SIPStack_StrDup(appTag);
  if (toUri) {
    request->display_name = toDisplayName;
    request->uri = toUri;
    request->flags |= SIP_APPMSG_TO;
  }
  if (contact) {
    request->flags |= SIP_APPMSG_REG_EXTRAS | SIP_APPMSG_EXPIRES;
    request->words[0].text = contact;
    request->words[1].value = static_cast<uint32_t>(static_cast<int32_t>(contactByte));
    request->words[2].value = static_cast<uint32_t>(contactValue);
    request->words[3].value = expires;
  }
  request->session_id = -1;
  int value = SIPStack_SendRequest(stack, request);
  free(request->app_tag);
  request->app_tag = nullptr;
  return finish(result, value);
}

int QEL_SipStack_ReqQuery(SipStackContext* stack, SipAppMsg* request, int* result, uint16_t uaId,
                          int16_t sessionId, char* toUri, char* toDisplayName, char* text,
                          uint8_t anonymous) {
  if (!stack || !request) return finish(result, 1);
  QEL_TRACE(SIPSTK_TRACE_INFO, "QEL_SipStack_ReqQuery: Anonymous UserID flag = %d\n", anonymous);
  memset(request, 0, sizeof *request);
  request->type = SIPSTK_OPTIONS;
  request->ua_id = uaId;
  request->anonymous = anonymous;
  request->session_id = sessionId;
  if (sessionId != -1) request->flags |= SIP_APPMSG_SESSION;
  request->flags |= SIP_APPMSG_REMOTE_URI | SIP_APPMSG_TO;
  request->uri = toUri;
  request->display_name = toDisplayName;
  request->status.text = text;
  return finish(result, SIPStack_SendRequest(stack, request));
}

int QEL_SipStack_ReqCall(SipStackContext* stack, SipAppMsg* request, int* result, int16_t uaId,
                         const char* appTag, uint32_t, char* toUri, char* toDisplayName,
                         char* body, uint32_t bodyLength, char* contentType, uint8_t anonymous,
                         uint8_t sessionKind) {
  if (!stack || !request || !toUri || !toDisplayName) return finish(result, 1);
  memset(request, 0, sizeof *request);
  request->type = SIPSTK_INVITE;
  request->flags = SIP_APPMSG_REMOTE_URI | SIP_APPMSG_TO;
  request->ua_id = static_cast<uint16_t>(uaId);
  request->app_tag = SIPStack_StrDup(appTag);
  request->session_kind = sessionKind;
  request->anonymous = anonymous;
  request->uri = toUri;
  request->display_name = toDisplayName;
  request->session_id = -1;
  if (body) {
    request->flags |= SIP_APPMSG_BODY;
    request->content_type = contentType;
    request->body = body;
    request->body_length = bodyLength;
  }
  int value = SIPStack_SendRequest(stack, request);
  free(request->app_tag);
  request->app_tag = nullptr;
  return finish(result, value);
}

int QEL_SipStack_ReqUpdate(SipStackContext* stack, SipAppMsg* request, int* result,
                           uint16_t uaId, uint16_t sessionId, uint32_t sessionExpires,
                           char* sdpBody, uint32_t bodyLength) {
  finish(result, 1);
  if (!stack || !request) return SIPSTK_FAILURE;
  memset(request, 0, sizeof *request);
  request->type = SIPSTK_UPDATE;
  request->ua_id = uaId;
  request->session_id = static_cast<int16_t>(sessionId);
  request->flags = SIP_APPMSG_SESSION | SIP_APPMSG_SESSION_EXPIRES;
  request->session_expires = sessionExpires;
  if (sdpBody) {
    request->flags |= SIP_APPMSG_BODY;
    request->content_type = const_cast<char*>(kSdpType);
    request->body = sdpBody;
    request->body_length = bodyLength;
  }
  return finish(result, SIPStack_SendRequest(stack, request));
}

}  // extern "C"

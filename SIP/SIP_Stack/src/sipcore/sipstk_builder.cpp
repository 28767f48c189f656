// Request builders: one per request type. Each refuses a method whose client transaction is
// still outstanding, lets the outgoing-request code prepare the common lines, adds the
// method's own lines to the session's template and hands the request to the transport.
#include "sipstk_builder.h"

#include <stdlib.h>
#include <string.h>

#include "qel_trace.h"
#include "sipstk_sdpoa.h"
#include "sipstk_session.h"
#include "sipstk_stack.h"
#include "sipstk_transport.h"
#include "sipstk_uac.h"
#include "sipstk_util.h"

namespace {

struct MethodInfo {
  uint32_t bit;
  const char* name;
  const char* inProgress;
};

constexpr MethodInfo kInvite{SIP_METHOD_INVITE, "INVITE", "INVITE in progress"};
constexpr MethodInfo kOptions{SIP_METHOD_OPTIONS, "OPTIONS", "OPTIONS in progress"};
constexpr MethodInfo kRegister{SIP_METHOD_REGISTER, "REGISTER", "REGISTER in progress"};
constexpr MethodInfo kInfo{SIP_METHOD_INFO, "INFO", "INFO in progress"};
constexpr MethodInfo kMessage{SIP_METHOD_MESSAGE, "MESSAGE", "MESSAGE in progress"};
constexpr MethodInfo kPublish{SIP_METHOD_PUBLISH, "PUBLISH", "PUBLISH  in progress"};
constexpr MethodInfo kSubscribe{SIP_METHOD_SUBSCRIBE, "SUBSCRIBE", "SUBSCRIBE  in progress"};
constexpr MethodInfo kConf{SIP_METHOD_CONF, "CONF", "CONF in progress"};
constexpr MethodInfo kBye{SIP_METHOD_BYE, "BYE", "BYE in progress"};
constexpr MethodInfo kCancel{SIP_METHOD_CANCEL, "CANCEL", "CANCEL in progress"};
constexpr MethodInfo kAck{SIP_METHOD_ACK, "ACK", "ACK not allowed"};
constexpr MethodInfo kRefer{SIP_METHOD_REFER, "REFER", "REFER in progress"};
constexpr MethodInfo kUpdate{SIP_METHOD_UPDATE, "UPDATE", "UPDATE in progress"};
constexpr MethodInfo kPrack{SIP_METHOD_PRACK, "PRACK", "PRACK in progress"};

SipUserAgent* ua_of(SipSession* session) { return SIPStack_Session_UA(session); }

// Step 1: a method whose client transaction is outstanding is refused.
bool in_progress(const SipSession* session, const MethodInfo& method) {
  if (!(session->in_progress & method.bit)) return false;
  QEL_TRACE(SIPSTK_TRACE_ERROR, "Sip Core: %s\n", method.inProgress);
  return true;
}

// A comma-joined list line ("Allow: a,b") when the list has entries.
void list_line(SipHeaderSet* set, uint32_t id, const char* name, const SipStrList* list) {
  char text[SIPSTK_LIST_TEXT_MAX + 1];
  if (list && SIPStack_List_Join(list, "", "", ",", text, sizeof text) == 0)
    SIPStack_HdrSet_Printf(set, id, 0, "%s: %s", name, text);
}

void ppi_line(SipSession* session) {
  SipUserAgent* ua = ua_of(session);
  if (ua && ua->ppi) SIPStack_HdrSet_Printf(session->request_set, SIP_HDR_P_PREFERRED_IDENTITY, 0,
                                            "P-Preferred-Identity: %s", ua->ppi);
}

// Out-of-dialog requests of these methods go without Route; inside a dialog the route set
// is the request's Route.
void route_off_outside_dialog(SipSession* session, const SipDlg* dialog) {
  if (dialog->state != SIP_DLG_EARLY && dialog->state != SIP_DLG_CONFIRMED)
    SIPStack_HdrSet_Exclude(session->request_set, SIP_HDR_ROUTE);
}

void expires_line(SipSession* session, const SipAppMsg* request) {
  if (request && (request->flags & SIP_APPMSG_EXPIRES))
    SIPStack_HdrSet_Printf(session->request_set, SIP_HDR_EXPIRES, 0, "Expires: %d",
                           static_cast<int>(request->words[SIP_WORD_EXPIRES].value));
}

void event_line(SipSession* session, const SipAppMsg* request) {
  if (request && (request->flags & SIP_APPMSG_EVENT) && request->words[SIP_WORD_EVENT].text)
    SIPStack_HdrSet_Printf(session->request_set, SIP_HDR_EVENT, 0, "Event: %s",
                           request->words[SIP_WORD_EVENT].text);
}

void keep_app_tag(SipSession* session, const SipAppMsg* request) {
  if (!request || !request->app_tag) return;
  char* copy = SIPStack_StrDup(request->app_tag);
  if (!copy) return;
  free(session->app_tag);
  session->app_tag = copy;
}

int send(SipSession* session, SipTransaction** trans, SipDlg* dialog) {
  return SIPStack_Transport_SendRequest(session, *trans, dialog);
}

bool valid(SipSession* session, SipDlg* dialog, SipTransaction** trans) {
  return session && session->stack && dialog && trans;
}

// A BYE built for the dialog state `state` (SIP_DLG_AS_IS: the dialog's own).
int bye(SipSession* session, SipAppMsg* request, SipDlg* dialog, SipTransaction** trans, uint8_t state) {
  if (!valid(session, dialog, trans)) return SIPSTK_FAILURE;
  if (in_progress(session, kBye)) return SIPSTK_IN_PROGRESS;
  if (session->redirect) SIPStack_Dialog_CompTarget(session, dialog);
  SipDlg* dlg = dialog;
  int result = SIPStack_Outgoing_Req_InState(session, kBye.bit, kBye.name, request, trans, &dlg, state);
  if (result != 0) return result;
  ppi_line(session);
  SIPStack_HdrSet_Exclude(session->request_set, SIP_HDR_AUTHORIZATION);
  return send(session, trans, dlg);
}

}  // namespace

extern "C" {

int SIPStack_SIPMethod_Invite(SipSession* session, SipAppMsg* request, SipDlg* dialog, SipTransaction** trans) {
  if (!valid(session, dialog, trans)) return SIPSTK_FAILURE;
  if (in_progress(session, kInvite)) return SIPSTK_IN_PROGRESS;
  session->retried_422 = 0;
  session->msrp_flag = request && request->session_kind == SIP_SESSION_KIND_MSRP ? 1 : 0;
  session->in_progress &= ~static_cast<uint32_t>(SIP_METHOD_ACK);
  if (request && session->call_state == SIP_CALL_CONNECTED) request->flags &= ~static_cast<uint32_t>(SIP_APPMSG_SESSION);
  session->i32_sdp_status = SDP_STATUS_CHANGED;
  SipDlg* dlg = dialog;
  int result = SIPStack_Outgoing_Req(session, kInvite.bit, kInvite.name, request, trans, &dlg);
  if (result != 0) return result;
  SipHeaderSet* set = session->request_set;
  SipUserAgent* ua = ua_of(session);
  if (ua) {
    list_line(set, SIP_HDR_ALLOW, "Allow", ua->allow);
    list_line(set, SIP_HDR_SUPPORTED, "Supported", ua->supported);
    if (ua->supported && SIPStack_List_Find(ua->supported, "timer") == 0)
      SIPStack_HdrSet_Printf(set, SIP_HDR_SESSION_EXPIRES, 0, "Session-Expires: %d;refresher=%s",
                             static_cast<int>(session->session_expires), session->refresher);
  }
  ppi_line(session);
  route_off_outside_dialog(session, dlg);
  return send(session, trans, dlg);
}

int SIPStack_SIPMethod_Options(SipSession* session, SipAppMsg* request, SipDlg* dialog, SipTransaction** trans) {
  if (!valid(session, dialog, trans)) return SIPSTK_FAILURE;
  if (in_progress(session, kOptions)) return SIPSTK_IN_PROGRESS;
  keep_app_tag(session, request);
  SipDlg* dlg = dialog;
  int result = SIPStack_Outgoing_Req(session, kOptions.bit, kOptions.name, request, trans, &dlg);
  if (result != 0) return result;
  SipUserAgent* ua = ua_of(session);
  if (ua && ua->allow) {
    QEL_TRACE(SIPSTK_TRACE_INFO, "SIPStack_SIPMethod_Options: Allow header in Options\n");
    list_line(session->request_set, SIP_HDR_ALLOW, "Allow", ua->allow);
  }
  if (ua) list_line(session->request_set, SIP_HDR_ACCEPT, "Accept", ua->accept);
  ppi_line(session);
  route_off_outside_dialog(session, dlg);
  result = send(session, trans, dlg);
  QEL_TRACE(SIPSTK_TRACE_INFO, "Sip Core: %s\n", "OPTIONS sent to peer");
  return result;
}

int SIPStack_SIPMethod_Register(SipSession* session, SipAppMsg* request, SipDlg* dialog, SipTransaction** trans) {
  if (!valid(session, dialog, trans) || !request) return SIPSTK_FAILURE;
  if (in_progress(session, kRegister)) return SIPSTK_IN_PROGRESS;
  session->ua_id = request->ua_id;
  keep_app_tag(session, request);
  SipUserAgent* ua = ua_of(session);
  if (!ua) return SIPSTK_FAILURE;
  if (ua->state_flags & SIP_UA_REGISTERING) {
    QEL_TRACE(SIPSTK_TRACE_ERROR, "Sip Core: %s\n", kRegister.inProgress);
    return SIPSTK_IN_PROGRESS;
  }
  SipDlg* dlg = dialog;
  int result = SIPStack_Outgoing_Req(session, kRegister.bit, kRegister.name, request, trans, &dlg);
  if (result != 0) return result;
  ua->state_flags |= SIP_UA_REGISTERING;
  SipHeaderSet* set = session->request_set;
  const char* contact = request->words[SIP_WORD_REG_CONTACT].text;
  if ((request->flags & SIP_APPMSG_REG_EXTRAS) && contact) {
    if (session->stack->ua[0].server_type == SIP_SERVER_IPDIALOG && !strstr(contact, "ipDialog"))
      SIPStack_HdrSet_Printf(set, SIP_HDR_CONTACT, 0, "Contact: \"ipDialog\" <%s>", contact);
    else
      SIPStack_HdrSet_Printf(set, SIP_HDR_CONTACT, 0, "Contact: %s", contact);
  } else {
    SIPStack_HdrSet_Exclude(set, SIP_HDR_CONTACT);
  }
  if (request->flags & SIP_APPMSG_EXPIRES)
    SIPStack_HdrSet_Printf(set, SIP_HDR_EXPIRES, 0, "Expires: %d",
                           static_cast<int>(request->words[SIP_WORD_REG_EXPIRES].value));
  session->credentials_replace = 1;
  result = send(session, trans, dlg);
  if (result != 0) ua->state_flags &= ~static_cast<uint32_t>(SIP_UA_REGISTERING);
  return result;
}

int SIPStack_SIPMethod_Info(SipSession* session, SipAppMsg* request, SipDlg* dialog, SipTransaction** trans) {
  if (!valid(session, dialog, trans)) return SIPSTK_FAILURE;
  if (in_progress(session, kInfo)) return SIPSTK_IN_PROGRESS;
  SipDlg* dlg = dialog;
  int result = SIPStack_Outgoing_Req(session, kInfo.bit, kInfo.name, request, trans, &dlg);
  return result != 0 ? result : send(session, trans, dlg);
}

int SIPStack_SIPMethod_Message(SipSession* session, SipAppMsg* request, SipDlg* dialog, SipTransaction** trans) {
  if (!valid(session, dialog, trans)) return SIPSTK_FAILURE;
  if (in_progress(session, kMessage)) return SIPSTK_IN_PROGRESS;
  SipDlg* dlg = dialog;
  int result = SIPStack_Outgoing_Req(session, kMessage.bit, kMessage.name, request, trans, &dlg);
  if (result != 0) return result;
  if (request && (request->flags & SIP_APPMSG_EXPIRES)) {
    if (request->flags & SIP_APPMSG_DATE) SIPStack_Builder_AddDateTo(session->request_set);
    expires_line(session, request);
  }
  ppi_line(session);
  SIPStack_HdrSet_Exclude(session->request_set, SIP_HDR_AUTHORIZATION);
  route_off_outside_dialog(session, dlg);
  return send(session, trans, dlg);
}

int SIPStack_SIPMethod_Publish(SipSession* session, SipAppMsg* request, SipDlg* dialog, SipTransaction** trans) {
  if (!valid(session, dialog, trans)) return SIPSTK_FAILURE;
  if (in_progress(session, kPublish)) return SIPSTK_IN_PROGRESS;
  keep_app_tag(session, request);
  SipDlg* dlg = dialog;
  int result = SIPStack_Outgoing_Req(session, kPublish.bit, kPublish.name, request, trans, &dlg);
  if (result != 0) return result;
  expires_line(session, request);
  event_line(session, request);
  if (request && (request->flags & SIP_APPMSG_ETAG) && request->words[SIP_WORD_ETAG].text)
    SIPStack_HdrSet_Printf(session->request_set, SIP_HDR_SIP_IF_MATCH, 0, "SIP-If-Match: %s",
                           request->words[SIP_WORD_ETAG].text);
  ppi_line(session);
  return send(session, trans, dlg);
}

int SIPStack_SIPMethod_Subscribe(SipSession* session, SipAppMsg* request, SipDlg* dialog, SipTransaction** trans) {
  if (!valid(session, dialog, trans)) return SIPSTK_FAILURE;
  if (in_progress(session, kSubscribe)) return SIPSTK_IN_PROGRESS;
  SipDlg* dlg = dialog;
  int result = SIPStack_Outgoing_Req(session, kSubscribe.bit, kSubscribe.name, request, trans, &dlg);
  if (result != 0) return result;
  SipUserAgent* ua = ua_of(session);
  expires_line(session, request);
  event_line(session, request);
  if (ua) list_line(session->request_set, SIP_HDR_ACCEPT, "Accept", ua->accept);
  if (ua && request && (request->flags & SIP_APPMSG_ADD_SUPPORTED))
    list_line(session->request_set, SIP_HDR_SUPPORTED, "Supported", ua->supported);
  ppi_line(session);
  if (request && (request->flags & SIP_APPMSG_EVENT) && request->words[SIP_WORD_EVENT].text)
    SIPStack_Session_AddEvent(session, request->words[SIP_WORD_EVENT].text);
  SIPStack_HdrSet_Exclude(session->request_set, SIP_HDR_REQUIRE);
  return send(session, trans, dlg);
}

int SIPStack_SIPMethod_Conf(SipSession* session, SipAppMsg* request, SipDlg* dialog, SipTransaction** trans) {
  if (!valid(session, dialog, trans)) return SIPSTK_FAILURE;
  if (in_progress(session, kConf)) return SIPSTK_IN_PROGRESS;
  SipDlg* dlg = dialog;
  int result = SIPStack_Outgoing_Req(session, kConf.bit, kConf.name, request, trans, &dlg);
  if (result != 0) return result;
  if (request && (request->flags & SIP_APPMSG_PARTICIPANT)) {
    const char* participant = request->words[SIP_WORD_PARTICIPANT].text;
    const bool any = request->words[SIP_WORD_PARTICIPANT_COUNT].value > 0 && participant;
    SIPStack_HdrSet_Printf(session->request_set, SIP_HDR_PARTICIPANT, 0, "Participant: %s", any ? participant : "");
  }
  return send(session, trans, dlg);
}

int SIPStack_SIPMethod_Bye(SipSession* session, SipAppMsg* request, SipDlg* dialog, SipTransaction** trans) {
  return bye(session, request, dialog, trans, SIP_DLG_AS_IS);
}

int SIPStack_SIPMethod_ByeUnconfirmed(SipSession* session, SipAppMsg* request, SipDlg* dialog,
                                      SipTransaction** trans) {
  return bye(session, request, dialog, trans, SIP_DLG_CONFIRMED);
}

int SIPStack_SIPMethod_Cancel(SipSession* session, SipAppMsg* request, SipDlg* dialog, SipTransaction** trans) {
  if (!valid(session, dialog, trans)) return SIPSTK_FAILURE;
  if (in_progress(session, kCancel)) return SIPSTK_IN_PROGRESS;
  SipDlg* dlg = dialog;
  int result = SIPStack_Outgoing_Req(session, kCancel.bit, kCancel.name, request, trans, &dlg);
  return result != 0 ? result : send(session, trans, dlg);
}

int SIPStack_SIPMethod_Ack(SipSession* session, SipAppMsg*, SipDlg* dialog, SipTransaction** trans) {
  if (!valid(session, dialog, trans)) return SIPSTK_FAILURE;
  if (in_progress(session, kAck)) return SIPSTK_NOT_ACCEPTED;
  SipAppMsg empty{};
  SipDlg* dlg = dialog;
  int result = SIPStack_Outgoing_Req(session, kAck.bit, kAck.name, &empty, trans, &dlg);
  return result != 0 ? result : send(session, trans, dlg);
}

int SIPStack_SIPMethod_Response(SipSession* session, SipAppMsg* request, SipDlg*, SipTransaction** trans) {
  if (!session || !request || !trans) return SIPSTK_FAILURE;
  SipTransaction* found = nullptr;
  if (SIPStack_Session_FindTrans(session, request->trans_id, &found) != 0 || !found) {
    QEL_TRACE(SIPSTK_TRACE_ERROR, "No matching transaction, ID - %d\n", request->trans_id);
    return SIPSTK_FAILURE;
  }
  *trans = found;
  found->status = static_cast<int32_t>(request->status.value);
  if (!session->response_set && SIPStack_HdrSet_New(&session->response_set, SIP_HDRSET_RESPONSE) != 0) return SIPSTK_FAILURE;
  SipHeaderSet* set = session->response_set;
  char* body = nullptr;
  if ((request->flags & SIP_APPMSG_BODY) && request->body && request->content_type) {
    const size_t length = strnlen(request->body, request->body_length);
    body = static_cast<char*>(malloc(length + 1));
    if (!body) return SIPSTK_FAILURE;
    memcpy(body, request->body, length);
    body[length] = '\0';
    SIPStack_HdrSet_Printf(set, SIP_HDR_CONTENT_TYPE, 0, "Content-Type: %s", request->content_type);
    SIPStack_HdrSet_Printf(set, SIP_HDR_CONTENT_LENGTH, 0, "Content-Length: %d", static_cast<int>(length));
    SIPStack_HdrSet_Add(set, SIP_HDR_EMPTY_LINE, "", 0);
    SIPStack_HdrSet_Add(set, SIP_HDR_BODY, body, 0);
    free(body);
  } else {
    SIPStack_HdrSet_Printf(set, SIP_HDR_CONTENT_LENGTH, 0, "Content-Length: %d", 0);
    SIPStack_HdrSet_Add(set, SIP_HDR_EMPTY_LINE, "", 0);
    SIPStack_HdrSet_Exclude(set, SIP_HDR_CONTENT_TYPE);
    SIPStack_HdrSet_Exclude(set, SIP_HDR_BODY);
  }
  return SIPSTK_OK;
}

int SIPStack_SIPMethod_Refer(SipSession* session, SipAppMsg* request, SipDlg* dialog, SipTransaction** trans) {
  if (!valid(session, dialog, trans)) return SIPSTK_FAILURE;
  if (in_progress(session, kRefer)) return SIPSTK_IN_PROGRESS;
  SipDlg* dlg = dialog;
  int result = SIPStack_Outgoing_Req(session, kRefer.bit, kRefer.name, request, trans, &dlg);
  if (result != 0) return result;
  const char* target = request ? request->words[SIP_WORD_REFER_TO].text : nullptr;
  SIPStack_HdrSet_Printf(session->request_set, SIP_HDR_REFER_TO, 0, "Refer-To: %s", target ? target : "");
  ppi_line(session);
  SIPStack_Session_AddEvent(session, "refer");
  return send(session, trans, dlg);
}

int SIPStack_SIPMethod_Update(SipSession* session, SipAppMsg* request, SipDlg* dialog, SipTransaction** trans) {
  if (!valid(session, dialog, trans)) return SIPSTK_FAILURE;
  if (in_progress(session, kUpdate)) return SIPSTK_IN_PROGRESS;
  session->i32_sdp_status = SDP_STATUS_CHANGED;
  SipDlg* dlg = dialog;
  int result = SIPStack_Outgoing_Req(session, kUpdate.bit, kUpdate.name, request, trans, &dlg);
  if (result != 0) return result;
  if (SipUserAgent* ua = ua_of(session)) list_line(session->request_set, SIP_HDR_SUPPORTED, "Supported", ua->supported);
  return send(session, trans, dlg);
}

int SIPStack_SIPMethod_Prack(SipSession* session, SipAppMsg* request, SipDlg* dialog, SipTransaction** trans) {
  if (!valid(session, dialog, trans)) return SIPSTK_FAILURE;
  if (in_progress(session, kPrack)) return SIPSTK_IN_PROGRESS;
  SipDlg* dlg = dialog;
  int result = SIPStack_Outgoing_Req(session, kPrack.bit, kPrack.name, request, trans, &dlg);
  if (result != 0) return result;
  if (SipTransaction* invite = SIPStack_Session_FindInvite(session))
    SIPStack_HdrSet_Printf(session->request_set, SIP_HDR_RACK, 0, "RAck: %d %d %s", static_cast<int>(dlg->rseq),
                           static_cast<int>(invite->cseq), "INVITE");
  route_off_outside_dialog(session, dlg);
  return send(session, trans, dlg);
}

}  // extern "C"

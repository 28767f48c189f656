// Requests built from what a session already holds: session refreshes, the BYE of an
// expired session, PRACK, and the INVITE sent again after a 422; then redirects, the NOTIFY
// requests of a subscription, and the call placed for a received REFER.
#include <osipparser2/osip_message.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "qel_trace.h"
#include "sipstk_builder.h"
#include "sipstk_callfsm.h"
#include "sipstk_parser.h"
#include "sipstk_request.h"
#include "sipstk_sdpoa.h"
#include "sipstk_session.h"
#include "sipstk_stack.h"
#include "sipstk_transport.h"
#include "sipstk_uac.h"
#include "sipstk_util.h"

namespace {

constexpr size_t kSdpBuffer = 10000;
constexpr uint32_t kMaxRedirects = 5;
constexpr char kSdpType[] = "application/sdp";
constexpr char kSipfragType[] = "message/sipfrag";
constexpr char kReferName[] = "Refer-Name";
constexpr int kReferExpires = 64000;

SipUserAgent* ua_of(SipSession* session) { return SIPStack_Session_UA(session); }

const char* text_or_empty(const char* text) { return text ? text : ""; }

void post(SipSession* session, SipTransaction* trans, msg_t* msg, SipDlg* dialog, uint32_t type, int32_t status) {
  SipEvtInfo info{session, trans, msg, type, static_cast<uint32_t>(status), dialog};
  SIPStack_PostAppEvent(&info);
}

// Hands a request the stack made itself to the transaction state machine.
int send_and_start(SipSession* session, SipTransaction* trans, SipDlg* dialog) {
  const int result = SIPStack_Transport_SendRequest(session, trans, dialog);
  SIPStack_Trans_SetState(trans, SIP_TRANS_IDLE);
  SipStackContext* stack = session->stack;
  if (SipTransHandler fsm = stack->trans_fsm[SIP_TRANS_IDLE])
    fsm(stack, session, trans, dialog, nullptr, SIP_SRC_APP_REQUEST);
  return result;
}

void sdp_body(SipSession* session, SipDlg* dialog) {
  SipHeaderSet* set = session->request_set;
  if (session->i32_sdp_status != SDP_STATUS_SENT) {
    char* sdp = static_cast<char*>(calloc(kSdpBuffer, 1));
    uint16_t length = 0;  // the SDP writer adds what it wrote
    const int made = sdp ? QEL_Sdp_GetNewSdp(session->ua_id, text_or_empty(session->app_tag), session->index,
                                             dialog->index, sdp, &length)
                         : SDP_OA_NO_MEMORY;
    if (made == 0 && length > 0 && length < kSdpBuffer) {
      sdp[length] = '\0';
      SIPStack_HdrSet_Printf(set, SIP_HDR_CONTENT_TYPE, 0, "Content-Type: %s", kSdpType);
      SIPStack_HdrSet_Printf(set, SIP_HDR_CONTENT_LENGTH, 0, "Content-Length: %u", static_cast<unsigned>(length));
      SIPStack_HdrSet_Add(set, SIP_HDR_EMPTY_LINE, "", 0);
      SIPStack_HdrSet_Add(set, SIP_HDR_BODY, sdp, 0);
      free(sdp);
      return;
    }
    QEL_TRACE(SIPSTK_TRACE_ERROR, "Error in  QEL_Sdp_GetNewSdp, return value = %d\n", made);
    free(sdp);
  }
  SIPStack_HdrSet_Printf(set, SIP_HDR_CONTENT_LENGTH, 0, "Content-Length: %d", 0);
  SIPStack_HdrSet_Add(set, SIP_HDR_EMPTY_LINE, "", 0);
  SIPStack_HdrSet_Exclude(set, SIP_HDR_BODY);
  SIPStack_HdrSet_Exclude(set, SIP_HDR_CONTENT_TYPE);
}

void include_if_held(SipHeaderSet* set, uint32_t id) {
  SipHeaderLine* line = nullptr;
  if (SIPStack_HdrSet_Find(set, id, &line) == 0) SIPStack_HdrSet_Include(set, id);
}

// The token of an event package, without its parameters ("refer;id=7" is "refer").
void event_token(const char* value, char* out, size_t size) {
  out[0] = '\0';
  if (!value) return;
  while (*value == ' ') ++value;
  const size_t length = strcspn(value, "; \t");
  if (length >= size) return;
  memcpy(out, value, length);
  out[length] = '\0';
}

bool subscribed(const SipStrList* events, const char* token) {
  for (const SipStrList* e = events; e; e = e->next) {
    char own[64];
    event_token(e->text, own, sizeof own);
    if (*token && strcasecmp(own, token) == 0) return true;
  }
  return false;
}

void remove_subscribed(SipStrList** events, const char* token) {
  for (SipStrList* e = *events; e; e = e->next) {
    char own[64];
    event_token(e->text, own, sizeof own);
    if (strcasecmp(own, token) == 0) {
      SIPStack_List_RemoveNode(events, e);
      return;
    }
  }
}

// What a received NOTIFY says: its package token and To tag.
struct NotifyFacts {
  char package[64];
  const char* toTag;
};

NotifyFacts facts_of(const msg_t* msg) {
  NotifyFacts facts{};
  osip_header_t* event = nullptr;
  SIPStack_FindHeader(msg, "event", 0, &event);
  event_token(event ? event->hvalue : nullptr, facts.package, sizeof facts.package);
  osip_generic_param_t* tag = nullptr;
  if (msg && msg->sip && msg->sip->to) osip_to_get_tag(msg->sip->to, &tag);
  facts.toTag = tag ? tag->gvalue : nullptr;
  return facts;
}

const char* subscription_state(const msg_t* msg) {
  return msg && msg->subscription_state ? msg->subscription_state->state : nullptr;
}

int answer_notify(SipSession* session, SipTransaction* trans, SipDlg* dialog, msg_t* msg, int32_t status) {
  if (trans) trans->status = status;
  if (status != 200) return SIPSTK_FAILURE;
  post(session, trans, msg, dialog, SIP_EVT_NOTIFY, 0);
  return SIPSTK_OK;
}

// A Refer-To value reduced to its URI: no display name, brackets, header parameters or
// embedded headers.
char* refer_uri(const char* value) {
  if (!value) return nullptr;
  const char* start = strchr(value, '<');
  start = start ? start + 1 : value;
  while (*start == ' ') ++start;
  const size_t length = strcspn(start, start == value ? "?; \t" : "?>");
  char* uri = static_cast<char*>(malloc(length + 1));
  if (!uri) return nullptr;
  memcpy(uri, start, length);
  uri[length] = '\0';
  return uri;
}

uint32_t received_refer_cseq(SipSession* session) {
  if (session->refer_cseq) return session->refer_cseq;
  for (const SipTransaction& trans : session->transactions)
    if (trans.state != SIP_TRANS_TERMINATED && trans.method == SIP_METHOD_REFER &&
        (trans.flags & SIP_TRANS_TYPE_MASK) == RVB_SIPSTK_TRANS_SRVNONINV)
      return trans.cseq;
  return 0;
}

}  // namespace

extern "C" {

int SIPStack_reRequest(SipSession* session, SipDlg* dialog, const char* method, int32_t methodBit) {
  if (!session || !dialog || !session->stack || !session->request_set) return SIPSTK_FAILURE;
  char name[16];
  if (!method) {
    const int found = SIPStack_GetSIPMethod_FromID(methodBit, name);
    if (found != 0) {
      QEL_TRACE(SIPSTK_TRACE_ERROR, "SIPStack_reRequest: %s\n", "SIPStack_GetSIPMethod_FromID failed");
      return found;
    }
  } else {
    snprintf(name, sizeof name, "%s", method);
  }
  // A session refresh goes as a re-INVITE when the peer does not take UPDATE (RFC 4028).
  if (methodBit == SIP_METHOD_UPDATE && !session->timer_flag && dialog->state == SIP_DLG_CONFIRMED) {
    methodBit = SIP_METHOD_INVITE;
    snprintf(name, sizeof name, "%s", "INVITE");
  }
  const bool inDialog = dialog->state == SIP_DLG_CONFIRMED || dialog->state == SIP_DLG_EARLY;
  if (methodBit == SIP_METHOD_INVITE && !inDialog) {
    // Out of a dialog an INVITE is sent again only after a 422 worth following, once.
    // The response outcome code sees follow_422 after this and takes the 422 as followed.
    if (!session->follow_422 || session->retried_422) return SIPSTK_FAILURE;
    session->retried_422 = 1;
  }
  SipHeaderSet* set = session->request_set;
  memset(set->present, 0, sizeof set->present);
  static const uint32_t kOn[] = {SIP_HDR_START_LINE, SIP_HDR_MAX_FORWARDS, SIP_HDR_VIA,  SIP_HDR_TO,
                                 SIP_HDR_FROM,       SIP_HDR_CALL_ID,      SIP_HDR_CSEQ, SIP_HDR_CONTENT_LENGTH,
                                 SIP_HDR_PRIVACY,    SIP_HDR_EMPTY_LINE};
  for (uint32_t id : kOn) SIPStack_HdrSet_Include(set, id);
  SipUserAgent* ua = ua_of(session);
  switch (methodBit) {
    case SIP_METHOD_INVITE:
      // A new INVITE: its 2xx is acknowledged again, as after the INVITE builder.
      session->in_progress &= ~static_cast<uint32_t>(SIP_METHOD_ACK);
      for (uint32_t id : {SIP_HDR_ALLOW, SIP_HDR_SUPPORTED, SIP_HDR_CONTENT_TYPE, SIP_HDR_BODY, SIP_HDR_CONTACT,
                          SIP_HDR_P_PREFERRED_IDENTITY})
        include_if_held(set, id);
      SIPStack_HdrSet_Printf(set, SIP_HDR_SESSION_EXPIRES, 0, "Session-Expires: %d;refresher=%s",
                             static_cast<int>(session->session_expires), session->refresher);
      if (!inDialog) {
        // The first INVITE again: a new Call-ID and no tag of the peer that refused it.
        QEL_TRACE(SIPSTK_TRACE_INFO, "####  generating %s\n", "call id");
        session->fresh_call_id = 1;
      }
      break;
    case SIP_METHOD_BYE:
      include_if_held(set, SIP_HDR_P_PREFERRED_IDENTITY);
      Media_RaiseRtcpBye(session->index, dialog->index);
      session->i32_sdp_status = SDP_STATUS_SENT;
      media_end(session->index, dialog->index, text_or_empty(session->app_tag));
      break;
    case SIP_METHOD_UPDATE:
      if (ua && ua->supported) {
        char list[SIPSTK_LIST_TEXT_MAX + 1];
        if (SIPStack_List_Join(ua->supported, "", "", ",", list, sizeof list) == 0)
          SIPStack_HdrSet_Printf(set, SIP_HDR_SUPPORTED, 0, "Supported: %s", list);
      }
      SIPStack_Dialog_SetContact(session, dialog);
      session->credentials_replace = 1;
      if (ua && SIPStack_List_Find(ua->supported, "timer") == 0)
        SIPStack_HdrSet_Printf(set, SIP_HDR_SESSION_EXPIRES, 0, "Session-Expires: %d;refresher=%s",
                               static_cast<int>(session->session_expires), session->update_refresher);
      break;
    case SIP_METHOD_PRACK:
      if (SipTransaction* invite = SIPStack_Session_FindInvite(session))
        SIPStack_HdrSet_Printf(set, SIP_HDR_RACK, 0, "RAck: %d %d %s", static_cast<int>(dialog->rseq),
                               static_cast<int>(invite->cseq), "INVITE");
      break;
    default:
      break;
  }
  if (methodBit == SIP_METHOD_INVITE || methodBit == SIP_METHOD_UPDATE) {
    sdp_body(session, dialog);
  } else {
    SIPStack_HdrSet_Printf(set, SIP_HDR_CONTENT_LENGTH, 0, "Content-Length: %d", 0);
    SIPStack_HdrSet_Add(set, SIP_HDR_EMPTY_LINE, "", 0);
  }
  SIPStack_Outgoing_Req_UpdateHdrs(session, dialog, static_cast<uint32_t>(methodBit), name);
  SipTransaction* trans = nullptr;
  if (SIPStack_Outgoing_Req_NewTrans(session, dialog, static_cast<uint32_t>(methodBit), name, &trans) != 0 || !trans) {
    QEL_TRACE(SIPSTK_TRACE_ERROR, "SIP Method Generation: %s\n", "No free transactions");
    return SIPSTK_FAILURE;
  }
  trans->cseq = dialog->local_cseq;
  const int result = send_and_start(session, trans, dialog);
  if (methodBit == SIP_METHOD_INVITE) post(session, trans, nullptr, dialog, SIP_EVT_REREQUEST, 0);
  return result == 0 ? SIPSTK_OK : SIPSTK_FAILURE;
}

int SIPStack_Redirect_ReqType(const SipTransaction* trans) {
  return trans && (trans->flags & SIP_TRANS_TYPE_MASK) == RVB_SIPSTK_TRANS_CLIINV ? SIPSTK_INVITE : 0;
}

int SIPStack_CallFsm_Redirect(SipStackContext* stack, SipSession* session, SipDlg* dialog, msg_t* msg,
                              SipTransaction* trans, int32_t status) {
  if (!stack || !session || !dialog || !msg || !msg->sip) return SIPSTK_FAILURE;
  if (status != 300 && status != 301 && status != 302 && status != 305) {
    QEL_TRACE(SIPSTK_TRACE_ERROR, "SIP Call FSM: 3xx: %s\n", "Unknown 3xx response");
    post(session, trans, msg, dialog, SIP_EVT_RELEASE, status);
    return SIPSTK_FAILURE;
  }
  osip_contact_t* contact = nullptr;
  char* target = nullptr;
  if (osip_message_get_contact(msg->sip, 0, &contact) >= 0 && contact && contact->url) {
    char* text = nullptr;
    if (osip_uri_to_str(contact->url, &text) == 0 && text) {
      target = SIPStack_StrDup(text);
      osip_free(text);
    }
  }
  if (!target || SIPStack_Redirect_ReqType(trans) != SIPSTK_INVITE) {
    QEL_TRACE(SIPSTK_TRACE_ERROR, "SIP Call FSM: 3xx: %s\n", "Contact not present or method not suported");
    free(target);
    post(session, trans, msg, dialog, SIP_EVT_RELEASE, status);
    return SIPSTK_FAILURE;
  }
  // A redirect loop ends: at most five per call and never back to a target already tried.
  const char* current = status == 305 ? (dialog->route_set ? dialog->route_set->text : "") : dialog->remote_target;
  if (current && *current && SIPStack_List_Find(session->redirect_targets, current) != 0)
    SIPStack_List_Append(&session->redirect_targets, current, static_cast<int>(strlen(current)), 0);
  if (session->redirect >= kMaxRedirects || SIPStack_List_Find(session->redirect_targets, target) == 0) {
    QEL_TRACE(SIPSTK_TRACE_ERROR, "SIP Call FSM: 3xx: %s\n", "Redirection failed");
    free(target);
    post(session, trans, msg, dialog, SIP_EVT_RELEASE, status);
    return SIPSTK_FAILURE;
  }
  SIPStack_List_Append(&session->redirect_targets, target, static_cast<int>(strlen(target)), 0);
  if (status == 305) {
    SIPStack_List_Free(&dialog->route_set);
    SIPStack_List_Append(&dialog->route_set, target, static_cast<int>(strlen(target)), 0);
  } else {
    free(dialog->remote_target);
    dialog->remote_target = SIPStack_StrDup(target);
    if (dialog->remote_uri) {
      free(dialog->remote_uri);
      dialog->remote_uri = SIPStack_StrDup(target);
    }
    if (status == 302) SIPStack_List_Free(&dialog->route_set);
  }
  free(target);
  session->in_progress &= ~static_cast<uint32_t>(SIP_METHOD_INVITE);
  session->redirect++;
  session->fresh_call_id = 1;
  dialog->state = SIP_DLG_OOD;
  SipAppMsg empty{};
  SipTransaction* next = nullptr;
  if (SIPStack_SIPMethod_Invite(session, &empty, dialog, &next) != 0 || !next) {
    QEL_TRACE(SIPSTK_TRACE_ERROR, "SIP Call FSM: 3xx: %s\n", "Redirection failed");
    post(session, trans, msg, dialog, SIP_EVT_RELEASE, status);
    return SIPSTK_FAILURE;
  }
  SIPStack_Trans_SetState(next, SIP_TRANS_IDLE);
  if (SipTransHandler fsm = stack->trans_fsm[SIP_TRANS_IDLE]) fsm(stack, session, next, dialog, &empty, SIP_SRC_APP_REQUEST);
  if (trans) SIPStack_Trans_Detach(stack, session, trans, dialog);
  return SIPSTK_OK;
}

int SIPStack_CallFsm_FirstNotify(SipSession* session, SipTransaction* trans, SipDlg* dialog, msg_t* msg) {
  if (!session || !dialog || !msg) return SIPSTK_FAILURE;
  NotifyFacts facts = facts_of(msg);
  char* own = nullptr;
  SIPStack_HdrSet_GetValue(session->request_set, SIP_HDR_EVENT, &own);
  char ownToken[64];
  event_token(own, ownToken, sizeof ownToken);
  // A REFER subscribes implicitly: its package is in the session's list, not in an Event line.
  const bool packageMatches = *facts.package && ((*ownToken && strcasecmp(ownToken, facts.package) == 0) ||
                                                 subscribed(session->events, facts.package));
  if (facts.toTag && dialog->local_tag && *facts.package) {
    const char* state = subscription_state(msg);
    if (state && strcasecmp(state, "active") != 0 && strcasecmp(state, "pending") != 0)
      return answer_notify(session, trans, dialog, msg, 481);
    if (strcmp(facts.toTag, dialog->local_tag) == 0 && packageMatches) {
      SIPStack_Call_SetState(session, SIP_CALL_CONNECTED);
      return answer_notify(session, trans, dialog, msg, 200);
    }
  }
  return answer_notify(session, trans, dialog, msg, 481);
}

int SIPStack_CallFsm_Notify(SipSession* session, SipTransaction* trans, SipDlg* dialog, msg_t* msg) {
  if (!session || !dialog || !msg) return SIPSTK_FAILURE;
  NotifyFacts facts = facts_of(msg);
  if (!subscribed(session->events, facts.package)) {
    QEL_TRACE(SIPSTK_TRACE_ERROR, " SIP Call State : Event not subscribed %s\n", facts.package);
    return answer_notify(session, trans, dialog, msg, 481);
  }
  if (!facts.toTag || !dialog->local_tag || strcmp(facts.toTag, dialog->local_tag) != 0)
    return answer_notify(session, trans, dialog, msg, 481);
  const char* state = subscription_state(msg);
  if (state && strcasecmp(state, "terminated") == 0) {
    QEL_TRACE(SIPSTK_TRACE_INFO, " SIP Call State : Existing event removed %s\n", facts.package);
    remove_subscribed(&session->events, facts.package);
    if (strcasecmp(facts.package, "refer") != 0) {
      if (session->dialog_count > 0) session->dialog_count--;
      dialog->state = SIP_DLG_TERMINATED;
    } else {
      if (session->refer_timer && session->stack && session->stack->timer) {
        SipTimerRecord record{};
        record.id = session->refer_timer;
        SIPStack_Timer_Request(session->stack->timer, &record, SIP_TIMER_STOP);
      }
      QEL_TRACE(SIPSTK_TRACE_INFO, "SIP Refer Timer Stoped - %d\n", static_cast<int>(session->refer_timer));
      session->refer_timer = 0;
      session->refer_state = SIP_REFER_NONE;
    }
  }
  return answer_notify(session, trans, dialog, msg, 200);
}

int SIPStack_Refer_PlaceCall(SipSession* session) {
  if (!session || !session->stack) return SIPSTK_FAILURE;
  SipStackContext* stack = session->stack;
  // The stack mutex is recursive: the nested request takes it again and the state of this
  // session cannot change under the state machine that called here.
  char* target = refer_uri(session->refer_to);
  if (!target || !*target) {
    free(target);
    return SIPSTK_FAILURE;
  }
  char name[sizeof kReferName];
  memcpy(name, kReferName, sizeof name);
  SipAppMsg request{};
  int result = 1;
  QEL_SipStack_ReqCall(stack, &request, &result, static_cast<int16_t>(session->ua_id), session->app_tag, 0, target,
                       name, nullptr, 0, nullptr, session->anonymous, session->session_kind);
  free(target);
  SipSession* placed = nullptr;
  if (result == 0 && request.session_id >= 0 &&
      SIPStack_Session_FindByIndex(stack, static_cast<uint16_t>(request.session_id), &placed) == 0 && placed) {
    free(placed->referring_call_id);
    placed->referring_call_id = SIPStack_StrDup(session->call_id);
    placed->refer_cseq = received_refer_cseq(session);
    placed->refer_state = SIP_REFER_PLACED_CALL;
    SipTransaction* invite = SIPStack_Session_FindInvite(placed);
    post(placed, invite, nullptr, &placed->dialogs[0], SIP_EVT_REFER_PROGRESS, 0);
  }
  return result;
}

int SIPStack_Refer_NotifyProgress(SipSession* session, SipDlg*, msg_t* msg) {
  if (!session || !session->stack || !session->referring_call_id || !msg || !msg->sip) return SIPSTK_FAILURE;
  SipSession* referring = nullptr;
  if (SIPStack_Session_FindByCallId(session->stack, &referring, session->referring_call_id) != 0 || !referring)
    return SIPSTK_FAILURE;
  const int32_t status = msg->sip->status_code;
  char body[128];
  char phrase[48] = "";
  if (msg->sip->reason_phrase) snprintf(phrase, sizeof phrase, "%s", msg->sip->reason_phrase);
  else SIPStack_ReasonPhrase(static_cast<int16_t>(status), phrase);
  // A sipfrag's status line ends with CR LF like any start line (RFC 3420).
  snprintf(body, sizeof body, "SIP/2.0 %d %s\r\n", static_cast<int>(status), phrase);
  SipAppMsg request{};
  request.flags = SIP_APPMSG_BODY;
  request.content_type = const_cast<char*>(kSipfragType);
  request.body = body;
  request.body_length = static_cast<uint32_t>(strlen(body));
  SipTransaction* trans = nullptr;
  SipDlg* dialog = &referring->dialogs[0];
  if (SIPStack_Outgoing_Req(referring, SIP_METHOD_NOTIFY, "NOTIFY", &request, &trans, &dialog) != 0 || !trans)
    return SIPSTK_FAILURE;
  SIPStack_HdrSet_Printf(referring->request_set, SIP_HDR_EVENT, 0, "Event: %s%d", "refer;id=",
                         static_cast<int>(session->refer_cseq));
  if (status >= 100 && status <= 199)
    SIPStack_HdrSet_Printf(referring->request_set, SIP_HDR_SUBSCRIPTION_STATE, 0, "Subscription-State: %s%d",
                           "active;expires=", kReferExpires);
  else
    SIPStack_HdrSet_Printf(referring->request_set, SIP_HDR_SUBSCRIPTION_STATE, 0, "Subscription-State: %s",
                           "terminated;reason=noresource");
  return send_and_start(referring, trans, dialog) == 0 ? SIPSTK_OK : SIPSTK_FAILURE;
}

}  // extern "C"

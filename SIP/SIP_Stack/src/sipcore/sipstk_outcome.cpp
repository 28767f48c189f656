// Response outcomes: what a response means to the application (events), the registration
// bookkeeping of the user agent (refresh timer, contact details, tel URI, service route), the
// authentication retry decision and the refreshes the session timers send.
#include <osipparser2/osip_message.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "qel_trace.h"
#include "sipstk_callfsm.h"
#include "sipstk_msgq.h"
#include "sipstk_parser.h"
#include "sipstk_reginfo_proc.h"
#include "sipstk_request.h"
#include "sipstk_session.h"
#include "sipstk_stack.h"
#include "sipstk_uac.h"
#include "sipstk_util.h"

namespace {

constexpr uint32_t kRetryMs = 40000;  // a failed registration is tried again after 40 s
constexpr char kProxyName[] = "Proxy";
constexpr char kAnonymousName[] = "anonymous";
constexpr char kSdpType[] = "application/sdp";

bool in_range(int32_t value, int32_t low, int32_t high) { return value >= low && value <= high; }

SipUserAgent* ua_of(SipSession* session) { return SIPStack_Session_UA(session); }

const char* cseq_method(const msg_t* msg) {
  return msg && msg->sip && msg->sip->cseq ? msg->sip->cseq->method : nullptr;
}

bool cseq_is(const msg_t* msg, const char* method) {
  const char* m = cseq_method(msg);
  return m && strcmp(m, method) == 0;
}

int32_t status_line(const msg_t* msg) { return msg && msg->sip ? msg->sip->status_code : 0; }

void post(SipSession* session, SipTransaction* trans, msg_t* msg, SipDlg* dialog, uint32_t type, int32_t status) {
  SipEvtInfo info{session, trans, msg, type, static_cast<uint32_t>(status), dialog};
  SIPStack_PostAppEvent(&info);
}

void keep_security_server(SipSession* session, const msg_t* msg) {
  SipUserAgent* ua = ua_of(session);
  if (!ua) return;
  osip_header_t* header = nullptr;
  SIPStack_FindHeader(msg, "security-server", 0, &header);
  free(ua->security_server);
  ua->security_server = header && header->hvalue ? SIPStack_StrDup(header->hvalue) : nullptr;
}

void restart_register_timer(SipSession* session, uint32_t ms) {
  SIPStack_Session_StopTimer(session, nullptr, SIP_STIMER_REGISTER);
  SIPStack_Session_StartTimer(session, nullptr, nullptr, nullptr, ms, SIP_STIMER_REGISTER);
}

// Every value of a header (libosip keeps each comma item apart), without enclosing angle
// brackets, joined by ",".
void joined_values(const msg_t* msg, const char* name, char* out, size_t size) {
  out[0] = '\0';
  size_t used = 0;
  for (int pos = 0;; ++pos) {
    osip_header_t* header = nullptr;
    pos = SIPStack_FindHeader(msg, name, pos, &header);
    if (pos < 0 || !header || !header->hvalue) break;
    const char* value = header->hvalue;
    size_t length = strlen(value);
    if (length >= 2 && value[0] == '<' && value[length - 1] == '>') {
      ++value;
      length -= 2;
    }
    if (used + length + 2 > size) break;
    if (used) out[used++] = ',';
    memcpy(out + used, value, length);
    used += length;
    out[used] = '\0';
  }
}

// The expires of the response's Contact that is our binding (the URI our REGISTER carried),
// else of its first Contact, else its Expires header; false when none is given.
bool granted_expiry(SipSession* session, const msg_t* msg, uint32_t* out) {
  char* ours = nullptr;
  SIPStack_HdrSet_GetValue(session->request_set, SIP_HDR_CONTACT, &ours);
  bool found = false;
  for (int i = 0; !found; ++i) {
    osip_contact_t* contact = nullptr;
    if (osip_message_get_contact(msg->sip, i, &contact) < 0 || !contact) break;
    osip_generic_param_t* expires = nullptr;
    osip_contact_param_get_byname(contact, const_cast<char*>("expires"), &expires);
    uint32_t value = 0;
    if (!expires || !expires->gvalue || SIPStack_ParseDigits(expires->gvalue, &value) != 0) continue;
    char* uri = nullptr;
    const bool mine = contact->url && osip_uri_to_str(contact->url, &uri) == 0 && uri && ours && strstr(ours, uri);
    if (uri) osip_free(uri);
    if (mine || i == 0) {
      *out = value;
      found = mine;
      if (mine) return true;
    }
  }
  if (found) return true;
  osip_contact_t* first = nullptr;
  if (osip_message_get_contact(msg->sip, 0, &first) >= 0 && first) {
    osip_generic_param_t* expires = nullptr;
    osip_contact_param_get_byname(first, const_cast<char*>("expires"), &expires);
    if (expires && expires->gvalue && SIPStack_ParseDigits(expires->gvalue, out) == 0) return true;
  }
  osip_header_t* header = nullptr;
  if (osip_message_get_expires(msg->sip, 0, &header) >= 0 && header && header->hvalue)
    return SIPStack_ParseDigits(header->hvalue, out) == 0;
  return false;
}

void register_succeeded(SipSession* session, msg_t* msg) {
  SipUserAgent* ua = ua_of(session);
  uint32_t expiry = 0;
  if (granted_expiry(session, msg, &expiry)) {
    QEL_TRACE(SIPSTK_TRACE_INFO, "#### Inside 200 OK for REGISTER : Expires = %d\n", static_cast<int>(expiry));
    if (expiry == 0)
      SIPStack_Session_StopTimer(session, nullptr, SIP_STIMER_REGISTER);
    else
      restart_register_timer(session, expiry > 0x7FFFFFFF / 750 ? 0x7FFFFFFF : expiry * 750);
    SIPStack_Binding_Granted(session->stack, session->ua_id, expiry);
  }
  SIPStack_Copy_info_to_UA(session);
  char values[SIPSTK_LIST_TEXT_MAX + 1];
  joined_values(msg, "p-associated-uri", values, sizeof values);
  if (const char* tel = strstr(values, "tel:")) {
    char uri[SIPSTK_LIST_TEXT_MAX + 1];
    const size_t length = strcspn(tel, ",;>");
    memcpy(uri, tel, length);
    uri[length] = '\0';
    SIPStack_Set_TelUri(session->stack, static_cast<int16_t>(session->ua_id), uri);
  }
  if (ua) {
    joined_values(msg, "service-route", values, sizeof values);
    free(ua->service_route);
    ua->service_route = values[0] ? SIPStack_StrDup(values) : nullptr;
  }
}

// A refresh that could not be sent: the application hears of it and it is tried again later.
void refresh_failed(uint16_t uaId) {
  SipMmAppEvent notice{};
  notice.session_id = -1;
  notice.ua_id = uaId;
  SIPStack_MM_PushEvt(SIP_MM_REG_INDICATION, SIP_MM_REG_FAILURE, &notice, sizeof notice);
  SIPStack_Session_StartTimer(nullptr, nullptr, reinterpret_cast<void*>(static_cast<uintptr_t>(uaId)), nullptr,
                              kRetryMs, SIP_STIMER_REGISTER);
}

}  // namespace

extern "C" {

int SIPStack_CallFsm_ReportRsp(SipSession* session, SipTransaction* trans, msg_t* msg, SipDlg* dialog) {
  if (!session || !msg) return SIPSTK_OK;
  const int32_t status = status_line(msg);
  if (trans && trans->status == 200 && cseq_is(msg, "SUBSCRIBE")) {
    QEL_TRACE(SIPSTK_TRACE_INFO, "#### Inside 200 OK for SUBSCRIBE : %s\n", "Non Terminating");
    osip_header_t* header = nullptr;
    uint32_t expires = 0;
    if (osip_message_get_expires(msg->sip, 0, &header) >= 0 && header && header->hvalue &&
        SIPStack_ParseDigits(header->hvalue, &expires) == 0 && expires > 0) {
      SIPStack_Session_StopTimer(session, nullptr, SIP_STIMER_SUBSCRIBE);
      SIPStack_Session_StartTimer(session, nullptr, nullptr, nullptr,
                                  expires > 0x7FFFFFFF / 750 ? 0x7FFFFFFF : expires * 750, SIP_STIMER_SUBSCRIBE);
    } else {
      QEL_TRACE(SIPSTK_TRACE_INFO, "#### Inside 200 OK for UNSUBSCRIBE : %s\n", "freeing");
      SIPStack_RegInfo_StopTimers(session->reginfo, session);
      SIPStack_RegInfo_Free(&session->reginfo);
    }
  }
  if (status == 401 || status == 407 || status == 494) {
    keep_security_server(session, msg);
    if (SIPStack_Auth_ShouldRetry(session, msg, status)) {
      SIPStack_Auth_Resend(session, msg, dialog, status);
      if (trans) SIPStack_Trans_Detach(session->stack, session, trans, dialog);
    } else {
      post(session, trans, msg, dialog, SIP_EVT_RELEASE, status);
    }
    return SIPSTK_OK;
  }
  uint32_t type = SIP_EVT_NONE;
  if (in_range(status, 100, 199)) {
    type = SIP_EVT_PROVISIONAL;
  } else if (in_range(status, 200, 299)) {
    type = SIP_EVT_SUCCESS;
    if (cseq_is(msg, "UPDATE") || cseq_is(msg, "INVITE")) SIPStack_List_Free(&session->nonces);
    if (cseq_is(msg, "REFER")) session->refer_state = SIP_REFER_ACCEPTED;
    if (cseq_is(msg, "PRACK") || cseq_is(msg, "UPDATE")) type = SIP_EVT_PROVISIONAL;
  } else if (in_range(status, 300, 399)) {
    type = SIP_EVT_PROVISIONAL;
  } else if (status == 422 && session->follow_422) {
    // The INVITE goes again with the larger interval; the old transaction is done.
    session->follow_422 = 0;
    if (trans) SIPStack_Trans_Detach(session->stack, session, trans, dialog);
  } else if ((status == 405 || status == 501) && (cseq_is(msg, "UPDATE") || cseq_is(msg, "INVITE")) &&
             dialog && dialog->state == SIP_DLG_CONFIRMED) {
    // A refresh the peer does not take leaves the call as it is.
    type = SIP_EVT_PROVISIONAL;
  } else {
    type = dialog && dialog->state == SIP_DLG_CONFIRMED ? SIP_EVT_PROVISIONAL : SIP_EVT_RELEASE;
  }
  if (type != SIP_EVT_NONE) post(session, trans, msg, dialog, type, status);
  if (session->refer_state == SIP_REFER_PLACED_CALL) SIPStack_Refer_NotifyProgress(session, dialog, msg);
  return SIPSTK_OK;
}

int SIPStack_CallFsm_FinalRsp(SipSession* session, SipTransaction* trans, msg_t* msg, SipDlg* dialog) {
  if (!session || !msg) return SIPSTK_OK;
  const int32_t status = status_line(msg);
  const bool reg = cseq_is(msg, "REGISTER");
  SipUserAgent* ua = ua_of(session);
  if (status == 404 && reg) {
    restart_register_timer(session, kRetryMs);
    SIPStack_Copy_info_to_UA(session);
  }
  if (status == 401 || status == 407 || status == 494) {
    keep_security_server(session, msg);
    if (SIPStack_Auth_ShouldRetry(session, msg, status)) {
      QEL_TRACE(SIPSTK_TRACE_INFO, "SIP Call FSM: Terminating  %s\n", "407 | 401 recvd");
      if ((session->call_state == SIP_CALL_TERMINATING || session->call_state == SIP_CALL_TERMINATED) &&
          cseq_is(msg, "INVITE")) {
        QEL_TRACE(SIPSTK_TRACE_INFO, "Call State = %d, Method = %s\n", static_cast<int>(session->call_state), "INVITE");
        if (session->in_progress & SIP_METHOD_CANCEL) {
          QEL_TRACE(SIPSTK_TRACE_INFO, "%s\n", "CANCEL is ACTIVE");
          post(session, trans, msg, dialog, SIP_EVT_RELEASE, status);
          session->flags |= SIP_SESSION_TERMINATE;
        }
      } else {
        SIPStack_Auth_Resend(session, msg, dialog, status);
      }
      if (trans) SIPStack_Trans_Detach(session->stack, session, trans, dialog);
      if (reg && ua) ua->state_flags &= ~static_cast<uint32_t>(SIP_UA_REGISTERING);
    } else {
      if (reg && ua) {
        ua->challenge_allowed = 0;
        restart_register_timer(session, kRetryMs);
        SIPStack_Copy_info_to_UA(session);
        SIPStack_Auth_StoreChallenge(session, msg, status);
        ua->state_flags &= ~static_cast<uint32_t>(SIP_UA_REGISTERING);
      }
      post(session, trans, msg, dialog, SIP_EVT_RELEASE, status);
      session->flags |= SIP_SESSION_TERMINATE;
    }
    return SIPSTK_OK;
  }
  if (in_range(status, 100, 199)) {
    post(session, trans, msg, dialog, SIP_EVT_PROVISIONAL, status);
    return SIPSTK_OK;
  }
  if (reg && trans && trans->status == 200) register_succeeded(session, msg);
  if (reg && ua) ua->state_flags &= ~static_cast<uint32_t>(SIP_UA_REGISTERING);
  if (!cseq_is(msg, "CANCEL")) session->flags |= SIP_SESSION_TERMINATE;
  post(session, trans, msg, dialog, SIP_EVT_RELEASE, status);
  return SIPSTK_OK;
}

int SIPStack_Copy_info_to_UA(SipSession* session) {
  QEL_TRACE(SIPSTK_TRACE_INFO, "Enter SIPStack_Copy_info_to_UA:%s", "copy info\n");
  SipUserAgent* ua = ua_of(session);
  if (!ua || !session->request_set) return SIPSTK_OK;
  char* value = nullptr;
  if (SIPStack_HdrSet_GetValue(session->request_set, SIP_HDR_CONTACT, &value) == 0 && value) {
    const size_t length = strcspn(value, ";");
    char* contact = static_cast<char*>(malloc(length + 1));
    if (contact) {
      memcpy(contact, value, length);
      contact[length] = '\0';
      free(ua->reg_contact);
      ua->reg_contact = contact;
    }
    uint32_t number = 0;
    const char* q = strstr(value, "q=0.");
    ua->reg_q = static_cast<int8_t>(q && sscanf(q, "q=0.%u", &number) == 1 && number < 128 ? number : 0);
    const char* expires = strstr(value, "expires=");
    ua->reg_contact_expires =
        expires && SIPStack_ParseDigits(expires + strlen("expires="), &number) == 0 ? static_cast<int32_t>(number) : 0;
  }
  uint32_t expires = 0;
  if (SIPStack_HdrSet_GetValue(session->request_set, SIP_HDR_EXPIRES, &value) == 0 && value &&
      SIPStack_ParseDigits(value, &expires) == 0)
    ua->reg_expires = expires;
  if (SIPStack_HdrSet_GetValue(session->request_set, SIP_HDR_START_LINE, &value) == 0 && value) {
    const char* uri = strchr(value, ' ');
    if (uri) {
      ++uri;
      const size_t length = strcspn(uri, " ");
      char* copy = static_cast<char*>(malloc(length + 1));
      if (copy) {
        memcpy(copy, uri, length);
        copy[length] = '\0';
        free(ua->reg_request_uri);
        ua->reg_request_uri = copy;
      }
    }
  }
  QEL_TRACE(SIPSTK_TRACE_INFO, "Exit SIPStack_Copy_info_to_UA:%s", "copy info\n");
  return SIPSTK_OK;
}

int SIPStack_Session_ReIssue(SipSessionTimerInfo* info, const char*, int32_t methodBit) {
  if (!info || !info->stack) return SIPSTK_FAILURE;
  SipStackContext* stack = info->stack;
  const uint16_t uaId = info->ua_id;
  if (methodBit == SIP_METHOD_SUBSCRIBE || methodBit == SIP_METHOD_UNSUBSCRIBE) return SIPSTK_OK;
  if (methodBit == SIP_METHOD_OPTIONS) {
    SipAppMsg request{};
    int result = 0;
    char name[sizeof kAnonymousName];
    memcpy(name, kAnonymousName, sizeof name);
    char type[sizeof kSdpType];
    memcpy(type, kSdpType, sizeof type);
    QEL_SipStack_ReqQuery(stack, &request, &result, uaId, -1, info->event_text, name, type, 0);
    free(info->event_text);
    info->event_text = nullptr;
    return SIPSTK_OK;
  }
  if (methodBit != SIP_METHOD_REGISTER) return SIPSTK_FAILURE;
  if (uaId >= SIPSTK_MAX_UA || !stack->ua[uaId].aor) return SIPSTK_FAILURE;
  SipUserAgent* ua = &stack->ua[uaId];
  SipAppMsg request{};
  int result = 0;
  char name[sizeof kProxyName];
  memcpy(name, kProxyName, sizeof name);
  char* contact = SIPStack_StrDup(ua->reg_contact);
  char* requestUri = SIPStack_StrDup(ua->reg_request_uri);
  const int sent = QEL_SipStack_ReqReg(stack, &request, &result, nullptr, uaId, requestUri, name, 0, contact,
                                       ua->reg_q, ua->reg_contact_expires, ua->reg_expires, 0);
  free(contact);
  free(requestUri);
  if (sent != 0) refresh_failed(uaId);
  return SIPSTK_OK;
}

}  // extern "C"

// Outgoing requests: the dialog and Call-ID of a new request, the client-request dialog
// handlers (Request-URI, Route, next hop, Contact), the client transaction, the body and the
// lines every request carries.
#include <ctype.h>
#include <osipparser2/osip_uri.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "qel_trace.h"
#include "sipstk_callfsm.h"
#include "sipstk_sdpoa.h"
#include "sipstk_session.h"
#include "sipstk_stack.h"
#include "sipstk_transport.h"
#include "sipstk_uac.h"
#include "sipstk_util.h"

namespace {

constexpr char kBranchPrefix[] = "z9hG4bK";
constexpr char kSdpType[] = "application/sdp";
constexpr size_t kSdpBuffer = 5120;
constexpr size_t kMultipartExtra = 1210;
constexpr size_t kContentTypeMax = 85;
constexpr int kMaxForwards = 70;


SipUserAgent* ua_of(SipSession* session) { return SIPStack_Session_UA(session); }

const char* text_or_empty(const char* text) { return text ? text : ""; }

// The address text of the stack's first listener ("" without one).
const char* first_listener_address(const SipStackContext* stack) {
  return stack && stack->listeners[0] ? stack->listeners[0]->endpoint.address : "";
}

// "%u@%s" with a fresh random number.
char* new_call_id(SipStackContext* stack, const char* host) {
  char text[SIPSTK_PROXY_HOST + 64];
  snprintf(text, sizeof text, "%u@%s", SIPStack_Random_Next(stack), host);
  return SIPStack_StrDup(text);
}

SipTransaction* invite_of(SipSession* session) { return SIPStack_Session_FindInvite(session); }

// The Request-URI of the request a transaction last sent ("METHOD URI SIP/2.0"), or null.
char* sent_request_uri(const SipTransaction* trans) {
  if (!trans || !trans->message) return nullptr;
  const char* text = reinterpret_cast<const char*>(trans->message);
  const char* end = static_cast<const char*>(memchr(text, '\r', trans->message_length));
  const char* first = static_cast<const char*>(memchr(text, ' ', trans->message_length));
  if (!end || !first || first > end) return nullptr;
  const char* uri = first + 1;
  const char* last = static_cast<const char*>(memchr(uri, ' ', static_cast<size_t>(end - uri)));
  if (!last || last == uri) return nullptr;
  const size_t length = static_cast<size_t>(last - uri);
  char* copy = static_cast<char*>(malloc(length + 1));
  if (!copy) return nullptr;
  memcpy(copy, uri, length);
  copy[length] = '\0';
  return copy;
}

// The Route line(s) of the request a transaction last sent, joined by CR LF; null without.
char* sent_route_line(const SipTransaction* trans) {
  if (!trans || !trans->message) return nullptr;
  const char* text = reinterpret_cast<const char*>(trans->message);
  const char* end = text + trans->message_length;
  for (const char* line = text; line < end;) {
    const char* lineEnd = static_cast<const char*>(memchr(line, '\r', static_cast<size_t>(end - line)));
    if (!lineEnd || lineEnd == line) return nullptr;  // the empty line ends the headers
    const size_t length = static_cast<size_t>(lineEnd - line);
    if (length > 6 && strncasecmp(line, "Route:", 6) == 0) {
      char* copy = static_cast<char*>(malloc(length + 1));
      if (!copy) return nullptr;
      memcpy(copy, line, length);
      copy[length] = '\0';
      return copy;
    }
    line = lineEnd + 2;
  }
  return nullptr;
}

bool is_ack_of_failure(SipTransaction* invite) { return invite && invite->status >= 300; }

// Route of in-dialog requests (RFC 3261 12.2.1.1); CANCEL and the ACK of a failure carry the
// Route of their INVITE; other requests keep what the dialog handler wrote. `state` is the
// dialog state the request is built for.
void write_route(SipSession* session, SipDlg* dialog, uint32_t methodBit, uint8_t state) {
  SipHeaderSet* set = session->request_set;
  SipTransaction* invite = invite_of(session);
  if (methodBit == SIP_METHOD_CANCEL || (methodBit == SIP_METHOD_ACK && is_ack_of_failure(invite))) {
    char* route = sent_route_line(invite);
    if (route) {
      SIPStack_HdrSet_Add(set, SIP_HDR_ROUTE, route, 0);
      free(route);
    } else {
      SIPStack_HdrSet_Exclude(set, SIP_HDR_ROUTE);
    }
    return;
  }
  if (state == SIP_DLG_EARLY || state == SIP_DLG_CONFIRMED) {
    SipHeaderLine* line = nullptr;
    if (dialog->route_set && SIPStack_HdrSet_Find(set, SIP_HDR_ROUTE, &line) == 0)
      SIPStack_HdrSet_Include(set, SIP_HDR_ROUTE);
    else
      SIPStack_HdrSet_Exclude(set, SIP_HDR_ROUTE);
    return;
  }
  SipHeaderLine* line = nullptr;
  if (SIPStack_HdrSet_Find(set, SIP_HDR_ROUTE, &line) == 0)
    SIPStack_HdrSet_Include(set, SIP_HDR_ROUTE);
}

void write_privacy(SipSession* session) {
  static const char* const kNames[] = {"id", "header", "session", "user", "critical"};
  SipHeaderSet* set = session->request_set;
  const uint8_t flags = session->privacy;
  if (flags < 1 || flags > 31) {
    SIPStack_HdrSet_Printf(set, SIP_HDR_PRIVACY, 0, "Privacy: %s", "None");
    return;
  }
  char line[64];
  BoundedText text(line, sizeof line);
  text.append("Privacy: ");
  bool first = true;
  for (int bit = 0; bit < 5; ++bit) {
    if (!(flags & (1u << bit))) continue;
    text.append({first ? "" : "; ", kNames[bit]});
    first = false;
  }
  SIPStack_HdrSet_Add(set, SIP_HDR_PRIVACY, line, 0);
  SipUserAgent* ua = ua_of(session);
  if (ua && SIPStack_List_Find(ua->proxy_require, "privacy") != 0)
    SIPStack_UA_SetProxyRequireList(session->stack, static_cast<int16_t>(session->ua_id), "privacy");
}

// Body lines without a body.
void write_no_body(SipHeaderSet* set) {
  SIPStack_HdrSet_Printf(set, SIP_HDR_CONTENT_LENGTH, 0, "Content-Length: %d", 0);
  SIPStack_HdrSet_Add(set, SIP_HDR_EMPTY_LINE, "", 0);
  SIPStack_HdrSet_Exclude(set, SIP_HDR_CONTENT_TYPE);
  SIPStack_HdrSet_Exclude(set, SIP_HDR_BODY);
}

void write_body(SipHeaderSet* set, const char* type, const char* body, size_t length) {
  SIPStack_HdrSet_Printf(set, SIP_HDR_CONTENT_TYPE, 0, "Content-Type: %s", type);
  SIPStack_HdrSet_Printf(set, SIP_HDR_CONTENT_LENGTH, 0, "Content-Length: %u", static_cast<unsigned>(length));
  SIPStack_HdrSet_Add(set, SIP_HDR_EMPTY_LINE, "", 0);
  SIPStack_HdrSet_Add(set, SIP_HDR_BODY, body, 0);
}

// An application body of exactly its stated length (it may hold no terminating zero).
bool app_body(const SipAppMsg* request, char** out) {
  *out = nullptr;
  if (!request || !(request->flags & SIP_APPMSG_BODY) || !request->body || !request->content_type)
    return false;
  const size_t length = strnlen(request->body, request->body_length);
  char* copy = static_cast<char*>(malloc(length + 1));
  if (!copy) return false;
  memcpy(copy, request->body, length);
  copy[length] = '\0';
  *out = copy;
  return true;
}

void write_sdp_body(SipSession* session, SipDlg* dialog, uint32_t methodBit, const SipAppMsg* request) {
  SipHeaderSet* set = session->request_set;
  if (session->i32_sdp_status == SDP_STATUS_SENT) {
    write_no_body(set);
    return;
  }
  char* sdp = static_cast<char*>(calloc(kSdpBuffer, 1));
  uint16_t length = 0;  // the SDP writer adds what it wrote
  const int made = sdp ? QEL_Sdp_GetNewSdp(session->ua_id, text_or_empty(session->app_tag), session->index,
                                           dialog->index, sdp, &length)
                       : SDP_OA_NO_MEMORY;
  if (made != 0 || length == 0 || length >= kSdpBuffer) {
    QEL_TRACE(SIPSTK_TRACE_ERROR, "OutGoingRequest: SDP not made, result = %d\n", made);
    free(sdp);
    write_no_body(set);
    return;
  }
  sdp[length] = '\0';
  if (methodBit == SIP_METHOD_OPTIONS) {
    // An OPTIONS shows the capabilities without offering a stream: a copy of the description
    // with every port 0 goes out, the session's own stays as it is.
    QEL_TRACE(SIPSTK_TRACE_INFO, "OutGoingRequest: Modifying SDP for port 0 \n");
    length = 0;
    if (Sdp_BuildZeroPortCopy(session->index, dialog->index, sdp, &length) != 0 || length == 0) {
      QEL_TRACE(SIPSTK_TRACE_ERROR, "OutGoingRequest: SDP not made, result = %d\n", 1);
      free(sdp);
      write_no_body(set);
      return;
    }
  }
  char* body = nullptr;
  if (methodBit == SIP_METHOD_INVITE && app_body(request, &body)) {
    const size_t sdpLength = strlen(sdp);
    const size_t bodyLength = strlen(body);
    char* multipart = static_cast<char*>(calloc(sdpLength + bodyLength + kMultipartExtra, 1));
    char contentType[kContentTypeMax] = "";
    SdpBodyPart parts[2] = {
        {sdp, static_cast<uint16_t>(sdpLength), "Content-Type", kSdpType},
        {body, static_cast<uint16_t>(bodyLength), "Content-Type", request->content_type},
    };
    if (multipart && sdpLength + bodyLength < 0xFFFF &&
        Sdp_MakeMultipartBody(parts, 2, contentType, multipart) == 0) {
      QEL_TRACE(SIPSTK_TRACE_INFO, "%s\n", "Adding Multipart MSG header to the Outgoing Request");
      write_body(set, contentType, multipart, strlen(multipart));
    } else {
      write_body(set, kSdpType, sdp, sdpLength);
    }
    free(multipart);
    free(body);
  } else {
    write_body(set, kSdpType, sdp, strlen(sdp));
  }
  free(sdp);
}

// The handler of the dialog state `state` for a request the dialog sends.
int run_request_handler(SipSession* session, SipDlg* dialog, uint8_t state, uint32_t methodBit) {
  switch (state) {
    case SIP_DLG_OOD: return SIPStack_Dialog_OOD_Req_UAC(session, dialog, methodBit);
    case SIP_DLG_PROCEED: return SIPStack_Dialog_Wait_Req_UAC(session, dialog, methodBit);
    case SIP_DLG_EARLY: return SIPStack_Dialog_Early_Req_UAC(session, dialog, methodBit);
    case SIP_DLG_CONFIRMED: return SIPStack_Dialog_Cnfrm_Req_UAC(session, dialog, methodBit);
    default:
      QEL_TRACE(SIPSTK_TRACE_ERROR, "%s\n", "Dialog terminated");
      return SIPSTK_FAILURE;
  }
}

// Lines of the route set, each in angle brackets, joined by ","; skip leaves out the first.
char* route_text(const SipStrList* routes, bool skipFirst, const char* appended) {
  size_t length = 16 + (appended ? strlen(appended) + 3 : 0);
  for (const SipStrList* r = routes; r; r = r->next) length += strlen(r->text) + 3;
  char* text = static_cast<char*>(malloc(length));
  if (!text) return nullptr;
  BoundedText line(text, length);
  line.append("Route: ");
  bool first = true;
  for (const SipStrList* r = skipFirst && routes ? routes->next : routes; r; r = r->next) {
    line.append({first ? "<" : ",<", r->text, ">"});
    first = false;
  }
  if (appended) {
    line.append({first ? "<" : ",<", appended, ">"});
    first = false;
  }
  if (first) {
    free(text);
    return nullptr;
  }
  return text;
}

// The next hop of a parsed URI: the stack's proxy for a host name, else the host itself.
void next_hop(const SipStackContext* stack, SipUriDest* dest, bool viaProxyIfUser) {
  const bool named = dest->host && isalpha(static_cast<unsigned char>(dest->host[0]));
  const bool useProxy = named && (!viaProxyIfUser || dest->user);
  const char* address = useProxy && stack->proxy_host[0] ? stack->proxy_host : dest->host;
  snprintf(dest->endpoint.address, sizeof dest->endpoint.address, "%s", text_or_empty(address));
}

int update_hdrs(SipSession* session, SipDlg* dialog, uint32_t methodBit, const char* method, uint8_t state);

}  // namespace

extern "C" {

SipTransaction* SIPStack_Session_FindInvite(SipSession* session) {
  if (!session) return nullptr;
  SipTransaction* found = nullptr;
  for (SipTransaction& trans : session->transactions) {
    if (trans.state == SIP_TRANS_TERMINATED || trans.method != SIP_METHOD_INVITE) continue;
    const uint8_t type = trans.flags & SIP_TRANS_TYPE_MASK;
    if (type != RVB_SIPSTK_TRANS_CLIINV) continue;
    if (!found || trans.cseq > found->cseq) found = &trans;
  }
  return found;
}

int SIPStack_Outgoing_Req(SipSession* session, uint32_t methodBit, const char* method,
                          SipAppMsg* request, SipTransaction** trans, SipDlg** dialog) {
  return SIPStack_Outgoing_Req_InState(session, methodBit, method, request, trans, dialog,
                                       SIP_DLG_AS_IS);
}

int SIPStack_Outgoing_Req_InState(SipSession* session, uint32_t methodBit, const char* method,
                                  SipAppMsg* request, SipTransaction** trans, SipDlg** dialog,
                                  uint8_t dialogState) {
  if (!session || !method || !trans || !dialog || !session->stack) return SIPSTK_FAILURE;
  if (!session->call_id) {
    int made = SIPStack_Outgoing_Req_NewDlg(session, methodBit, request, dialog);
    if (made != 0) return made;
  }
  if (!*dialog) return SIPSTK_FAILURE;
  SipDlg* dlg = *dialog;
  if (!session->request_set && SIPStack_HdrSet_New(&session->request_set, SIP_HDRSET_REQUEST) != 0)
    return SIPSTK_FAILURE;
  SipHeaderSet* set = session->request_set;
  memset(set->present, 0, sizeof set->present);
  static const uint32_t kAlwaysPresent[] = {
      SIP_HDR_START_LINE, SIP_HDR_MAX_FORWARDS, SIP_HDR_VIA,            SIP_HDR_TO,
      SIP_HDR_FROM,       SIP_HDR_CALL_ID,      SIP_HDR_CSEQ,           SIP_HDR_CONTENT_LENGTH,
      SIP_HDR_AUTHORIZATION, SIP_HDR_PRIVACY,   SIP_HDR_EMPTY_LINE,
  };
  for (uint32_t id : kAlwaysPresent) SIPStack_HdrSet_Include(set, id);
  const uint8_t state = dialogState == SIP_DLG_AS_IS ? static_cast<uint8_t>(dlg->state) : dialogState;
  int result = run_request_handler(session, dlg, state, methodBit);
  if (result != 0) return result;
  result = SIPStack_Outgoing_Req_NewTrans(session, dlg, methodBit, method, trans);
  if (result != 0) return result;
  if (methodBit == SIP_METHOD_ACK) session->in_progress &= ~static_cast<uint32_t>(SIP_METHOD_INVITE);
  if (methodBit == SIP_METHOD_INVITE || methodBit == SIP_METHOD_UPDATE || methodBit == SIP_METHOD_OPTIONS) {
    write_sdp_body(session, dlg, methodBit, request);
  } else {
    char* body = nullptr;
    if (app_body(request, &body)) {
      write_body(set, request->content_type, body, strlen(body));
      free(body);
    } else {
      write_no_body(set);
    }
  }
  if (methodBit == SIP_METHOD_CANCEL || methodBit == SIP_METHOD_BYE) {
    if (methodBit == SIP_METHOD_BYE) Media_RaiseRtcpBye(session->index, dlg->index);
    session->i32_sdp_status = SDP_STATUS_SENT;
    media_end(session->index, dlg->index, text_or_empty(session->app_tag));
  }
  if (methodBit == SIP_METHOD_INFO && request && (request->flags & SIP_APPMSG_EVENT) &&
      request->words[SIP_WORD_EVENT].text)
    SIPStack_HdrSet_Printf(set, SIP_HDR_EVENT, 0, "Event: %s", request->words[SIP_WORD_EVENT].text);
  update_hdrs(session, dlg, methodBit, method, state);
  (*trans)->cseq = dlg->local_cseq;
  if (methodBit == SIP_METHOD_ACK || methodBit == SIP_METHOD_CANCEL) {
    if (SipTransaction* invite = invite_of(session)) (*trans)->cseq = invite->cseq;
  }
  return SIPSTK_OK;
}

int SIPStack_Outgoing_Req_NewDlg(SipSession* session, uint32_t methodBit, SipAppMsg* request,
                                 SipDlg** dialog) {
  if (!session || !dialog || !session->stack) return SIPSTK_FAILURE;
  SipStackContext* stack = session->stack;
  if (request) session->ua_id = request->ua_id;
  SipUserAgent* ua = ua_of(session);
  if (!ua || !ua->aor) return SIPSTK_FAILURE;
  char text[SIPSTK_PROXY_HOST + 128];
  free(session->call_id);
  if (methodBit == SIP_METHOD_REGISTER) {
    // All registrations of a user agent share one Call-ID.
    snprintf(text, sizeof text, "%u@%s", ua->reg_call_id, text_or_empty(stack->local_domain));
    session->call_id = SIPStack_StrDup(text);
  } else {
    session->call_id = new_call_id(stack, first_listener_address(stack));
  }
  if (!session->call_id) return SIPSTK_FAILURE;
  if (request) session->privacy = static_cast<uint8_t>(request->anonymous & 0x1F);
  char tag[16];
  snprintf(tag, sizeof tag, "%u", SIPStack_Random_Next(stack));
  SipDlgParams params{};
  params.local_uri = ua->aor;
  params.local_display_name = ua->display_name;
  params.local_tag = tag;
  const bool reg = methodBit == SIP_METHOD_REGISTER;
  params.remote_uri = reg ? ua->aor : (request ? request->uri : nullptr);
  params.remote_display_name = reg ? ua->display_name : (request ? request->display_name : nullptr);
  int result = SIPStack_Dlg_New(session, &params, dialog);
  if (result != 0) return result;
  SipDlg* dlg = *dialog;
  free(dlg->remote_target);
  dlg->remote_target = SIPStack_StrDup(request ? request->uri : nullptr);
  QEL_TRACE(SIPSTK_TRACE_INFO, "SIPStack_Outgoing_Req_NewDlg ptri8_rmt_tgt %s\n",
            text_or_empty(dlg->remote_target));
  if (stack->proxy_uri && *stack->proxy_uri) {
    SIPStack_List_Append(&dlg->route_set, stack->proxy_uri, static_cast<int>(strlen(stack->proxy_uri)), 0);
    if (!reg && ua->service_route) {
      SipStrList* routes = nullptr;
      SIPStack_List_FromText(&routes, ua->service_route);
      SIPStack_List_AppendAll(&dlg->route_set, routes);
      SIPStack_List_Free(&routes);
    }
  }
  return SIPSTK_OK;
}

int SIPStack_Outgoing_Req_NewTrans(SipSession* session, SipDlg* dialog, uint32_t methodBit,
                                   const char* method, SipTransaction** trans) {
  if (!session || !dialog || !method || !trans) return SIPSTK_FAILURE;
  if (methodBit == SIP_METHOD_ACK && *trans) return SIPSTK_OK;
  const uint8_t type = methodBit == SIP_METHOD_ACK      ? RVB_SIPSTK_TRANS_ACK
                       : methodBit == SIP_METHOD_INVITE ? RVB_SIPSTK_TRANS_CLIINV
                                                        : RVB_SIPSTK_TRANS_CLINONINV;
  SipTransaction* t = nullptr;
  int result = SIPStack_Trans_New(session, type, &t);
  if (result != 0 || !t) {
    QEL_TRACE(SIPSTK_TRACE_ERROR, "SIP Dialog: %s\n", "No free transactions");
    return result ? result : SIPSTK_NO_TRANSACTION;
  }
  t->transport.endpoint = dialog->transport.endpoint;
  if (dialog->transport.fd) {
    t->transport.fd = dialog->transport.fd;
    SIPStack_Nwk_Hold(t->transport.fd);
  }
  char branch[32];
  snprintf(branch, sizeof branch, "%s%u", kBranchPrefix, SIPStack_Random_Next(session->stack));
  t->branch = SIPStack_StrDup(branch);
  t->method = methodBit;
  session->in_progress |= methodBit;
  t->method_name = SIPStack_StrDup(method);
  t->remote_tag = SIPStack_StrDup(dialog->remote_tag);
  *trans = t;
  return SIPSTK_OK;
}

int SIPStack_Outgoing_Req_UpdateHdrs(SipSession* session, SipDlg* dialog, uint32_t methodBit,
                                     const char* method) {
  if (!dialog) return SIPSTK_FAILURE;
  return update_hdrs(session, dialog, methodBit, method, static_cast<uint8_t>(dialog->state));
}

}  // extern "C"

namespace {

int update_hdrs(SipSession* session, SipDlg* dialog, uint32_t methodBit, const char* method, uint8_t state) {
  if (!session || !dialog || !method || !session->request_set) return SIPSTK_FAILURE;
  SipStackContext* stack = session->stack;
  SipUserAgent* ua = ua_of(session);
  SipHeaderSet* set = session->request_set;
  SipTransaction* invite = invite_of(session);
  char* requestUri = nullptr;
  switch (methodBit) {
    case SIP_METHOD_REGISTER: {
      if (dialog->request_uri) {
        requestUri = SIPStack_StrDup(dialog->request_uri);
      } else {
        char text[SIPSTK_PROXY_HOST + 64];
        snprintf(text, sizeof text, "sip:%s:%d", text_or_empty(dialog->transport.endpoint.address),
                 static_cast<int>(dialog->transport.endpoint.port));
        requestUri = SIPStack_StrDup(text);
      }
      if (ua) dialog->local_cseq = ++ua->reg_cseq;
      break;
    }
    case SIP_METHOD_CANCEL:
      // A CANCEL names exactly what its INVITE named.
      requestUri = sent_request_uri(invite);
      if (!requestUri) requestUri = SIPStack_StrDup(dialog->remote_uri);
      break;
    case SIP_METHOD_ACK:
      if (is_ack_of_failure(invite)) requestUri = sent_request_uri(invite);
      if (!requestUri) requestUri = SIPStack_StrDup(dialog->request_uri ? dialog->request_uri : dialog->remote_uri);
      break;
    default:
      requestUri = SIPStack_StrDup(dialog->request_uri);
      dialog->local_cseq++;
      break;
  }
  SIPStack_HdrSet_Printf(set, SIP_HDR_START_LINE, 0, "%s %s %s", method, text_or_empty(requestUri), "SIP/2.0");
  free(requestUri);
  if (methodBit == SIP_METHOD_INVITE && session->fresh_call_id) {
    char* callId = new_call_id(stack, first_listener_address(stack));
    if (callId) {
      free(session->call_id);
      session->call_id = callId;
    }
    free(dialog->remote_tag);
    dialog->remote_tag = nullptr;
    session->fresh_call_id = 0;
  }
  SIPStack_HdrSet_Printf(set, SIP_HDR_CALL_ID, 0, "Call-ID: %s", text_or_empty(session->call_id));
  const char* toName = text_or_empty(dialog->remote_display_name);
  const char* toSep = *toName ? " " : "";
  if (!dialog->remote_tag || methodBit == SIP_METHOD_CANCEL)
    SIPStack_HdrSet_Printf(set, SIP_HDR_TO, 0, "To: %s%s<%s>", toName, toSep, text_or_empty(dialog->remote_uri));
  else
    SIPStack_HdrSet_Printf(set, SIP_HDR_TO, 0, "To: %s%s<%s>;tag=%s", toName, toSep,
                           text_or_empty(dialog->remote_uri), dialog->remote_tag);
  if (stack->anonymous_user == 1 && methodBit != SIP_METHOD_REGISTER) {
    SIPStack_HdrSet_Printf(set, SIP_HDR_FROM, 0, "From: %s <%s>;tag=%s", "anonymous",
                           "sip:anonymous@anonymous.invalid", text_or_empty(dialog->local_tag));
  } else {
    const char* fromName = text_or_empty(dialog->local_display_name);
    SIPStack_HdrSet_Printf(set, SIP_HDR_FROM, 0, "From: %s%s<%s>;tag=%s", fromName, *fromName ? " " : "",
                           text_or_empty(dialog->local_uri), text_or_empty(dialog->local_tag));
  }
  QEL_TRACE(SIPSTK_TRACE_INFO, "SIPStack_Outgoing_Req_UpdateHdrs: Flag = %d  Method = 0x%x\n",
            stack->anonymous_user, methodBit);
  if (methodBit == SIP_METHOD_ACK) SIPStack_Dialog_SetContact(session, dialog);
  // Credentials travel only where a challenge asked for them: the retry itself (written by the
  // authentication retry), its ACK and CANCEL, and REGISTERs with the stored challenge.
  SIPStack_HdrSet_Exclude(set, SIP_HDR_AUTHORIZATION);
  if (methodBit == SIP_METHOD_ACK || methodBit == SIP_METHOD_CANCEL) {
    SIPStack_HdrSet_Printf(set, SIP_HDR_CSEQ, 0, "CSeq: %u %s", invite ? invite->cseq : dialog->local_cseq, method);
    if (invite && invite->credentials) SIPStack_HdrSet_Add(set, SIP_HDR_AUTHORIZATION, invite->credentials, 0);
  } else {
    SIPStack_HdrSet_Printf(set, SIP_HDR_CSEQ, 0, "CSeq: %u %s", dialog->local_cseq, method);
  }
  SIPStack_HdrSet_Printf(set, SIP_HDR_MAX_FORWARDS, 0, "Max-Forwards: %d", kMaxForwards);
  write_privacy(session);
  if (ua && ua->user_agent) SIPStack_HdrSet_Printf(set, SIP_HDR_USER_AGENT, 0, "User-Agent: %s", ua->user_agent);
  if (ua && methodBit != SIP_METHOD_CANCEL && methodBit != SIP_METHOD_ACK && methodBit != SIP_METHOD_PRACK) {
    if (ua->security_server)
      SIPStack_HdrSet_Printf(set, SIP_HDR_SECURITY_VERIFY, 0, "Security-Verify: %s", ua->security_server);
    if (methodBit == SIP_METHOD_INVITE && SIPStack_List_Find(ua->require, "100rel") == 0) {
      session->reliable_provisional = 1;
      QEL_TRACE(SIPSTK_TRACE_INFO, "SIPStack_Outgoing_Req_UpdateHdrs %s\n", " 100rel is activated");
    }
    char list[SIPSTK_LIST_TEXT_MAX + 1];
    if (ua->proxy_require && SIPStack_List_Join(ua->proxy_require, "", "", ",", list, sizeof list) == 0)
      SIPStack_HdrSet_Printf(set, SIP_HDR_PROXY_REQUIRE, 0, "Proxy-Require: %s", list);
  }
  if (methodBit == SIP_METHOD_REGISTER && ua && ua->nonce) {
    char* line = nullptr;
    if (SIPStack_Auth_BuildHeader(stack, dialog, ua->realm, ua->qop, ua->nonce, ua->opaque, ua->algorithm,
                                  method, &line) == 0 && line) {
      SIPStack_HdrSet_Add(set, SIP_HDR_AUTHORIZATION, line, 0);
      free(line);
    }
  }
  write_route(session, dialog, methodBit, state);
  return SIPSTK_OK;
}

}  // namespace

extern "C" {

int SIPStack_Dialog_OOD_Req_UAC(SipSession* session, SipDlg* dialog, uint32_t methodBit) {
  if (!session || !dialog) return SIPSTK_FAILURE;
  int result = SIPStack_Dialog_CompTarget(session, dialog);
  if (result != 0) {
    QEL_TRACE(SIPSTK_TRACE_ERROR, "Sip Dialog: %s\n", "Could not resolve remote target");
    return result;
  }
  if (methodBit == SIP_METHOD_INVITE || methodBit == SIP_METHOD_REFER || methodBit == SIP_METHOD_SUBSCRIBE) {
    SIPStack_Dialog_SetContact(session, dialog);
    dialog->state = SIP_DLG_PROCEED;
    QEL_TRACE(SIPSTK_TRACE_INFO, "Dialog state: Proceed, ID: %d\n", dialog->index);
  } else if (methodBit == SIP_METHOD_OPTIONS) {
    SIPStack_Dialog_SetContact(session, dialog);
  }
  if ((dialog->transport.endpoint.flags & SIP_ENDPOINT_COMP) && !session->ptrst_sigcompsend)
    QEL_TRACE(SIPSTK_TRACE_INFO, "Sip Dialog: %s\n", "compression asked for by the next hop");
  return SIPSTK_OK;
}

int SIPStack_Dialog_Wait_Req_UAC(SipSession*, SipDlg*, uint32_t methodBit) {
  if (methodBit == SIP_METHOD_CANCEL || methodBit == SIP_METHOD_ACK) return SIPSTK_OK;
  QEL_TRACE(SIPSTK_TRACE_ERROR, "SIP dialog, method not supported in Wait state %d\n", methodBit);
  return SIPSTK_FAILURE;
}

int SIPStack_Dialog_Early_Req_UAC(SipSession* session, SipDlg* dialog, uint32_t methodBit) {
  return SIPStack_Dialog_Cnfrm_Req_UAC(session, dialog, methodBit);
}

int SIPStack_Dialog_Cnfrm_Req_UAC(SipSession* session, SipDlg* dialog, uint32_t methodBit) {
  if (!session || !dialog) return SIPSTK_FAILURE;
  if (methodBit == SIP_METHOD_INVITE) SIPStack_Dialog_SetContact(session, dialog);
  SipUserAgent* ua = ua_of(session);
  if (methodBit == SIP_METHOD_UPDATE && ua && SIPStack_List_Find(ua->supported, "timer") == 0)
    SIPStack_HdrSet_Printf(session->request_set, SIP_HDR_SESSION_EXPIRES, 0, "Session-Expires: %d;refresher=%s",
                           static_cast<int>(session->stack->update_interval), "uac");
  return SIPSTK_OK;
}

int SIPStack_Dialog_SetContact(SipSession* session, SipDlg* dialog) {
  if (!session || !dialog || !session->stack) return SIPSTK_FAILURE;
  SipStackContext* stack = session->stack;
  SipUserAgent* ua = ua_of(session);
  char user[SIP_URI_PART_MAX + 1] = "";
  if (ua && ua->aor) {
    osip_uri_t* uri = nullptr;
    if (osip_uri_init(&uri) == 0) {
      if (osip_uri_parse(uri, ua->aor) == 0 && uri->username)
        snprintf(user, sizeof user, "%s", uri->username);
      osip_uri_free(uri);
    }
  }
  if (!dialog->request_uri && dialog->remote_uri) dialog->request_uri = SIPStack_StrDup(dialog->remote_uri);
  const char* scheme = "sip";
  const char* transport = "udp";
  const char* target = dialog->request_uri ? dialog->request_uri
                                           : (dialog->route_set ? dialog->route_set->text : nullptr);
  if (target && strncasecmp(target, "sips", 4) == 0) {
    scheme = "sips";
    transport = "tcp";
  }
  if (dialog->transport.endpoint.flags & SIP_NWK_FLAG_TCP) transport = "tcp";
  const bool tcp = strcasecmp(transport, "tcp") == 0;
  const SipNwkFd* listener = nullptr;
  for (const SipNwkFd* fd : stack->listeners) {
    if (!fd) continue;
    if (tcp == ((fd->endpoint.flags & SIP_NWK_FLAG_TCP) != 0) || (tcp && SIPStack_Nwk_TcpListening())) {
      listener = fd;
      break;
    }
  }
  if (!listener) {
    QEL_TRACE(SIPSTK_TRACE_ERROR, "No matching UAS port for %s transport\n", transport);
    return SIPSTK_FAILURE;
  }
  if (stack->anonymous_user)
    SIPStack_HdrSet_Printf(session->request_set, SIP_HDR_CONTACT, 0,
                           "Contact: <sip:anonymous@%s:%d>;comp=sigcomp;transport=%s",
                           listener->endpoint.address, static_cast<int>(listener->endpoint.port), transport);
  else
    SIPStack_HdrSet_Printf(session->request_set, SIP_HDR_CONTACT, 0, "Contact: <%s:%s@%s:%d>;transport=%s",
                           scheme, user, listener->endpoint.address,
                           static_cast<int>(listener->endpoint.port), transport);
  return SIPSTK_OK;
}

int SIPStack_Dialog_CompTarget(SipSession* session, SipDlg* dialog) {
  if (!session || !dialog || !session->stack) return SIPSTK_FAILURE;
  SipStackContext* stack = session->stack;
  SipUserAgent* ua = ua_of(session);
  SipHeaderSet* set = session->request_set;
  free(dialog->request_uri);
  dialog->request_uri = nullptr;
  SipUriDest dest{};
  int result = 0;
  if (dialog->route_set) {
    const SipStrList* entry = dialog->route_set;
    if (ua && ua->server_type == SIP_SERVER_RESTART_MEDIA)
      while (entry->next) entry = entry->next;
    QEL_TRACE(SIPSTK_TRACE_INFO, "CompTarget: %s\n", entry->text);
    dest.flags = SIP_URI_LR;  // no name resolution: a named host goes to the proxy
    result = Util_ParseSIPURI(entry->text, &dest);
    if (result != 0) QEL_TRACE(SIPSTK_TRACE_ERROR, "%s\n", "Util_ParseSIPURI failed 2");
    next_hop(stack, &dest, true);
    char* route = nullptr;
    if (strstr(entry->text, ";lr")) {
      dialog->request_uri = SIPStack_StrDup(dialog->remote_target);
      QEL_TRACE(SIPSTK_TRACE_INFO, "Sip Dialog: Request URI from route set-Loose routing - %s\n",
                text_or_empty(dialog->request_uri));
      route = route_text(dialog->route_set, false, nullptr);
    } else {
      // Strict routing: the first entry is the Request-URI; the route set itself is kept, so
      // the computation gives the same result however often it runs.
      dialog->request_uri = SIPStack_StrDup(entry->text);
      QEL_TRACE(SIPSTK_TRACE_INFO, "Sip Dialog: Request URI from route set-Strict routing - %s\n",
                dialog->request_uri);
      route = route_text(dialog->route_set, true, dialog->remote_target);
    }
    if (set && route) SIPStack_HdrSet_Add(set, SIP_HDR_ROUTE, route, 0);
    else if (set) SIPStack_HdrSet_Exclude(set, SIP_HDR_ROUTE);
    free(route);
  } else {
    dialog->request_uri = SIPStack_StrDup(dialog->remote_target);
    dest.flags = SIP_URI_LR;
    result = dialog->remote_target ? Util_ParseSIPURI(dialog->remote_target, &dest) : 1;
    if (result != 0) QEL_TRACE(SIPSTK_TRACE_ERROR, "%s\n", "Util_ParseSIPURI failed 1");
    next_hop(stack, &dest, false);
    if (set) SIPStack_HdrSet_Exclude(set, SIP_HDR_ROUTE);
    QEL_TRACE(SIPSTK_TRACE_INFO, "Sip Dialog: Request URI from remote target - %s\n",
              text_or_empty(dialog->request_uri));
  }
  if (result != 0) {
    Util_FreeURIDest(&dest);
    return result;
  }
  SipNwkEndpoint hop = dest.endpoint;
  hop.flags = static_cast<uint8_t>(dest.endpoint.flags & SIP_NWK_FLAG_TCP);
  if (dest.flags & SIP_URI_COMP) hop.flags |= SIP_ENDPOINT_COMP;
  // A connection to another next hop is given up with the binding it belonged to.
  if (dialog->transport.fd && SIPStack_Nwk_CompareAddress(dialog->transport.fd, &hop) != 0) {
    SIPStack_Transport_ReleaseTrans(stack, &dialog->transport);
    dialog->transport.fd = nullptr;
  }
  free(dialog->transport.host);
  dialog->transport.host = SIPStack_StrDup(dest.host);
  dialog->transport.endpoint = hop;
  Util_FreeURIDest(&dest);
  if (!stack->nwk) return SIPSTK_FAILURE;
  if (!dialog->transport.fd)
    result = SIPStack_Nwk_Connect(stack->nwk, &dialog->transport.endpoint, &dialog->transport.fd,
                                  stack->recv_cb_index);
  return result;
}

}  // extern "C"

// Small doubles of the client side (request builders, response matching) and of the server
// side (request screening, response writing) for tests of the transport, the receive path
// and the call state machine. Each is weak: once the real part is in the core, it is used
// instead, and the tests, which look at the wire and the events, still hold.
#include <osipparser2/osip_parser.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "sipstk_appevent.h"
#include "sipstk_builder.h"
#include "sipstk_hdrset.h"
#include "sipstk_parser.h"
#include "sipstk_session.h"
#include "sipstk_stack.h"
#include "sipstk_trans.h"
#include "sipstk_transport.h"
#include "sipstk_uac.h"
#include "sipstk_uas.h"
#include "sipstk_util.h"

// C linkage keeps the names unmangled, which lets the linker pair each double with a strong
// definition of the same name.
#define DOUBLE extern "C" __attribute__((weak))

namespace {

// Eight hex digits, zero-padded, from the stack's own generator. Tags, branches and the left part
// of the Call-ID are made from it.
std::string random_hex(SipStackContext* stack) {
  char text[16];
  snprintf(text, sizeof text, "%08x", SIPStack_Random_Next(stack));
  return text;
}

// The topmost Via identifies the transaction, as a response brings it back unchanged. The result
// points into the message, so copy it if it must outlive msg; it is null when there is no Via or
// no branch.
const char* top_branch(msg_t* msg) {
  osip_via_t* via = nullptr;
  osip_generic_param_t* branch = nullptr;
  if (osip_message_get_via(msg->sip, 0, &via) < 0 || !via) return nullptr;
  osip_via_param_get_byname(via, const_cast<char*>("branch"), &branch);
  return branch ? branch->gvalue : nullptr;
}

// A response has no request line, so its method is read from CSeq. Without a CSeq the result is 0.
uint32_t cseq_method_bit(msg_t* msg) {
  return msg->sip->cseq ? SIPStack_GetSIPMethod_ID(msg->sip->cseq->method) : 0;
}

// Callers mostly pass temporary strings, so the pointer handed on is valid only during the call.
void set_line(SipHeaderSet* set, uint32_t id, const std::string& text) {
  SIPStack_HdrSet_Add(set, id, text.c_str(), 0);
}

// The destination of out-of-dialog requests: the outbound proxy.
void bind_next_hop(SipStackContext* stack, SipDlg* dialog) {
  // An address already bound to the dialog is kept; the proxy only fills an empty one.
  if (dialog->transport.endpoint.address[0] || !stack->proxy_uri) return;
  SipUriDest dest{};
  if (Util_ParseSIPURI(stack->proxy_uri, &dest) == 0) {
    // Of the flags found by the URI parser only the TCP one is carried over to the dialog.
    dest.endpoint.flags &= SIP_NWK_FLAG_TCP;
    dialog->transport.endpoint = dest.endpoint;
  }
  // Runs after a failed parse too, which is why dest starts zeroed.
  Util_FreeURIDest(&dest);
}

// Writes a fixed request of `method` into the template and sends it in a new transaction.
int send_fixed(SipSession* session, SipAppMsg* request, SipDlg* dialog, SipTransaction** out,
               uint32_t bit, const char* method, uint8_t type, SipTransaction* invite = nullptr) {
  SipStackContext* stack = session->stack;
  if (!dialog) dialog = &session->dialogs[0];
  // A terminated dialog slot is used again for a request outside any dialog.
  if (dialog->state == SIP_DLG_TERMINATED) dialog->state = SIP_DLG_OOD;
  bind_next_hop(stack, dialog);
  // Made once and then kept, so later requests of the session share it. With no local domain it
  // looks like "0012ab34@h".
  if (!session->call_id)
    session->call_id = strdup((random_hex(stack) + "@" + (stack->local_domain ? stack->local_domain : "h")).c_str());
  if (!dialog->local_tag) dialog->local_tag = strdup(random_hex(stack).c_str());
  if (session->ua_id == SIPSTK_NONE_ID && request) session->ua_id = request->ua_id;
  // One request per method may be pending. The check comes before the transaction is created, so a
  // refused request uses up neither a transaction nor a CSeq number.
  if ((session->in_progress & bit) && bit != SIP_METHOD_ACK) return SIPSTK_IN_PROGRESS;
  SipTransaction* trans = nullptr;
  if (SIPStack_Trans_New(session, type, &trans) != 0) return 1;
  trans->method = bit;
  trans->method_name = strdup(method);
  // A CANCEL must carry the branch and CSeq number of the INVITE it cancels, or the peer cannot
  // match the two. Other requests get a new branch that starts with the "z9hG4bK" cookie of RFC
  // 3261.
  trans->branch = strdup(invite && invite->branch ? invite->branch : ("z9hG4bK" + random_hex(stack)).c_str());
  // With local_cseq at 4, a new request is sent as 5 and the dialog then holds 5. Copying the
  // INVITE's number leaves the counter alone.
  trans->cseq = invite ? invite->cseq : ++dialog->local_cseq;
  // Set only after the transaction exists, so a failed creation does not block the method for
  // later attempts.
  session->in_progress |= bit;
  const std::string target = request && request->uri ? request->uri : (stack->proxy_uri ? stack->proxy_uri : "sip:peer");
  // An id outside the table, such as a session with no user agent yet, must not index it; the
  // fixed address below is used instead.
  const SipUserAgent* ua = session->ua_id < SIPSTK_MAX_UA ? &stack->ua[session->ua_id] : nullptr;
  const std::string aor = ua && ua->aor ? ua->aor : "sip:handset@local";
  SipHeaderSet* set = session->request_set;
  set_line(set, SIP_HDR_START_LINE, std::string(method) + " " + target + " SIP/2.0");
  set_line(set, SIP_HDR_MAX_FORWARDS, "Max-Forwards: 70");
  set_line(set, SIP_HDR_FROM, "From: <" + aor + ">;tag=" + dialog->local_tag);
  // The tag appears only once SIPStack_Incoming_Rsp has learned it from a response.
  set_line(set, SIP_HDR_TO, "To: <" + target + ">" + (dialog->remote_tag ? std::string(";tag=") + dialog->remote_tag : ""));
  set_line(set, SIP_HDR_CALL_ID, std::string("Call-ID: ") + session->call_id);
  set_line(set, SIP_HDR_CSEQ, "CSeq: " + std::to_string(trans->cseq) + " " + method);
  set_line(set, SIP_HDR_CONTENT_LENGTH, "Content-Length: 0");
  // The request is sent with Content-Length 0, so the template must not add a body or its type.
  SIPStack_HdrSet_Exclude(set, SIP_HDR_PRIVACY);
  SIPStack_HdrSet_Exclude(set, SIP_HDR_CONTENT_TYPE);
  SIPStack_HdrSet_Exclude(set, SIP_HDR_BODY);
  *out = trans;
  // The caller already has the transaction through out, even if sending fails.
  return SIPStack_Transport_SendRequest(session, trans, dialog);
}

// Both branch and method must match: a CANCEL shares its INVITE's branch, and only the method
// tells them apart. Without a branch no search is made and the result is null.
SipTransaction* find_by(SipStackContext* stack, SipSession* session, const char* branch, uint32_t bit) {
  SipTransFilter filter{};
  filter.criteria = SIP_FILTER_BRANCH | SIP_FILTER_METHOD;
  filter.branch = const_cast<char*>(branch);
  filter.method = bit;
  SipTransaction* trans = nullptr;
  return branch && SIPStack_Trans_Filter(stack, session, &filter, &trans) == 0 ? trans : nullptr;
}

// Finds the session's first INVITE server transaction that has not terminated. The type is only a
// part of flags, so it is masked out before comparing.
SipTransaction* server_invite(SipSession* session) {
  for (SipTransaction& t : session->transactions)
    if (t.state != SIP_TRANS_TERMINATED && (t.flags & SIP_TRANS_TYPE_MASK) == RVB_SIPSTK_TRANS_SRVINV) return &t;
  return nullptr;
}

// A response must repeat every Via in order to find its way back through the proxies. Two of them
// give "Via: A\r\nVia: B", with no line end after the last. One that cannot be printed is skipped.
std::string via_lines(msg_t* msg) {
  std::string lines;
  osip_via_t* via = nullptr;
  for (int i = 0; osip_message_get_via(msg->sip, i, &via) >= 0 && via; i++) {
    char* text = nullptr;
    if (osip_via_to_str(via, &text) != 0 || !text) continue;
    lines += (lines.empty() ? "Via: " : "\r\nVia: ") + std::string(text);
    osip_free(text);
  }
  return lines;
}

}  // namespace

// A null session or out gives 1, while a null dialog is allowed, since send_fixed then takes the
// session's first one. No INVITE is passed, so these requests get their own branch and CSeq
// number.
#define FIXED_BUILDER(name, bit, method, type)                                          \
  DOUBLE int name(SipSession* session, SipAppMsg* request, SipDlg* dialog, SipTransaction** out) { \
    return session && out ? send_fixed(session, request, dialog, out, bit, method, type) : 1;      \
  }
FIXED_BUILDER(SIPStack_SIPMethod_Invite, SIP_METHOD_INVITE, "INVITE", RVB_SIPSTK_TRANS_CLIINV)
FIXED_BUILDER(SIPStack_SIPMethod_Register, SIP_METHOD_REGISTER, "REGISTER", RVB_SIPSTK_TRANS_CLINONINV)
FIXED_BUILDER(SIPStack_SIPMethod_Options, SIP_METHOD_OPTIONS, "OPTIONS", RVB_SIPSTK_TRANS_CLINONINV)
FIXED_BUILDER(SIPStack_SIPMethod_Message, SIP_METHOD_MESSAGE, "MESSAGE", RVB_SIPSTK_TRANS_CLINONINV)
FIXED_BUILDER(SIPStack_SIPMethod_Bye, SIP_METHOD_BYE, "BYE", RVB_SIPSTK_TRANS_CLINONINV)
FIXED_BUILDER(SIPStack_SIPMethod_Info, SIP_METHOD_INFO, "INFO", RVB_SIPSTK_TRANS_CLINONINV)
FIXED_BUILDER(SIPStack_SIPMethod_Update, SIP_METHOD_UPDATE, "UPDATE", RVB_SIPSTK_TRANS_CLINONINV)
FIXED_BUILDER(SIPStack_SIPMethod_Prack, SIP_METHOD_PRACK, "PRACK", RVB_SIPSTK_TRANS_CLINONINV)

DOUBLE int SIPStack_SIPMethod_Cancel(SipSession* session, SipAppMsg* request, SipDlg* dialog,
                                     SipTransaction** out) {
  if (!session || !out) return 1;
  SipTransFilter filter{};
  filter.criteria = SIP_FILTER_METHOD;
  filter.method = SIP_METHOD_INVITE;
  SipTransaction* invite = nullptr;
  // The result is not checked: if no INVITE is found, invite stays null and send_fixed makes a new
  // branch and CSeq number.
  SIPStack_Trans_Filter(session->stack, session, &filter, &invite);
  return send_fixed(session, request, dialog, out, SIP_METHOD_CANCEL, "CANCEL", RVB_SIPSTK_TRANS_CLINONINV, invite);
}

// The ACK of a failure response goes in the INVITE's own transaction.
DOUBLE int SIPStack_SIPMethod_Ack(SipSession* session, SipAppMsg*, SipDlg* dialog, SipTransaction** out) {
  // Here out is also an input and must already hold the INVITE's transaction, as none is created.
  if (!session || !out || !*out) return 1;
  SipTransaction* invite = *out;
  // An ACK keeps the INVITE's CSeq number and changes only the method.
  set_line(session->request_set, SIP_HDR_CSEQ, "CSeq: " + std::to_string(invite->cseq) + " ACK");
  SipHeaderLine* start = nullptr;
  // Turns "INVITE sip:x SIP/2.0" into "ACK sip:x SIP/2.0" by skipping the 7 characters of "INVITE
  // ". If the ACK is sent again, the line no longer starts with INVITE and is left alone.
  if (SIPStack_HdrSet_Find(session->request_set, SIP_HDR_START_LINE, &start) == 0 && start &&
      strncmp(start->text, "INVITE ", 7) == 0)
    set_line(session->request_set, SIP_HDR_START_LINE, std::string("ACK ") + (start->text + 7));
  return SIPStack_Transport_SendRequest(session, invite, dialog ? dialog : &session->dialogs[0]);
}

// The answer of the application: the INVITE's server transaction takes the status.
DOUBLE int SIPStack_SIPMethod_Response(SipSession* session, SipAppMsg* request, SipDlg*, SipTransaction** out) {
  // Nothing is sent here. The status is stored in the transaction, from which
  // SIPStack_UAS_SendResponse later writes the status line. Without a live INVITE the result is 1.
  if (!session || !request || !out) return 1;
  SipTransaction* invite = server_invite(session);
  if (!invite) return 1;
  invite->status = static_cast<int32_t>(request->status.value);
  *out = invite;
  return 0;
}

// Matches a response to its request by top branch and CSeq method. Result 1 means that no
// transaction fits, and out is then null.
DOUBLE int UAC_GetTrans(SipStackContext* stack, SipSession* session, msg_t* msg, SipTransaction** out) {
  if (!out) return 1;
  *out = find_by(stack, session, top_branch(msg), cseq_method_bit(msg));
  return *out ? 0 : 1;
}

DOUBLE int SIPStack_Incoming_Rsp(SipSession* session, SipTransaction* trans, msg_t* msg, SipDlg** dialog) {
  if (!session || !dialog) return 1;
  SipDlg* d = &session->dialogs[0];
  *dialog = d;
  osip_generic_param_t* tag = nullptr;
  if (msg->sip->to) osip_to_get_tag(msg->sip->to, &tag);
  // The first tag seen is kept, even from a provisional response; a different one in a later
  // response does not replace it.
  if (tag && tag->gvalue && !d->remote_tag) d->remote_tag = strdup(tag->gvalue);
  const int status = msg->sip->status_code;
  // Only a 2xx to an INVITE confirms the dialog: a 180, or a 200 to a BYE, leaves the state as it
  // was.
  if (trans && trans->method == SIP_METHOD_INVITE && status >= 200 && status < 300) {
    d->state = SIP_DLG_CONFIRMED;
    session->dialog_count = 1;
  }
  return 0;
}

DOUBLE int SIPStack_UAS_MatchTransaction(SipStackContext* stack, SipSession* session, msg_t* msg,
                                         SipTransaction** out) {
  // Unlike UAC_GetTrans, finding nothing is no error: the result is 0 and the caller must look at
  // out.
  if (!out) return 1;
  *out = find_by(stack, session, top_branch(msg), SIPStack_GetSIPMethod_ID(msg->sip->sip_method));
  return 0;
}

// A server step: the session's first request gives its Call-ID and a dialog; a request gets a
// server transaction of its own (a CANCEL too), an ACK the INVITE's, a retransmission 13.
DOUBLE int SIPStack_UAS_ProcessRequest(SipSession* session, msg_t* msg, SipTransaction** out, SipDlg** dialog) {
  if (!session || !msg || !out || !dialog) return 1;
  SipStackContext* stack = session->stack;
  *out = nullptr;
  SipDlg* d = &session->dialogs[0];
  *dialog = d;
  // A missing Call-ID marks a new session. From, To and Call-ID are written to the response
  // template once, from this first request, and serve all later responses of the session.
  if (!session->call_id) {
    SIPStack_GetCallIdText(msg, &session->call_id);
    session->ua_id = 0;
    d->index = 0;
    d->state = SIP_DLG_PROCEED;
    d->local_tag = strdup(random_hex(stack).c_str());
    char* callId = nullptr;
    if (msg->sip->call_id && osip_call_id_to_str(msg->sip->call_id, &callId) == 0) {
      set_line(session->response_set, SIP_HDR_CALL_ID, std::string("Call-ID: ") + callId);
      osip_free(callId);
    }
    char* from = nullptr;
    if (osip_from_to_str(msg->sip->from, &from) == 0) {
      set_line(session->response_set, SIP_HDR_FROM, std::string("From: ") + from);
      osip_free(from);
    }
    char* to = nullptr;
    if (osip_to_to_str(msg->sip->to, &to) == 0) {
      // The local tag is added here, so every response carries the same To tag.
      set_line(session->response_set, SIP_HDR_TO, std::string("To: ") + to + ";tag=" + d->local_tag);
      osip_free(to);
    }
    SIPStack_HdrSet_Exclude(session->response_set, SIP_HDR_MAX_FORWARDS);
    SIPStack_HdrSet_Exclude(session->response_set, SIP_HDR_PRIVACY);
    SIPStack_HdrSet_Exclude(session->response_set, SIP_HDR_CONTENT_TYPE);
    SIPStack_HdrSet_Exclude(session->response_set, SIP_HDR_BODY);
    set_line(session->response_set, SIP_HDR_CONTENT_LENGTH, "Content-Length: 0");
  }
  const char* method = msg->sip->sip_method;
  const uint32_t bit = SIPStack_GetSIPMethod_ID(method);
  // An ACK never opens a transaction. If the INVITE is in the completed state, the ACK is reported
  // as a retransmission; otherwise the result is 0, with out null when there is no live INVITE.
  if (bit == SIP_METHOD_ACK) {
    *out = server_invite(session);
    return *out && (*out)->state == SIP_TRANS_COMPLETED ? SIPSTK_RETRANSMISSION : 0;
  }
  // Looked up before anything is created, so a repeated request gets its first transaction back. A
  // CANCEL with the INVITE's branch is not caught here, because its method differs.
  if (SipTransaction* known = find_by(stack, session, top_branch(msg), bit)) {
    *out = known;
    return SIPSTK_RETRANSMISSION;
  }
  SipTransaction* trans = nullptr;
  uint8_t type = bit == SIP_METHOD_INVITE ? RVB_SIPSTK_TRANS_SRVINV : RVB_SIPSTK_TRANS_SRVNONINV;
  if (SIPStack_Trans_New(session, type, &trans) != 0) return SIPSTK_NO_TRANSACTION;
  trans->method = bit;
  trans->method_name = strdup(method ? method : "");
  const char* branch = top_branch(msg);
  // Copied because the branch belongs to the message. A missing one is stored as an empty string.
  trans->branch = strdup(branch ? branch : "");
  trans->cseq = msg->sip->cseq && msg->sip->cseq->number ? static_cast<uint32_t>(atol(msg->sip->cseq->number)) : 0;
  // The Vias are kept as text, since SIPStack_UAS_SendResponse gets no message and may run much
  // later.
  trans->via = strdup(via_lines(msg).c_str());
  *out = trans;
  return 0;
}

// A response writer: the status line, the request's Vias, From, To with the tag, Call-ID and
// the CSeq of the transaction.
DOUBLE int SIPStack_UAS_SendResponse(SipSession* session, SipDlg* dialog, SipTransaction* trans) {
  // A status below 100 means that none has been chosen yet, so there is nothing to send.
  if (!session || !trans || trans->status < 100) return 1;
  char reason[48] = "";
  SIPStack_ReasonPhrase(static_cast<int16_t>(trans->status), reason);
  SipHeaderSet* set = session->response_set;
  // Only the status line, Vias and CSeq change per response. The other lines come from
  // SIPStack_UAS_ProcessRequest, which must have run for this session first.
  set_line(set, SIP_HDR_START_LINE, "SIP/2.0 " + std::to_string(trans->status) + " " + reason);
  set_line(set, SIP_HDR_VIA, trans->via ? trans->via : "Via: SIP/2.0/UDP none");
  set_line(set, SIP_HDR_CSEQ, "CSeq: " + std::to_string(trans->cseq) + " " + (trans->method_name ? trans->method_name : ""));
  return SIPStack_Transport_SendResponse(session, trans, dialog);
}

// Reason phrases of the codes the tests send.
DOUBLE int SIPStack_ReasonPhrase(int16_t code, char* out) {
  // A code not listed below yields this text and still returns 0.
  const char* text = "Unknown";
  switch (code) {
    case 100: text = "Trying"; break;
    case 180: text = "Ringing"; break;
    case 183: text = "Session Progress"; break;
    case 200: text = "OK"; break;
    case 405: text = "Method Not Allowed"; break;
    case 480: text = "Temporarily Unavailable"; break;
    case 486: text = "Busy Here"; break;
    case 487: text = "Request Terminated"; break;
    case 500: text = "Server Internal Error"; break;
    default: break;
  }
  // The caller's buffer needs room for 40 bytes, including the terminator;
  // SIPStack_UAS_SendResponse passes 48.
  snprintf(out, 40, "%s", text);
  return 0;
}

// Fuzz target of the client side's response handling: a session with an INVITE and one with
// a REGISTER outstanding take an arbitrary response each. The input's first line is the status
// line's rest ("180 Ringing"), the remaining bytes the headers and body after the Via, From,
// Call-ID and CSeq lines that make the response reach its transaction.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "fuzz_stack.h"
#include "sipstk_builder.h"
#include "sipstk_callfsm.h"
#include "sipstk_uac.h"

namespace {

fuzzstack::Stack& harness() {
  static fuzzstack::Stack* stack = new fuzzstack::Stack();
  return *stack;
}

void answer(SipSession* s, SipTransaction* trans, const std::string& status, const std::string& rest, bool final) {
  fuzzstack::Stack& h = harness();
  std::string text = "SIP/2.0 " + status + "\r\nVia: SIP/2.0/UDP 127.0.0.2:5060;branch=" + trans->branch +
                     "\r\nFrom: <sip:1001@ims.example>;tag=" + s->dialogs[0].local_tag + "\r\nCall-ID: " +
                     s->call_id + "\r\nCSeq: " + std::to_string(trans->cseq) + " " + trans->method_name + "\r\n" + rest;
  msg_t* msg = nullptr;
  if (SIPStack_ParseMessage(text.data(), text.size(), &msg) == 0 && msg) {
    SipTransaction* found = nullptr;
    if (UAC_GetTrans(h.stack, s, msg, &found) == 0 && found) {
      SipDlg* dialog = nullptr;
      SIPStack_Incoming_Rsp(s, found, msg, &dialog);
      if (!dialog) dialog = &s->dialogs[0];
      const int32_t code = msg->sip ? msg->sip->status_code : 0;
      if (final)
        SIPStack_CallFsm_FinalRsp(s, found, msg, dialog);
      else if (code >= 300 && code <= 399)
        SIPStack_CallFsm_Redirect(h.stack, s, dialog, msg, found, code);
      else
        SIPStack_CallFsm_ReportRsp(s, found, msg, dialog);
    }
  }
  SIPStack_FreeMessage(msg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4000) return 0;
  fuzzstack::Stack& h = harness();
  std::string input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find("\r\n");
  const std::string status = newline == std::string::npos ? input : input.substr(0, newline);
  const std::string rest = newline == std::string::npos ? "\r\n" : input.substr(newline + 2);

  SipSession* call = h.session();
  SipSession* reg = h.session();
  if (call && reg) {
    SipAppMsg invite{};
    char target[] = "sip:1002@ims.example", name[] = "Bob";
    invite.type = SIPSTK_INVITE;
    invite.uri = target;
    invite.display_name = name;
    SipTransaction* inviteTrans = nullptr;
    SIPStack_SIPMethod_Invite(call, &invite, &call->dialogs[0], &inviteTrans);
    SipAppMsg registration{};
    char registrar[] = "sip:ims.example", contact[] = "<sip:1001@127.0.0.2:5060>";
    registration.type = SIPSTK_REGISTER;
    registration.uri = registrar;
    registration.flags = SIP_APPMSG_REG_EXTRAS | SIP_APPMSG_EXPIRES;
    registration.words[SIP_WORD_REG_CONTACT].text = contact;
    registration.words[SIP_WORD_REG_EXPIRES].value = 600;
    SipTransaction* regTrans = nullptr;
    SIPStack_SIPMethod_Register(reg, &registration, &reg->dialogs[0], &regTrans);
    if (inviteTrans) answer(call, inviteTrans, status, rest, false);
    if (regTrans) answer(reg, regTrans, status, rest, true);
  }
  if (call) h.release(call);
  if (reg) h.release(reg);
  h.stack->ua[0].state_flags = 0;
  SIPStack_PendingTrans_FreeAll(h.stack);
  return 0;
}

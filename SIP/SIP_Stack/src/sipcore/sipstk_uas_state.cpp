// The server side's per-session memory, kept by transaction id (unique across the stack, so
// a session slot used again finds nothing of its former call).
#include "sipstk_uas_state.h"

#include <sys/random.h>

#include "sipstk_session.h"

namespace {

struct UasSessionState {
  uint16_t currentRequest;
  uint16_t offerRequest;
  uint16_t rseqTrans[SIPSTK_MAX_DIALOGS];
  int rseqCode[SIPSTK_MAX_DIALOGS];
};
UasSessionState g_state[SIPSTK_MAX_SESSIONS];

UasSessionState* state_of(const SipSession* session) {
  if (!session || session->index < 0 || session->index >= SIPSTK_MAX_SESSIONS) return nullptr;
  return &g_state[session->index];
}

// RFC 3262: the first RSeq is chosen at random between 1 and 2^31 - 1.
uint32_t first_rseq() {
  uint32_t value = 0;
  if (getrandom(&value, sizeof value, 0) != sizeof value) value = 1;
  value &= 0x7FFFFFF;  // room to grow by one per response without passing 2^31 - 1
  return value ? value : 1;
}

}  // namespace

void UasState_SetCurrentRequest(const SipSession* session, const SipTransaction* trans) {
  if (UasSessionState* s = state_of(session)) s->currentRequest = trans ? trans->id : 0;
}

bool UasState_IsCurrentRequest(const SipSession* session, const SipTransaction* trans) {
  const UasSessionState* s = state_of(session);
  return s && trans && trans->id != 0 && s->currentRequest == trans->id;
}

void UasState_SetOfferIn(const SipSession* session, const SipTransaction* trans) {
  if (UasSessionState* s = state_of(session)) s->offerRequest = trans ? trans->id : 0;
}

bool UasState_OfferIn(const SipSession* session, const SipTransaction* trans) {
  const UasSessionState* s = state_of(session);
  return s && trans && trans->id != 0 && s->offerRequest == trans->id;
}

uint32_t UasState_NextRSeq(SipSession* session, SipDlg* dialog, const SipTransaction* trans, int code) {
  UasSessionState* s = state_of(session);
  if (!s || !dialog || !trans || dialog->index >= SIPSTK_MAX_DIALOGS) return first_rseq();
  const uint8_t d = dialog->index;
  if (dialog->rseq != 0 && s->rseqTrans[d] == trans->id && s->rseqCode[d] == code) return dialog->rseq;
  dialog->rseq = dialog->rseq == 0 ? first_rseq() : dialog->rseq + 1;
  s->rseqTrans[d] = trans->id;
  s->rseqCode[d] = code;
  return dialog->rseq;
}

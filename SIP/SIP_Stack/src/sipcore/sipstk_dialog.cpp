// Dialogs: the two slots of a session, their creation, copy, lookup and release, and the
// dispatch of the dialog layer by state and direction.
#include "sipstk_dialog.h"

#include <assert.h>
#include <stdlib.h>
#include <string.h>

#include "qel_trace.h"
#include "sipstk_sdpoa.h"
#include "sipstk_session.h"
#include "sipstk_stack.h"
#include "sipstk_transport.h"
#include "sipstk_uac.h"
#include "sipstk_uas.h"

// Keeps the dialogs held in a session's fixed slots and routes dialog events to the handler for
// their state and direction. The state doubles as the allocation mark: a slot in
// `SIP_DLG_TERMINATED` is free, creating or copying moves it to `SIP_DLG_OOD`, and releasing
// clears it back to terminated. Events enter through this table, whose order must match the state
// values; each live state's function then picks one of four handlers by direction through
// `dispatch`. Functions that alter a slot assert `SIPStack_MayChange()` first, while the lookups
// do not.
const SipDlgHandler g_sipDlgHandlers[SIPSTK_DLG_STATES] = {
    SIPStack_Dialog_Terminated, SIPStack_Dialog_Cnfrm, SIPStack_Dialog_Early,
    SIPStack_Dialog_Proceed,    SIPStack_Dialog_OOD,
};

namespace {

// Nulling each pointer after the free lets this run again on the same slot, as when
// `SIPStack_Dlg_New` reuses one that `SIPStack_Dlg_Release` has already emptied.
void free_texts(SipDlg* dialog) {
  char** texts[] = {&dialog->local_uri,  &dialog->local_display_name, &dialog->remote_uri,
                    &dialog->remote_display_name, &dialog->remote_target, &dialog->local_tag,
                    &dialog->remote_tag, &dialog->request_uri,        &dialog->called_party_id};
  for (char** text : texts) {
    free(*text);
    *text = nullptr;
  }
}

// Two null texts do not count as equal, so an emptied slot cannot match a search.
bool equal_present(const char* a, const char* b) { return a && b && strcmp(a, b) == 0; }

// The handlers of one state, by direction.
struct StateHandlers {
  int (*requestSent)(SipSession*, SipDlg*, uint32_t);
  // This member and the next have the same signature, so swapping them in an initializer still
  // compiles but sends received requests to the response handler.
  int (*requestReceived)(SipSession*, SipDlg*, SipTransaction*, msg_t*);
  int (*responseReceived)(SipSession*, SipDlg*, SipTransaction*, msg_t*);
  int (*responseSent)(SipSession*, SipDlg*, SipTransaction*);
};

// Direction 1 hands the transaction itself (its method bit), 2 and 3 the transaction and the
// message, 4 the transaction alone.
int dispatch(const StateHandlers& h, SipSession* session, SipDlg* dialog, uint8_t direction,
             SipTransaction** trans, msg_t* message) {
  // Both a null `trans` and a null `*trans` become a null `t`, which the handlers for directions 2
  // to 4 receive as it is.
  SipTransaction* t = trans ? *trans : nullptr;
  switch (direction) {
    // This direction reads the method from the transaction, so without one it returns 1 and no
    // handler runs.
    case SIP_DLG_REQ_SENT: return t ? h.requestSent(session, dialog, t->method) : 1;
    case SIP_DLG_REQ_RECEIVED: return h.requestReceived(session, dialog, t, message);
    case SIP_DLG_RSP_RECEIVED: return h.responseReceived(session, dialog, t, message);
    case SIP_DLG_RSP_SENT: return h.responseSent(session, dialog, t);
    default: return SIPSTK_FAILURE;
  }
}

void trace_new(const SipDlg* dialog) {
  QEL_TRACE(SIPSTK_TRACE_INFO, "New dialog object created, ID: %d\n", dialog->index);
}

}  // namespace

extern "C" {

// Finding a slot does not reserve it: until the caller changes the state, a second call returns
// the same slot. On failure `*out` is left null.
int SIPStack_Dlg_GetFree(SipSession* session, SipDlg** out) {
  if (!out) return SIPSTK_FAILURE;
  *out = nullptr;
  if (!session) return SIPSTK_FAILURE;
  for (uint8_t i = 0; i < SIPSTK_MAX_DIALOGS; i++) {
    if (session->dialogs[i].state == SIP_DLG_TERMINATED) {
      // Release zeroes the whole slot, so the index has to be set again here; slot 1 would
      // otherwise call itself 0.
      session->dialogs[i].index = i;
      *out = &session->dialogs[i];
      return SIPSTK_OK;
    }
  }
  return SIPSTK_FAILURE;
}

// `*dialog` is both input and output: null asks for a free slot, while a non-null value is
// refilled in place whatever its state. When no slot is free, `*dialog` stays null.
int SIPStack_Dlg_New(SipSession* session, const SipDlgParams* params, SipDlg** dialog) {
  assert(SIPStack_MayChange());
  if (!session || !params || !dialog) return SIPSTK_FAILURE;
  SipDlg* slot = *dialog;
  if (!slot && SIPStack_Dlg_GetFree(session, &slot) != 0) {
    QEL_TRACE(SIPSTK_TRACE_ERROR, "No free dialog %d\n", session->index);
    return SIPSTK_FAILURE;
  }
  // Old texts go before the new ones are copied, so `params` must not point at texts owned by this
  // same slot.
  free_texts(slot);
  slot->local_uri = SIPStack_StrDup(params->local_uri);
  slot->local_display_name = SIPStack_StrDup(params->local_display_name);
  slot->remote_uri = SIPStack_StrDup(params->remote_uri);
  slot->remote_display_name = SIPStack_StrDup(params->remote_display_name);
  slot->local_tag = SIPStack_StrDup(params->local_tag);
  slot->remote_tag = SIPStack_StrDup(params->remote_tag);
  slot->called_party_id = SIPStack_StrDup(params->called_party_id);
  slot->local_cseq = params->local_cseq;
  slot->remote_cseq = params->remote_cseq;
  // Leaving the terminated state is what takes the slot out of the free search.
  slot->state = SIP_DLG_OOD;
  *dialog = slot;
  trace_new(slot);
  return SIPSTK_OK;
}

// Starts a second dialog from an existing one, for the same local side and remote party. The
// remote tag, remote target, route set, request URI, `rseq` and transport are not carried over.
// The source must not be in the terminated state, or the free search could return the source
// itself.
int SIPStack_Dlg_Copy(SipSession* session, const SipDlg* source, SipDlg** out) {
  assert(SIPStack_MayChange());
  if (out) *out = nullptr;
  SipDlg* slot = nullptr;
  if (!session || !source || !out || SIPStack_Dlg_GetFree(session, &slot) != 0) {
    QEL_TRACE(SIPSTK_TRACE_ERROR, "No free/established dialog %d\n", session ? session->index : -1);
    return SIPSTK_FAILURE;
  }
  // Unlike `SIPStack_Dlg_New`, nothing is freed before the texts are overwritten; this relies on a
  // free slot having been emptied by release.
  slot->flags = source->flags;
  slot->local_cseq = source->local_cseq;
  slot->remote_cseq = source->remote_cseq;
  slot->local_uri = SIPStack_StrDup(source->local_uri);
  slot->local_display_name = SIPStack_StrDup(source->local_display_name);
  slot->remote_uri = SIPStack_StrDup(source->remote_uri);
  slot->remote_display_name = SIPStack_StrDup(source->remote_display_name);
  slot->local_tag = SIPStack_StrDup(source->local_tag);
  slot->called_party_id = SIPStack_StrDup(source->called_party_id);
  slot->state = SIP_DLG_OOD;
  *out = slot;
  trace_new(slot);
  return SIPSTK_OK;
}

// One matching tag is enough, and the lowest slot wins. With slot 0 holding local "a" and remote
// "b", a search for "a" and "c" returns slot 0. After a copy both slots carry the same local tag,
// so that tag alone finds the lower one.
int SIPStack_Dlg_FindByTags(SipSession* session, const char* localTag, const char* remoteTag,
                            SipDlg** out) {
  if (!out) return SIPSTK_FAILURE;
  *out = nullptr;
  if (!session || (!localTag && !remoteTag)) return SIPSTK_FAILURE;
  for (SipDlg& dialog : session->dialogs) {
    if (!dialog.local_tag && !dialog.remote_tag) continue;
    if ((localTag && equal_present(dialog.local_tag, localTag)) ||
        (remoteTag && equal_present(dialog.remote_tag, remoteTag))) {
      *out = &dialog;
      return SIPSTK_OK;
    }
  }
  return SIPSTK_FAILURE;
}

// The comparison is an exact, case-sensitive text match that ignores the dialog state; if both
// slots hold the same URI, the lower one is returned.
int SIPStack_Dlg_FindByRemoteUri(SipSession* session, const char* remoteUri, SipDlg** out) {
  if (!out) return SIPSTK_FAILURE;
  *out = nullptr;
  if (!session || !remoteUri) return SIPSTK_FAILURE;
  for (SipDlg& dialog : session->dialogs) {
    if (equal_present(dialog.remote_uri, remoteUri)) {
      *out = &dialog;
      return SIPSTK_OK;
    }
  }
  return SIPSTK_FAILURE;
}

// Ends a dialog and makes its slot free again. A null dialog counts as success, so callers need
// not check first. Pointers to the slot stay valid memory but may later refer to a different
// dialog.
int SIPStack_Dlg_Release(SipStackContext* stack, int16_t sessionIndex, SipDlg* dialog) {
  assert(SIPStack_MayChange());
  if (!dialog) return SIPSTK_OK;
  free_texts(dialog);
  SIPStack_List_Free(&dialog->route_set);
  if (dialog->transport.fd || dialog->transport.host)
    SIPStack_Transport_ReleaseTrans(stack, &dialog->transport);
  // This must come before the memset, which resets the index: for slot 1 the call would otherwise
  // name slot 0 and release the other dialog's SDP. A session index of -1 skips the step.
  if (sessionIndex != -1) releaseSessionSdp(sessionIndex, dialog->index);
  // Clears the pointers freed above along with the counters and flags, so the next user of the
  // slot inherits nothing.
  memset(static_cast<void*>(dialog), 0, sizeof *dialog);
  dialog->state = SIP_DLG_TERMINATED;
  return SIPSTK_OK;
}

// A terminated dialog accepts no event in either direction; the arguments are ignored and the
// caller gets a failure.
int SIPStack_Dialog_Terminated(SipSession*, SipDlg*, uint8_t, SipTransaction**, msg_t*) {
  QEL_TRACE(SIPSTK_TRACE_ERROR, "%s\n", "Dialog terminated");
  return SIPSTK_FAILURE;
}

int SIPStack_Dialog_Cnfrm(SipSession* session, SipDlg* dialog, uint8_t direction,
                          SipTransaction** trans, msg_t* message) {
  // The initializers follow the member order of `StateHandlers`: request sent, request received,
  // response received, response sent. The UAC handlers thus take the first and third places and
  // the UAS handlers the second and fourth.
  static const StateHandlers h{SIPStack_Dialog_Cnfrm_Req_UAC, SIPStack_Dialog_Confirmed_Req_UAS,
                               SIPStack_Dialog_Cnfrm_Rsp_UAC, SIPStack_Dialog_Confirmed_Rsp_UAS};
  return dispatch(h, session, dialog, direction, trans, message);
}

int SIPStack_Dialog_Early(SipSession* session, SipDlg* dialog, uint8_t direction,
                          SipTransaction** trans, msg_t* message) {
  static const StateHandlers h{SIPStack_Dialog_Early_Req_UAC, SIPStack_Dialog_Early_Req_UAS,
                               SIPStack_Dialog_Early_Rsp_UAC, SIPStack_Dialog_Early_Rsp_UAS};
  return dispatch(h, session, dialog, direction, trans, message);
}

int SIPStack_Dialog_Proceed(SipSession* session, SipDlg* dialog, uint8_t direction,
                            SipTransaction** trans, msg_t* message) {
  // This state uses two handler families: the Wait functions serve requests sent and their
  // responses, the Proceed functions serve requests received and the answers to them.
  static const StateHandlers h{SIPStack_Dialog_Wait_Req_UAC, SIPStack_Dialog_Proceed_Req_UAS,
                               SIPStack_Dialog_Wait_Rsp_UAC, SIPStack_Dialog_Proceed_Rsp_UAS};
  return dispatch(h, session, dialog, direction, trans, message);
}

// Every newly created or copied dialog starts here, so its first event is handled by these
// functions unless the state has been changed in between.
int SIPStack_Dialog_OOD(SipSession* session, SipDlg* dialog, uint8_t direction,
                        SipTransaction** trans, msg_t* message) {
  static const StateHandlers h{SIPStack_Dialog_OOD_Req_UAC, SIPStack_Dialog_OOD_Req_UAS,
                               SIPStack_Dialog_OOD_Rsp_UAC, SIPStack_Dialog_OOD_Rsp_UAS};
  return dispatch(h, session, dialog, direction, trans, message);
}

}  // extern "C"

// Entries that later parts of the core provide: the receive path, the two state machines,
// the request builders, the dialog handlers of the client and server sides, transaction and
// transport release, the offer/answer release and the re-sent requests. Until they exist,
// each traces at error level and fails safely: a request is refused, a message dropped.
// Each part that arrives deletes the entries it replaces.
#include "qel_trace.h"
#include "sipstk_builder.h"
#include "sipstk_callfsm.h"
#include "sipstk_recv.h"
#include "sipstk_reginfo_proc.h"
#include "sipstk_sdpoa.h"
#include "sipstk_stack.h"
#include "sipstk_trans.h"
#include "sipstk_transport.h"
#include "sipstk_uac.h"
#include "sipstk_uas.h"

namespace {

int missing(const char* name) {
  QEL_TRACE(SIPSTK_TRACE_ERROR, "SIP Core: %s is not built yet\n", name);
  return SIPSTK_FAILURE;
}

}  // namespace

#define SIPSTK_MISSING return missing(__func__)

extern "C" {

int SIPStack_Core_RecvCallback(void*, SipNwkPacket*) { SIPSTK_MISSING; }

int SIPStack_Trans_TimerCallback(SipTransTimerInfo*) { SIPSTK_MISSING; }
int SIPStack_Trans_100relTimerCallback(SipTransTimerInfo*) { SIPSTK_MISSING; }
int SIPStack_Outgoing_Req(SipSession*, uint32_t, const char*, SipAppMsg*, SipTransaction**, SipDlg**) { SIPSTK_MISSING; }
int SIPStack_Transport_BuildRequest(SipSession*, SipTransaction*, SipDlg*, char**, uint32_t*) { SIPSTK_MISSING; }
int SIPStack_Transport_ReleaseTrans(SipStackContext*, SipTransportPart*) { SIPSTK_MISSING; }
int SIPStack_reRequest(SipSession*, SipDlg*, const char*, int32_t) { SIPSTK_MISSING; }
int SIPStack_Session_ReIssue(SipSessionTimerInfo*, const char*, int32_t) { SIPSTK_MISSING; }

#define CALL_FSM(name) \
  int name(SipStackContext*, SipSession*, SipDlg*, void*, uint8_t, SipTransaction**) { SIPSTK_MISSING; }
CALL_FSM(SIPStack_CallFsm_Idle)
CALL_FSM(SIPStack_CallFsm_Calling)
CALL_FSM(SIPStack_CallFsm_Trying)
CALL_FSM(SIPStack_CallFsm_Connected)
CALL_FSM(SIPStack_CallFsm_Terminating)
CALL_FSM(SIPStack_CallFsm_Terminated)

#define BUILDER(name) \
  int name(SipSession*, SipAppMsg*, SipDlg*, SipTransaction**) { SIPSTK_MISSING; }
BUILDER(SIPStack_SIPMethod_Invite)
BUILDER(SIPStack_SIPMethod_Options)
BUILDER(SIPStack_SIPMethod_Register)
BUILDER(SIPStack_SIPMethod_Info)
BUILDER(SIPStack_SIPMethod_Message)
BUILDER(SIPStack_SIPMethod_Publish)
BUILDER(SIPStack_SIPMethod_Subscribe)
BUILDER(SIPStack_SIPMethod_Conf)
BUILDER(SIPStack_SIPMethod_Bye)
BUILDER(SIPStack_SIPMethod_Cancel)
BUILDER(SIPStack_SIPMethod_Ack)
BUILDER(SIPStack_SIPMethod_Response)
BUILDER(SIPStack_SIPMethod_Refer)
BUILDER(SIPStack_SIPMethod_Update)
BUILDER(SIPStack_SIPMethod_Prack)

#define DLG_UAC_REQ(name) \
  int name(SipSession*, SipDlg*, uint32_t) { SIPSTK_MISSING; }
DLG_UAC_REQ(SIPStack_Dialog_OOD_Req_UAC)
DLG_UAC_REQ(SIPStack_Dialog_Wait_Req_UAC)
DLG_UAC_REQ(SIPStack_Dialog_Early_Req_UAC)
DLG_UAC_REQ(SIPStack_Dialog_Cnfrm_Req_UAC)

#define DLG_MSG(name) \
  int name(SipSession*, SipDlg*, SipTransaction*, msg_t*) { SIPSTK_MISSING; }
DLG_MSG(SIPStack_Dialog_OOD_Rsp_UAC)
DLG_MSG(SIPStack_Dialog_Wait_Rsp_UAC)
DLG_MSG(SIPStack_Dialog_Early_Rsp_UAC)
DLG_MSG(SIPStack_Dialog_Cnfrm_Rsp_UAC)

// Services the server side calls whose parts are being built beside it. Weak, so that the
// real entry wins wherever it is linked.
#define SIPSTK_WEAK __attribute__((weak))
SIPSTK_WEAK int SIPStack_Transport_SendResponse(SipSession*, SipTransaction*, SipDlg*) { SIPSTK_MISSING; }
SIPSTK_WEAK int SIPStack_GetListenerByTransport(SipNwkFd* const*, const char*, SipNwkEndpoint*) { SIPSTK_MISSING; }
SIPSTK_WEAK int SIPStack_ReasonPhrase(int16_t, char*) { SIPSTK_MISSING; }
SIPSTK_WEAK int SIPStack_Builder_AddDateField(SipSession*) { SIPSTK_MISSING; }
SIPSTK_WEAK int SIPStack_Builder_PAsserted_Identity(SipDlg*, SipSession*) { SIPSTK_MISSING; }
SIPSTK_WEAK int SIPStack_Dialog_SetContact(SipSession*, SipDlg*) { SIPSTK_MISSING; }
SIPSTK_WEAK int SIPStack_Dialog_CompTarget(SipSession*, SipDlg*) { SIPSTK_MISSING; }
SIPSTK_WEAK int SIPStack_RegInfo_Process(RegInfo*, SipSession*) { SIPSTK_MISSING; }

}  // extern "C"

// Entries that later parts of the core provide: the receive path, the two state machines,
// the request builders, the dialog handlers of the client and server sides, transaction and
// transport release, the offer/answer release and the re-sent requests. Until they exist,
// each traces at error level and fails safely: a request is refused, a message dropped.
// Each part that arrives deletes the entries it replaces.
#include "qel_trace.h"
#include "sipstk_builder.h"
#include "sipstk_callfsm.h"
#include "sipstk_recv.h"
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

int SIPStack_UAS_SendResponse(SipSession*, SipDlg*, SipTransaction*) { SIPSTK_MISSING; }
int releaseSessionSdp(int16_t, uint8_t) { SIPSTK_MISSING; }
int QEL_Sdp_GetNewSdp(uint16_t, const char*, int16_t, uint8_t, char*, uint16_t*) { SIPSTK_MISSING; }
int Sdp_MakeMultipartBody(const SdpBodyPart*, uint16_t, char*, char*) { SIPSTK_MISSING; }
int answerReceived(uint16_t, const char*, int16_t, uint8_t, const char*, uint16_t*, uint16_t, uint32_t) { SIPSTK_MISSING; }
int offerReceived(uint16_t, const char*, int16_t, uint8_t, const char*, uint16_t*, uint16_t, uint32_t, uint32_t*) { SIPSTK_MISSING; }
int media_begin(int16_t, uint8_t, const char*, uint16_t) { SIPSTK_MISSING; }
int media_end(int16_t, uint8_t, const char*) { SIPSTK_MISSING; }
int SIPStack_UAS_ProcessRequest(SipSession*, msg_t*, SipTransaction**, SipDlg**) { SIPSTK_MISSING; }
int SIPStack_UAS_MatchTransaction(SipStackContext*, SipSession*, msg_t*, SipTransaction**) { SIPSTK_MISSING; }

#define DLG_MSG(name) \
  int name(SipSession*, SipDlg*, SipTransaction*, msg_t*) { SIPSTK_MISSING; }
DLG_MSG(SIPStack_Dialog_OOD_Req_UAS)
DLG_MSG(SIPStack_Dialog_Proceed_Req_UAS)
DLG_MSG(SIPStack_Dialog_Early_Req_UAS)
DLG_MSG(SIPStack_Dialog_Confirmed_Req_UAS)

#define DLG_RSP_SENT(name) \
  int name(SipSession*, SipDlg*, SipTransaction*) { SIPSTK_MISSING; }
DLG_RSP_SENT(SIPStack_Dialog_OOD_Rsp_UAS)
DLG_RSP_SENT(SIPStack_Dialog_Proceed_Rsp_UAS)
DLG_RSP_SENT(SIPStack_Dialog_Early_Rsp_UAS)
DLG_RSP_SENT(SIPStack_Dialog_Confirmed_Rsp_UAS)

}  // extern "C"

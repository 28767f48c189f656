// The call state machine, response outcomes and authentication retry, re-sent requests,
// redirects, NOTIFY and REFER.
#pragma once
#include <stdint.h>

#include "sipstk_session.h"
#include "sipstk_stack.h"
#include "sipstk_types.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  SIP_REFER_TIMER_MS = 64000,
  SIP_RING_TIMEOUT_MS = 180000,  // an incoming call unanswered this long is given up
};

// Call state handlers, in SipCallState order.
// The one place a session's call state changes; each change is traced.
void SIPStack_Call_SetState(SipSession* session, uint32_t state);
// Runs the handler of the session's call state.
int SIPStack_CallFsm_Run(SipStackContext* stack, SipSession* session, SipDlg* dialog, void* item,
                         uint8_t source, SipTransaction** trans);
// A response the transaction state machine handed over: a failure of the own INVITE is
// acknowledged (and after a 422 worth following the INVITE goes again), then the call state's
// handler runs.
int SIPStack_CallFsm_Response(SipStackContext* stack, SipSession* session, SipDlg* dialog, msg_t* msg,
                              SipTransaction** trans);
// The 2xx of an INVITE server transaction was never acknowledged: the call ends with a BYE
// and the transaction is freed.
int SIPStack_CallFsm_NoAck(SipStackContext* stack, SipSession* session, SipTransaction* invite);
int SIPStack_CallFsm_Idle(SipStackContext*, SipSession*, SipDlg*, void*, uint8_t, SipTransaction**);
int SIPStack_CallFsm_Calling(SipStackContext*, SipSession*, SipDlg*, void*, uint8_t, SipTransaction**);
int SIPStack_CallFsm_Trying(SipStackContext*, SipSession*, SipDlg*, void*, uint8_t, SipTransaction**);
int SIPStack_CallFsm_Connected(SipStackContext*, SipSession*, SipDlg*, void*, uint8_t, SipTransaction**);
int SIPStack_CallFsm_Terminating(SipStackContext*, SipSession*, SipDlg*, void*, uint8_t, SipTransaction**);
int SIPStack_CallFsm_Terminated(SipStackContext*, SipSession*, SipDlg*, void*, uint8_t, SipTransaction**);
int SIPStack_CallFsm_IdleRequest(SipStackContext* stack, SipSession* session, SipDlg* dialog,
                                 SipTransaction* trans, msg_t* msg);
int SIPStack_AutoAnswer_AddBody(SipSession* session, const SipAutoAnswer* answer);
// The ring timer of an incoming call ran out (its CANCEL lost, its caller gone): the INVITE
// is answered 480 and the application learns of the call's end as of the caller's cancel.
int SIPStack_CallFsm_RingTimeout(SipStackContext* stack, SipSession* session, SipDlg* dialog);

// Response outcomes and authentication.
int SIPStack_CallFsm_ReportRsp(SipSession* session, SipTransaction* trans, msg_t* msg,
                               SipDlg* dialog);
int SIPStack_CallFsm_FinalRsp(SipSession* session, SipTransaction* trans, msg_t* msg,
                              SipDlg* dialog);
int SIPStack_Copy_info_to_UA(SipSession* session);
int SIPStack_Auth_ShouldRetry(SipSession* session, msg_t* msg, int32_t status);
int SIPStack_Auth_StoreChallenge(SipSession* session, msg_t* msg, int32_t status);
int SIPStack_Auth_Resend(SipSession* session, msg_t* msg, SipDlg* dialog, int32_t status);
int SIPStack_Auth_BuildHeader(SipStackContext* stack, SipDlg* dialog, const char* realm,
                              const char* qop, const char* nonce, const char* opaque,
                              const char* algorithm, const char* method, char** out);
int SIPStack_Auth_GetUserName(char* out, uint32_t size);
int SIPStack_Aka_Response(void);
int SIPStack_Session_ReIssue(SipSessionTimerInfo* info, const char* method, int32_t methodBit);

// Re-sent requests, redirects, NOTIFY and REFER.
int SIPStack_reRequest(SipSession* session, SipDlg* dialog, const char* method, int32_t methodBit);
int SIPStack_CallFsm_Redirect(SipStackContext* stack, SipSession* session, SipDlg* dialog,
                              msg_t* msg, SipTransaction* trans, int32_t status);
int SIPStack_Redirect_ReqType(const SipTransaction* trans);
int SIPStack_CallFsm_FirstNotify(SipSession* session, SipTransaction* trans, SipDlg* dialog,
                                 msg_t* msg);
int SIPStack_CallFsm_Notify(SipSession* session, SipTransaction* trans, SipDlg* dialog,
                            msg_t* msg);
int SIPStack_Refer_PlaceCall(SipSession* session);
int SIPStack_Refer_NotifyProgress(SipSession* session, SipDlg* dialog, msg_t* msg);

#ifdef __cplusplus
}
#endif

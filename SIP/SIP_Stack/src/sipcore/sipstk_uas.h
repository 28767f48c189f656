// The server side: received requests and the responses to them.
#pragma once
#include <stdint.h>

#include "sipstk_types.h"

#ifdef __cplusplus
extern "C" {
#endif

int SIPStack_UAS_ProcessRequest(SipSession* session, msg_t* request, SipTransaction** trans,
                                SipDlg** dialog);
int SIPStack_UAS_GetMethodBit(const char* method, uint32_t* out);
int SIPStack_UAS_AddContact(SipSession* session, msg_t* request, SipDlg* dialog);
// The server transaction a request belongs to: SIPSTK_OK found, SIPSTK_FAILURE none,
// SIPSTK_UAS_DROP the request is dropped (an ACK of no INVITE, a client transaction's branch).
int SIPStack_UAS_MatchTransaction(SipStackContext* stack, SipSession* session, msg_t* request,
                                  SipTransaction** out);
// The INVITE server transaction that a CANCEL's own transaction cancels (same branch and
// sent-by); 0 found, 1 none.
int SIPStack_UAS_FindCancelled(SipSession* session, const SipTransaction* cancel,
                               SipTransaction** invite);
int SIPStack_Dialog_OOD_Req_UAS(SipSession*, SipDlg*, SipTransaction*, msg_t*);
int SIPStack_Dialog_Proceed_Req_UAS(SipSession*, SipDlg*, SipTransaction*, msg_t*);
int SIPStack_Dialog_Early_Req_UAS(SipSession*, SipDlg*, SipTransaction*, msg_t*);
int SIPStack_Dialog_Confirmed_Req_UAS(SipSession*, SipDlg*, SipTransaction*, msg_t*);

int SIPStack_UAS_SendResponse(SipSession* session, SipDlg* dialog, SipTransaction* trans);
int SIPStack_UAS_BuildResponse(SipSession* session, SipDlg* dialog, SipTransaction* trans,
                               const char* reasonPhrase);
int SIPStack_Dialog_OOD_Rsp_UAS(SipSession*, SipDlg*, SipTransaction*);
int SIPStack_Dialog_Proceed_Rsp_UAS(SipSession*, SipDlg*, SipTransaction*);
int SIPStack_Dialog_Early_Rsp_UAS(SipSession*, SipDlg*, SipTransaction*);
int SIPStack_Dialog_Confirmed_Rsp_UAS(SipSession*, SipDlg*, SipTransaction*);

#ifdef __cplusplus
}
#endif

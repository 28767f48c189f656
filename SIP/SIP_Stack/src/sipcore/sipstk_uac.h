// The client side: outgoing requests and received responses.
#pragma once
#include <stdint.h>

#include "sipstk_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// The session's own client INVITE transaction (the latest), or null.
SipTransaction* SIPStack_Session_FindInvite(SipSession* session);
int SIPStack_Outgoing_Req(SipSession* session, uint32_t methodBit, const char* method,
                          SipAppMsg* request, SipTransaction** trans, SipDlg** dialog);
// SIPStack_Outgoing_Req building the request as in a dialog of state `dialogState` (a
// SipDlgState), whatever the dialog's own state; SIP_DLG_AS_IS builds for the dialog's own.
enum { SIP_DLG_AS_IS = 255 };
int SIPStack_Outgoing_Req_InState(SipSession* session, uint32_t methodBit, const char* method,
                                  SipAppMsg* request, SipTransaction** trans, SipDlg** dialog,
                                  uint8_t dialogState);
int SIPStack_Outgoing_Req_NewDlg(SipSession* session, uint32_t methodBit, SipAppMsg* request,
                                 SipDlg** dialog);
int SIPStack_Outgoing_Req_NewTrans(SipSession* session, SipDlg* dialog, uint32_t methodBit,
                                   const char* method, SipTransaction** trans);
int SIPStack_Outgoing_Req_UpdateHdrs(SipSession* session, SipDlg* dialog, uint32_t methodBit,
                                     const char* method);
int SIPStack_Dialog_OOD_Req_UAC(SipSession* session, SipDlg* dialog, uint32_t methodBit);
int SIPStack_Dialog_Wait_Req_UAC(SipSession* session, SipDlg* dialog, uint32_t methodBit);
int SIPStack_Dialog_Early_Req_UAC(SipSession* session, SipDlg* dialog, uint32_t methodBit);
int SIPStack_Dialog_Cnfrm_Req_UAC(SipSession* session, SipDlg* dialog, uint32_t methodBit);
int SIPStack_Dialog_SetContact(SipSession* session, SipDlg* dialog);
int SIPStack_Dialog_CompTarget(SipSession* session, SipDlg* dialog);

int UAC_GetTrans(SipStackContext* stack, SipSession* session, msg_t* msg, SipTransaction** out);
int SIPStack_Incoming_Rsp(SipSession* session, SipTransaction* trans, msg_t* msg, SipDlg** dialog);
int SIPStack_Dialog_OOD_Rsp_UAC(SipSession*, SipDlg*, SipTransaction*, msg_t*);
int SIPStack_Dialog_Wait_Rsp_UAC(SipSession*, SipDlg*, SipTransaction*, msg_t*);
int SIPStack_Dialog_Early_Rsp_UAC(SipSession*, SipDlg*, SipTransaction*, msg_t*);
int SIPStack_Dialog_Cnfrm_Rsp_UAC(SipSession*, SipDlg*, SipTransaction*, msg_t*);
int SIPStack_Dialog_SetRouteSet(SipSession* session, msg_t* msg, SipDlg* dialog);
int SIPStack_SessionTimer_Rsp_UAC(SipSession* session, SipDlg* dialog, SipTransaction* trans,
                                  msg_t* msg);

#ifdef __cplusplus
}
#endif

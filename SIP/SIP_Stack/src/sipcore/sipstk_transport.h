// Transport: requests and responses onto the wire and received messages into the
// transaction code.
#pragma once
#include <stdint.h>

#include "sipstk_dialog.h"
#include "sipstk_nwk.h"
#include "sipstk_types.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { SIP_UDP_MAX_TEXT = 2000 };

int SIPStack_Transport_SendRequest(SipSession* session, SipTransaction* trans, SipDlg* dialog);
int SIPStack_Transport_BuildRequest(SipSession* session, SipTransaction* trans, SipDlg* dialog,
                                    char** text, uint32_t* length);
int SIPStack_Transport_RecvResponse(SipSession* session, msg_t* msg);
int SIPStack_Transport_RecvRequest(SipSession* session, msg_t* msg, SipNwkPacket* packet);
int SIPStack_Transport_SendResponse(SipSession* session, SipTransaction* trans, SipDlg* dialog);
// Releases the transport part of a transaction or a dialog.
int SIPStack_Transport_ReleaseTrans(SipStackContext* stack, SipTransportPart* part);

#ifdef __cplusplus
}
#endif

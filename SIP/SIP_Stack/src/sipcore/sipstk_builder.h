// Request builders, one per request type, and the helpers the response side shares.
#pragma once
#include <stdint.h>

#include "sipstk_types.h"

#ifdef __cplusplus
extern "C" {
#endif

int SIPStack_SIPMethod_Invite(SipSession*, SipAppMsg*, SipDlg*, SipTransaction**);
int SIPStack_SIPMethod_Options(SipSession*, SipAppMsg*, SipDlg*, SipTransaction**);
int SIPStack_SIPMethod_Register(SipSession*, SipAppMsg*, SipDlg*, SipTransaction**);
int SIPStack_SIPMethod_Info(SipSession*, SipAppMsg*, SipDlg*, SipTransaction**);
int SIPStack_SIPMethod_Message(SipSession*, SipAppMsg*, SipDlg*, SipTransaction**);
int SIPStack_SIPMethod_Publish(SipSession*, SipAppMsg*, SipDlg*, SipTransaction**);
int SIPStack_SIPMethod_Subscribe(SipSession*, SipAppMsg*, SipDlg*, SipTransaction**);
int SIPStack_SIPMethod_Conf(SipSession*, SipAppMsg*, SipDlg*, SipTransaction**);
int SIPStack_SIPMethod_Bye(SipSession*, SipAppMsg*, SipDlg*, SipTransaction**);
// A BYE for a dialog the peer confirmed while this side did not (its INVITE was answered
// before the CANCEL reached the peer): built as in a confirmed dialog, whose state it keeps.
int SIPStack_SIPMethod_ByeUnconfirmed(SipSession*, SipAppMsg*, SipDlg*, SipTransaction**);
int SIPStack_SIPMethod_Cancel(SipSession*, SipAppMsg*, SipDlg*, SipTransaction**);
int SIPStack_SIPMethod_Ack(SipSession*, SipAppMsg*, SipDlg*, SipTransaction**);
int SIPStack_SIPMethod_Response(SipSession*, SipAppMsg*, SipDlg*, SipTransaction**);
int SIPStack_SIPMethod_Refer(SipSession*, SipAppMsg*, SipDlg*, SipTransaction**);
int SIPStack_SIPMethod_Update(SipSession*, SipAppMsg*, SipDlg*, SipTransaction**);
int SIPStack_SIPMethod_Prack(SipSession*, SipAppMsg*, SipDlg*, SipTransaction**);

// The Date line of the response template (the MESSAGE builder writes its own template's).
int SIPStack_Builder_AddDateField(SipSession* session);
int SIPStack_Builder_AddDateTo(SipHeaderSet* set);
int SIPStack_Builder_PAsserted_Identity(SipDlg* dialog, SipSession* session);
// The reason phrase of a status code into out (at least 40 bytes); 0, 1 "Unknown".
int SIPStack_ReasonPhrase(int16_t code, char* out);

#ifdef __cplusplus
}
#endif

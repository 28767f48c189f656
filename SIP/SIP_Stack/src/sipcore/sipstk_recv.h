// The entry of received messages and transaction timer expiries into the core.
#pragma once
#include <stdint.h>

#include "sipstk_nwk.h"
#include "sipstk_trans.h"
#include "sipstk_types.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { SIP_SIGCOMP_PREFIX_MASK = 0xF8 };

int SIPStack_Core_RecvCallback(void* stack, SipNwkPacket* packet);
int SIPStack_Core_DecodeMessage(SipStackContext* stack, SipNwkPacket* packet, msg_t** msg,
                                SipSession** session);
int SIPStack_Core_FindSession(SipStackContext* stack, msg_t* msg, SipSession** session);
int SIPStack_Trans_TimerCallback(SipTransTimerInfo* info);
int SIPStack_Trans_100relTimerCallback(SipTransTimerInfo* info);
int SIPStack_TimerInfoFree(SipTransTimerInfo* info);
int SIPStack_GetListenerByTransport(SipNwkFd* const* listeners, const char* transport,
                                    SipNwkEndpoint* out);

#ifdef __cplusplus
}
#endif

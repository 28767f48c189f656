// Checking a registration-state document and arming the contact timers it asks for.
#pragma once
#include "sipstk_reginfo.h"
#include "sipstk_types.h"

#ifdef __cplusplus
extern "C" {
#endif

int SIPStack_RegInfo_Validate(RegInfo* info);
int SIPStack_RegInfo_Process(RegInfo* info, SipSession* session);
// Stops every contact timer the document armed; called before it is replaced or freed. 0.
int SIPStack_RegInfo_StopTimers(RegInfo* info, SipSession* session);

#ifdef __cplusplus
}
#endif

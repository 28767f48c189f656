// The task manager: the scheduler thread on which all SIP work runs, the start and stop of
// the stack, and the application's reading of the message box.
#pragma once
#include <stdint.h>

#include <windows.h>

#include "ims_export.h"
#include "sipstk_msgq.h"
#include "sipstk_stack.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { SIP_MM_STARTED = 0x1 };

// Makes the message box and the scheduler's events and starts the scheduler thread: 0; 1 when
// a stack runs already (in this process, or on this device) and nothing was started.
IMS_EXPORT int SIPStack_MM_Init(void);
IMS_EXPORT int SIPStack_MM_Release(void);
int SIPStack_MM_Start(int which, const SipStackConfig* config);
int SIPStack_MM_Stop(int which);
// 0 a message was copied; 1 the box was empty after the wait, or the stack is stopping.
int SIPStack_MM_PopEvt(SipMmMsg* out, void* unused);
SipStackContext* SIPStack_MM_GetStack(void);
DWORD WINAPI SIPStack_MM_Scheduler(LPVOID arg);
int RVB_MM_Init_SIPStack(void);
int RVB_MM_DeInit_SIPStack(void);
// Waits until the scheduler thread of the last SIPStack_MM_Init has ended and joins it; 0.
int SIPStack_MM_Join(void);

#ifdef __cplusplus
}
#endif

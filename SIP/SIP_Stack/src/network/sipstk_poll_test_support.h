// For tests that need something to happen at one exact point of the polling thread's pass.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Called on the polling thread in each pass after it has looked at its run flag and copied the
// socket set, right before its select; `timeoutMs` is the select's time-out, -1 for none.
typedef void (*SipNwkPollWindowHook)(long timeoutMs);
// Sets (null: clears) the hook. Unset, the pass calls nothing.
void SIPStack_Nwk_SetPollWindowHook(SipNwkPollWindowHook hook);

#ifdef __cplusplus
}
#endif

// The media engine behind the SIP core's media port, and the settings the application gives
// the engine: its voice-activity mode and what a packet time-out of a call does.
#pragma once
#include "sipstk_media_port.h"

#ifdef __cplusplus
extern "C" {
#endif

// The engine's table for SIPStack_SetMediaPort: the voice-engine adapter for PCMU and PCMA,
// the media manager for every other payload type.
const SipMediaPort* Media_GetPort(void);

// Voice activity detection of new sessions: 0 off, 1 on, 2 (the default) as the negotiated
// comfort noise says.
void Media_SetVadMode(int mode);
int Media_GetVadMode(void);

// Called (on the engine's thread) when a call's audio stops arriving; nullptr: nothing.
typedef void (*MediaPacketTimeoutHandler)(void);
void Media_SetPacketTimeoutHandler(MediaPacketTimeoutHandler handler);
// Runs the handler that is set.
void Media_PacketTimeout(void);

#ifdef __cplusplus
}
#endif

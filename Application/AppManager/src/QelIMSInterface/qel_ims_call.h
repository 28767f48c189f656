// The IMS application interface's call settings (the profile hands the voice-activity mode to
// the media engine), and the hang-up that a packet time-out of the voice engine asks for (it
// goes through the application manager's request ring, ims_identity.cpp).
#pragma once
#include <stdint.h>

#include "ims_export.h"

#ifdef __cplusplus
extern "C" {
#endif

// Voice activity: 0 off, 1 on, 2 follow the comfort-noise flag of the negotiated SDP.
extern int VadMode;
// DTMF: 0 out-of-band (RFC 2833 telephone-event), 1 in-band.
extern int DtmfMode;

// Asks the VoIP application to end the call in hand. 1 the request was queued and posted;
// 0 otherwise (no log-in, the manager stopped, the ring full).
IMS_EXPORT int IMSVoIPDisconnect(void);
// Hang-ups asked for since the library was loaded.
uint32_t IMSVoIPDisconnect_Count(void);

#ifdef __cplusplus
}
#endif

// The IMS application interface's call settings that the media engine reads, and the hang-up
// that the voice engine's packet time-out asks for. Least form until the application layer
// is built: the settings keep their start values and the hang-up is traced and counted.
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

// Asks the application layer to end the call with BYE. 1 the request was handed over
// (0 while no application manager takes it).
IMS_EXPORT int IMSVoIPDisconnect(void);
// Hang-ups asked for since the library was loaded.
uint32_t IMSVoIPDisconnect_Count(void);

#ifdef __cplusplus
}
#endif

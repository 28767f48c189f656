// The radio interface layer: a handle on the cellular modem whose requests are answered later,
// on the layer's own thread, through the result callback. Request results are identifiers from
// 1; a failed call returns a negative HRESULT. The modem is simulated: it answers from the
// script that `cehost-shell ril script FILE` sets for the device.
#pragma once
#include "windef_ce.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef HANDLE HRIL;

#define RIL_RESULT_OK 1
#define RIL_RESULT_ERROR 3
#define RIL_DEVSPECIFIC_BLOCK 12  // {size 12, command, parameter}, little-endian words

typedef void (*RILRESULTCALLBACK)(DWORD code, HRESULT request, const void* data, DWORD size, DWORD param);
typedef void (*RILNOTIFYCALLBACK)(DWORD code, const void* data, DWORD size, DWORD param);

// Opens the layer on `port` (1); `result` receives the answers with `param`.
HRESULT RIL_Initialize(DWORD port, RILRESULTCALLBACK result, RILNOTIFYCALLBACK notify, DWORD notifyClasses,
                       DWORD param, HRIL* handle);
// Returns once no callback of the handle runs and none will follow (from inside its own
// callback: once that callback has returned, none follows).
HRESULT RIL_Deinitialize(HRIL handle);
// The device-specific request; `block` is RIL_DEVSPECIFIC_BLOCK bytes whose first word is 12.
HRESULT RIL_DevSpecific(HRIL handle, const BYTE* block, DWORD size);
HRESULT RIL_GetSystemInfo(HRIL handle);
HRESULT RIL_GetSubscriberIdentity(HRIL handle);
HRESULT RIL_GetCellBroadcastConfig(HRIL handle);

// The modem power library: powers the modem (the phone Status loses its radio-off bit 0x10)
// and sets the named event "Evt_PhonePowerUp". TRUE.
BOOL PhonePowerOnByGPIO(DWORD reserved);

#ifdef __cplusplus
}
#endif

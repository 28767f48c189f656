// The exported dialer interface of the IMS library (the calls built so far).
#pragma once
#include <windows.h>

#include "ims_export.h"

#ifdef __cplusplus
extern "C" {
#endif

// Plays a tone file in a loop: 1 playing, 0 no path or the file cannot be played.
IMS_EXPORT int QelIms_PlayPcm(const WCHAR* path);
// Stops the tone that plays, if any: 1.
IMS_EXPORT int QelIms_StopPcm(void);

#ifdef __cplusplus
}
#endif

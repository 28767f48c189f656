// The library's build version text, as the dialer shows it.
#pragma once
#include <stddef.h>

#include "ims_export.h"

#ifdef __cplusplus
extern "C" {
#endif

// Writes the build version (at most size - 1 characters and a zero): 1, or 0 for a null
// buffer or size 0.
IMS_EXPORT int QEL_IMS_GetBuildVersion(char* buffer, int size);
// The version text for a build date ("Oct 15 2007") and time ("09:36:40"), into `out` of
// `size` bytes, cut like QEL_IMS_GetBuildVersion: 1, or 0 for a null buffer, size 0 or a
// date or time that cannot be read.
int QelIms_FormatBuildVersion(const char* date, const char* time, char* out, size_t size);

#ifdef __cplusplus
}
#endif

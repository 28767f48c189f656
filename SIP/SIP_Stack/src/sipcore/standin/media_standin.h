// Recording stand-ins for the media engine's groups that have not landed yet: each call is
// counted and traced, and succeeds without doing anything.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// How often the named stand-in function ran since the last reset; -1 for an unknown name.
int MediaStandin_Calls(const char* name);
void MediaStandin_Reset(void);
// Internal: counts one call of `name`.
void MediaStandin_Record(const char* name);

#ifdef __cplusplus
}
#endif

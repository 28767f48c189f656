// Recording stand-ins for the media engine's groups that have not landed yet: each call is
// counted and traced, and the calls that carry arguments are kept as lines for tests.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { MEDIA_STANDIN_LINES = 64, MEDIA_STANDIN_LINE_SIZE = 160 };

// How often the named stand-in function ran since the last reset; -1 for an unknown name.
int MediaStandin_Calls(const char* name);
// Forgets the counts and the recorded lines.
void MediaStandin_Reset(void);
// Number of lines recorded since the last reset (the newest MEDIA_STANDIN_LINES are kept).
int MediaStandin_LineCount(void);
// Copies recorded line `index` (0 = oldest kept) as "name arguments"; 0, or 1 when absent.
int MediaStandin_Line(int index, char* out, int size);
// Internal: counts one call of `name`.
void MediaStandin_Record(const char* name);
// Internal: counts one call of `name` and records it with its formatted arguments.
void MediaStandin_Recordf(const char* name, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

#ifdef __cplusplus
}
#endif

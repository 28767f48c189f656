// The dialer's debug log "\voip_debugmsg.txt": UTF-16 text without byte-order mark or
// terminator. Each call formats one line (callers end it with "\r\n") into at most
// kDebugLogLineChars characters and writes it whole under one lock, so lines of several
// threads never mix. The file is capped: when a line would pass the cap, the oldest half
// goes.
#pragma once
#include <stddef.h>

#include "windows.h"

constexpr size_t kDebugLogLineChars = 512;
constexpr size_t kDebugLogDefaultCap = 1u << 20;

// Creates the log anew (the dialer does this once at start). false when it cannot be made;
// lines are then dropped.
bool DebugLogCreate();
// Closes the log; later lines are dropped.
void DebugLogClose();
// Formats with the platform's wide printf rules. A longer line is cut to the line size,
// keeping its "\r\n" end.
void DebugLog(LPCWSTR format, ...);
// Formats one line for the platform's debug output (at most kDebugLogLineChars characters).
void DebugOutput(LPCWSTR format, ...);
// The cap in bytes (at least 4096); the default is kDebugLogDefaultCap.
void DebugLogSetCap(size_t bytes);

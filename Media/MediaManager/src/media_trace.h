// Trace helper of the own media path: each source names itself in the trace log.
#pragma once
#include "qel_trace.h"

#define MEDIA_TRACE(file, level, ...) qel_trace((level), (file), __LINE__, __VA_ARGS__)

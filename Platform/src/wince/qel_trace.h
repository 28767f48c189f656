// The library's trace log: one line per call appended to "qel_trace.txt" in the device's
// root folder, "[tick]:[file:line] -> message". Every thread traces; lines never interleave.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "ims_export.h"

#ifdef __cplusplus
extern "C" {
#endif

// Trace levels that the call sites pass. A line is written when its level is at most the
// device's trace level (device setting "trace.level"); by default every level is written.
enum {
  QEL_TRACE_LEVEL_PLATFORM = 0,  // a platform wrapper failed
  QEL_TRACE_LEVEL_ERROR = 1,
  QEL_TRACE_LEVEL_INFO = 2,
  QEL_TRACE_LEVEL_NOTE = 4,
  QEL_TRACE_LEVEL_DETAIL = 12,  // entries and exits, signalling-compression detail
  QEL_TRACE_LEVEL_ALL = QEL_TRACE_LEVEL_DETAIL,
};

IMS_EXPORT void qel_trace(uint32_t level, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void qel_trace_printf(uint32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Source file and line for the next qel_trace_printf call of a call site.
extern const char* qel_trace_file;
extern int qel_trace_line;

// The highest level this process writes, once its first line has read the device's trace
// level; every level before that (UINT32_MAX). Written by the trace under its lock, read by
// qel_trace_on without one.
extern uint32_t qel_trace_threshold;

// Whether a line of `level` may be written: one comparison, so that a call site of the library
// can leave out a line that its level leaves out before anything is formatted or built for it.
// (Until the process's first line, every level may be: qel_trace then decides.)
static inline int qel_trace_on(uint32_t level) {
  return level <= __atomic_load_n(&qel_trace_threshold, __ATOMIC_RELAXED);
}

// Registers a secret (an account password) that the trace log must never hold: every
// occurrence in a traced line is written as "****". An empty or null text clears it. A process
// that registered one is not dumpable from then on (no core file holds the password).
void qel_trace_set_secret(const char* secret);

// Largest size of the trace file in bytes (default 4 MiB; at least 1 KiB).
void qel_trace_set_cap(size_t bytes);
// A pass of an event loop on the calling thread (passes nest): the lines traced while one is
// open wait in the process's buffer, in order, and go out in one write when it ends, when a
// line is traced outside any pass, when the buffer is full, at qel_trace_flush, at the
// process's exit and at a crash (a fatal signal).
void qel_trace_pass_begin(void);
void qel_trace_pass_end(void);
// Writes the lines that wait in the buffer: for a reader of the trace file in this process.
IMS_EXPORT void qel_trace_flush(void);

#ifdef __cplusplus
}
#endif

// Traces with the calling source file and line.
#define QEL_TRACE(level, ...) qel_trace((level), __FILE__, __LINE__, __VA_ARGS__)

#ifdef __cplusplus
// One pass of an event loop, for its scope.
class QelTracePass {
 public:
  QelTracePass() { qel_trace_pass_begin(); }
  ~QelTracePass() { qel_trace_pass_end(); }
  QelTracePass(const QelTracePass&) = delete;
  QelTracePass& operator=(const QelTracePass&) = delete;
};
#endif

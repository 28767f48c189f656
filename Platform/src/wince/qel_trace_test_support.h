// For tests that trace many times in one process: puts the trace log back as a new process
// finds it, so that a test does not write through a file an earlier test opened (and perhaps
// removed), nor under a level, secret or cap an earlier test left.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Closes the kept trace file, forgets the device's trace level, the secret and the cap; the
// next line opens the file and reads the level again.
void qel_trace_reset_for_tests(void);

#ifdef __cplusplus
}
#endif

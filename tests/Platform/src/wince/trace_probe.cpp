// A second process for the trace tests: writes one line at each level given as an argument;
// or, with "pass HOW", traces a line inside a pass of its own and ends with the pass still
// open, HOW: return (from main), exit, abort, fault (a write to an unmapped address).
#include <stdlib.h>
#include <string.h>

#include "qel_trace.h"

// The fault is meant: no sanitizer reports it, the process dies of it as it would without one.
extern "C" const char* __asan_default_options() { return "handle_segv=0"; }
extern "C" const char* __tsan_default_options() { return "handle_segv=0"; }

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "pass") == 0) {
    const char* how = argv[2];
    qel_trace_pass_begin();
    qel_trace(1, "trace_probe", 1, "held until %s\n", how);
    if (strcmp(how, "exit") == 0) exit(0);
    if (strcmp(how, "abort") == 0) abort();
    if (strcmp(how, "fault") == 0) *reinterpret_cast<volatile int*>(strtoul("16", nullptr, 10)) = 1;
    return strcmp(how, "return") == 0 ? 0 : 2;
  }
  for (int i = 1; i < argc; ++i) {
    const unsigned level = static_cast<unsigned>(strtoul(argv[i], nullptr, 10));
    qel_trace(level, "trace_probe", i, "probe level %u\n", level);
  }
  return 0;
}

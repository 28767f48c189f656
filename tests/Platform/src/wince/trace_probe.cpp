// A second process for the trace tests: writes one line at each level given as an argument.
#include <stdlib.h>

#include "qel_trace.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const unsigned level = static_cast<unsigned>(strtoul(argv[i], nullptr, 10));
    qel_trace(level, "trace_probe", i, "probe level %u\n", level);
  }
  return 0;
}

// Reads the library's trace log of this test's device.
#pragma once
#include <fstream>
#include <sstream>
#include <string>

#include "cehost/host.h"

// The trace's flush, where the test program has the library's trace in it: lines of passes
// still open in this process wait for it (a reading or a clearing writes them first). A test that reads another process's trace has none.
extern "C" void qel_trace_flush(void) __attribute__((weak));

namespace imstest {
inline std::string trace_path() { return cehost::device_path(std::string_view("\\qel_trace.txt")); }
inline std::string read_trace() {
  if (qel_trace_flush) qel_trace_flush();
  std::ifstream in(trace_path(), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
inline void clear_trace() {
  if (qel_trace_flush) qel_trace_flush();  // no earlier line comes after the clearing
  std::ofstream(trace_path(), std::ios::trunc).close();
}
}  // namespace imstest

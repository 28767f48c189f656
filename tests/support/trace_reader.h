// Reads the library's trace log of this test's device.
#pragma once
#include <fstream>
#include <sstream>
#include <string>

#include "cehost/host.h"

namespace imstest {
inline std::string trace_path() { return cehost::device_path(std::string_view("\\qel_trace.txt")); }
inline std::string read_trace() {
  std::ifstream in(trace_path(), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
inline void clear_trace() { std::ofstream(trace_path(), std::ios::trunc).close(); }
}  // namespace imstest

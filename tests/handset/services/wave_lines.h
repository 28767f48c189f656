// Lines of the wave journal as the tests compare them: "MSG WPARAM LPARAM".
#pragma once
#include <sstream>
#include <string>
#include <vector>

#include "cehost/wave.h"

namespace zefttest {

// The fields after "TIME PID HANDLE" of a wave journal line.
inline std::string wave_fields(const std::string& line) {
  std::istringstream in(line);
  std::string time, pid, handle, message, p1, p2;
  in >> time >> pid >> handle >> message >> p1 >> p2;
  return message + " " + p1 + " " + p2;
}

// The messages written to the wave journal after `mark`, by any process.
inline std::vector<std::string> wave_since(uint64_t mark) {
  std::vector<std::string> out;
  for (const std::string& line : cehost::wave_journal_after(mark)) out.push_back(wave_fields(line));
  return out;
}

}  // namespace zefttest

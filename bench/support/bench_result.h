// The one line every benchmark ends with: its figure, the baseline measured in the same run,
// their ratio and the goal, e.g.
//   result: SendFrameDma CPU per frame 9.1 us; baseline memcpy of the frame 0.08 us; ratio 113.75;
//   goal at least 20000 frames/s each way (slower way 109890 frames/s): met
// (one line).// A result line whose goal is missed says MISSED; a program that cannot come to its figures
// says why on standard error and exits 1.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace imsbench {

struct Result {
  std::string figure;  // what was measured
  double value = 0;
  std::string baseline;  // what it is set against
  double baselineValue = 0;
  std::string unit;  // of both
  // The goal in words ("ratio at most 1.5"); empty when none is set, and then `met` is not shown.
  std::string goal;
  bool met = true;
};

// Four significant digits, whole numbers from 1000 up (never an exponent).
inline std::string figure_text(double v) {
  char text[32];
  snprintf(text, sizeof text, v >= 1000 || v <= -1000 ? "%.0f" : "%.4g", v);
  return text;
}

// BENCH_SMOKE set (not empty, not 0; scripts/bench --smoke): a run that only shows the benchmark
// builds and runs to its end; its rounds come down to `smoke`.
inline bool smoke_run() {
  const char* smoke = getenv("BENCH_SMOKE");
  return smoke != nullptr && *smoke != 0 && strcmp(smoke, "0") != 0;
}
inline int rounds(int normal, int smoke = 1) { return smoke_run() ? smoke : normal; }

inline void print_result(const Result& r) {
  std::string goal = r.goal.empty() ? "goal none set" : "goal " + r.goal + (r.met ? ": met" : ": MISSED");
  char ratio[32] = "n/a (no baseline)";
  if (r.baselineValue > 0) snprintf(ratio, sizeof ratio, "%.2f", r.value / r.baselineValue);
  printf("result: %s %s %s; baseline %s %s %s; ratio %s; %s\n", r.figure.c_str(), figure_text(r.value).c_str(),
         r.unit.c_str(), r.baseline.c_str(), figure_text(r.baselineValue).c_str(), r.unit.c_str(), ratio, goal.c_str());
  fflush(stdout);
}

// When a figure could not be had: says so on standard error; the program then exits 1.
inline int no_result(const char* program, const std::string& why) {
  fprintf(stderr, "%s: no result: %s\n", program, why.c_str());
  return 1;
}

// A benchmark that works its figures out itself leaves its result here while it runs (the last
// one run wins); run_with_pending_result (bench_run.h) prints it at the end.
inline std::optional<Result>& pending_result() {
  static std::optional<Result> result;
  return result;
}

}  // namespace imsbench

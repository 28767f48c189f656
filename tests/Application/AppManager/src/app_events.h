// What the application layer reported to the dialer interface: the test programs set the
// manager's UI sink before main, so every report lands here (its data freed, as the converter
// does).
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace apptest {

struct Report {
  int code;
  std::string data;  // "(null)" when there was none
  unsigned long thread;
};

// Reports so far, in order.
std::vector<Report> reports();
std::vector<int> codes();
void clear_reports();
// Waits up to `ms` for a report with `code`; true when it came.
bool wait_for(int code, int ms);
// How many reports with `code` came.
int count(int code);
// Runs `hook` with each later report's code, on the reporting thread, as the dialer's
// callback runs (it may call back into the library); an empty hook stops that.
void set_hook(std::function<void(int)> hook);

}  // namespace apptest

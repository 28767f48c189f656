// What cehost-wlan shows of the simulated board and module.
#pragma once
#include <string>
#include <vector>

namespace wlantool {

// The module's register file and boot state, one line each.
bool register_lines(std::vector<std::string>* lines, std::string* error);
// Journal lines after sequence `after`; *last is the newest sequence (the next call's `after`).
bool journal_lines(unsigned long long after, std::vector<std::string>* lines, unsigned long long* last,
                   std::string* error);

}  // namespace wlantool

// The simulation's side of cehost-wlan: what the device's simulated board and module show.
#include "wlan_tool_sim.h"

#include "cehost/wlansim.h"

namespace wlantool {

namespace {
const char kNoState[] = "the device's shared state cannot be used (is $CEHOST_ROOT writable?)";
}

bool register_lines(std::vector<std::string>* lines, std::string* error) {
  if (cehost::wlansim::regs_lines(lines)) return true;
  *error = kNoState;
  return false;
}

bool journal_lines(unsigned long long after, std::vector<std::string>* lines, unsigned long long* last,
                   std::string* error) {
  uint64_t newest = 0;
  if (!cehost::wlansim::journal_lines(after, lines, &newest)) {
    *error = kNoState;
    return false;
  }
  // A journal that started again (the board was reset) is followed from its start.
  *last = newest;
  return true;
}

}  // namespace wlantool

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

// Loads the air description in `path` (the format of docs/wlan-simulation.md): one line per access point in
// *lines (BSSID, SSID, channel, RSSI now, security; never a passphrase).
bool load_air(const std::string& path, std::vector<std::string>* lines, std::string* error);
// Steps the device clock by `seconds` (a decimal number above 0, at most 3600) and lets the
// air act on the new time; *done says how far.
bool step_clock(const std::string& seconds, std::string* done, std::string* error);

}  // namespace wlantool

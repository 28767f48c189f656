// Helpers for tests of the device's shared state: waiting for journal lines and state, and
// device settings.
#pragma once
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "cehost/device.h"
#include "port_bound.h"

namespace imstest {

// Polls `done` every 10 ms (or `pollUs`) for up to `ms` of real time.
inline bool eventually(const std::function<bool()>& done, int ms = 20000, useconds_t pollUs = 10 * 1000) {
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    if (done()) return true;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long elapsed = (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
    if (elapsed > ms) return false;
    usleep(pollUs);
  }
}

// Lets requests that open a session in from any address, not only from the outbound proxy
// (the device setting "sip.accept_direct", read when a stack starts): for tests whose far end
// sends to the handset directly instead of through a proxy.
inline bool accept_direct_peers() { return cehost::device::set_setting("sip.accept_direct", "1"); }

// Waits (real time, up to `ms`) until a peer program listens on `address`:`port`.
inline bool listens(const std::string& address, unsigned port, int ms = 30000) {
  return eventually([&] { return port_bound(address, port); }, ms);
}

inline bool journal_shows(const std::string& needle, int ms = 20000) {
  return eventually([&] { return cehost::device::journal_contains(needle); }, ms);
}

// The sequence number of the newest journal line, to read only what comes after it.
inline int64_t journal_mark() {
  std::vector<cehost::device::JournalLine> lines;
  int64_t mark = 0;
  for (;;) {
    lines.clear();
    if (!cehost::device::journal_after(mark, 1000, &lines) || lines.empty()) return mark;
    mark = lines.back().seq;
  }
}

// The texts of the journal lines after `mark` that start with one of `prefixes`, in order.
inline std::vector<std::string> journal_lines_after(int64_t mark, const std::vector<std::string>& prefixes) {
  std::vector<std::string> out;
  std::vector<cehost::device::JournalLine> lines;
  for (;;) {
    lines.clear();
    if (!cehost::device::journal_after(mark, 1000, &lines) || lines.empty()) return out;
    for (const auto& line : lines) {
      for (const auto& prefix : prefixes)
        if (line.text.compare(0, prefix.size(), prefix) == 0) {
          out.push_back(line.text);
          break;
        }
      mark = line.seq;
    }
  }
}

}  // namespace imstest

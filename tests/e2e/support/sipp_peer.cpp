#include "sipp_peer.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "port_bound.h"

namespace e2e {

using imstest::port_bound;

SippPeer::~SippPeer() { stop(); }

bool SippPeer::start(const std::string& scenario, const std::string& address, const std::vector<std::string>& args,
                     const std::string& folder, std::string* error) {
  const std::string name = scenario.substr(0, scenario.rfind('.'));
  messages_ = folder + "/" + name + "-" + address + "-messages.log";
  std::vector<std::string> all = {"-sf",      std::string(E2E_SOURCE_DIR) + "/sipp/" + scenario,
                                  "-i",       address,
                                  "-p",       "5060",
                                  "-nostdin", "-trace_msg", "-deadcall_wait", "0",
                                  "-message_file", messages_};
  all.insert(all.end(), args.begin(), args.end());
  if (!process_.start("sipp", all, folder + "/" + name + "-" + address + ".log", folder, error)) return false;
  // It reads the scenario, then binds its socket; a bad scenario ends it first. The bound
  // only ends a hang.
  eventually([&] { return !process_.running() || port_bound(address, 5060); }, kHangMs);
  if (!process_.running() || !port_bound(address, 5060)) {
    if (error) *error = "sipp " + scenario + " ended (" + std::to_string(process_.exit_status()) + "):\n" + log();
    return false;
  }
  return true;
}

std::string SippPeer::messages() const { return read_file(messages_); }

size_t SippPeer::count_requests(const std::string& method) const {
  const std::string text = messages();
  std::istringstream lines(text);
  size_t n = 0;
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(method + " sip:", 0) == 0) ++n;
  return n;
}

std::vector<std::string> SippPeer::cseqs(const std::string& method) const {
  std::vector<std::string> out;
  std::istringstream lines(messages());
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("CSeq: ", 0) != 0 || line.size() < method.size() + 7 ||
        line.compare(line.size() - method.size() - 1, std::string::npos, " " + method) != 0)
      continue;
    const std::string number = line.substr(6, line.size() - 6 - method.size() - 1);
    if (std::find(out.begin(), out.end(), number) == out.end()) out.push_back(number);
  }
  return out;
}

}  // namespace e2e

// A second voice engine for tests: veloop --engine in a child process, on a device folder of
// its own (under the test's folder) with its own address; and free port pairs to give it.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "test_support.h"

namespace imstest {

// An even port whose neighbour is free too on `address`, for RTP and RTCP; 0 when none.
inline int free_port_pair(const char* address) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int next = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    socklen_t n = sizeof a;
    const bool bound = bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                       getsockname(probe, reinterpret_cast<sockaddr*>(&a), &n) == 0;
    const int even = ntohs(a.sin_port) & ~1;
    a.sin_port = htons(static_cast<uint16_t>(even + 1));
    const bool free = bound && even >= 1024 && bind(next, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(probe);
    close(next);
    if (free) return even;
  }
  return 0;
}

class PeerEngine {
 public:
  // Runs `veloop --engine` at address:port against peer:peerPort for `seconds`, with the
  // extra veloop options given.
  PeerEngine(const std::string& address, int port, const std::string& peer, int peerPort, int seconds,
             const std::vector<std::string>& options) {
    const std::string device = test_root() + "/peer-" + address;
    mkdir(device.c_str(), 0700);
    std::ofstream(device + "/network") << "address " << address << "\n";
    std::vector<std::string> args = {"CEHOST_ROOT=" + device, bin_path("veloop"), "--engine", "--port",
                                     std::to_string(port), "--peer", peer + ":" + std::to_string(peerPort),
                                     "--seconds", std::to_string(seconds)};
    args.insert(args.end(), options.begin(), options.end());
    process_ = std::make_unique<ChildProcess>("/usr/bin/env", args);
  }
  // true once its call runs.
  bool started() { return process_->wait_for_output("device start:", 30000); }
  // Its report, once it ended (within `ms`).
  std::string report(int ms) {
    std::string said;
    process_->wait_for_output("dtmf received:", ms, &said);
    process_->wait(ms);
    return said + process_->read_available();
  }

 private:
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace imstest

// tshark capturing one address's UDP traffic on the loopback interface for a test, and
// decoding the capture with the test's own port assignments.
#pragma once
#include <signal.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hang_bound.h"
#include "test_support.h"

namespace imstest {

class TsharkCapture {
 public:
  static constexpr const char* kTshark = "/usr/bin/tshark";

  // Starts capturing UDP to and from `address` into `file`; capturing() tells when it runs.
  TsharkCapture(const std::string& address, const std::string& file) : address_(address), file_(file) {
    process_ = std::make_unique<ChildProcess>(
        kTshark,
        std::vector<std::string>{"-i", "lo", "-f", "udp and host " + address, "-a", "duration:" + std::to_string(kMostSeconds),
                                 "-w", file, "-P", "-l"});
  }
  // Sends a datagram of the given length to the address (to a port nothing listens on).
  using Probe = std::function<void(size_t length)>;

  // true once tshark lists a probe (tshark's start takes seconds, more on a loaded machine).
  bool capturing(const Probe& probe) {
    for (int attempt = 0; attempt < kHangMs / kProbeMs; ++attempt) {
      probe(kFirstProbe);
      if (process_->wait_for_output(address_, kProbeMs)) return true;
    }
    return false;
  }
  // Ends the capture once tshark has listed a last probe, so that everything sent before it
  // is in the file.
  void stop(const Probe& probe) {
    for (int attempt = 0; attempt < kHangMs / kProbeMs; ++attempt) {
      probe(kLastProbe);
      if (process_->wait_for_output("Len=" + std::to_string(kLastProbe), kProbeMs)) break;
    }
    end();
  }
  ~TsharkCapture() { end(); }
  // tshark's output on the capture, with `decode` (e.g. {"-d", "udp.port==5000,rtp"}) and
  // then `extra` options.
  std::string read(const std::vector<std::string>& decode, const std::vector<std::string>& extra) const {
    std::vector<std::string> args = {"-r", file_};
    args.insert(args.end(), decode.begin(), decode.end());
    args.insert(args.end(), extra.begin(), extra.end());
    std::string out;
    run_program(kTshark, args, &out);
    return out;
  }

 private:
  // Asks tshark to end and waits for it: its capture process (dumpcap) ends with it. Killed
  // instead, tshark would leave dumpcap capturing until its own limit, holding the output that
  // ctest reads, so that ctest waited for it as long (and timed the test out).
  void end() {
    if (!process_ || process_->pid() < 0) return;
    kill(process_->pid(), SIGTERM);
    process_->wait(kHangMs);
  }
  // A capture left behind by a test that was killed ends by itself after this long, beyond
  // the time-out of every test that captures.
  static constexpr int kMostSeconds = 300;
  static constexpr int kProbeMs = 200;
  static constexpr size_t kFirstProbe = 5;
  static constexpr size_t kLastProbe = 99;
  std::string address_, file_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace imstest

// The device's clock held still and stepped by hand in lock-step with one thread of a process,
// and that process's threads as /proc shows them: a test of a time in device milliseconds then
// holds however busy the machine is.
#pragma once
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cehost/host.h"
#include "device_helpers.h"
#include "proc_counts.h"
#include "hang_bound.h"

namespace imstest {

// The times thread `tid` of process `pid` has blocked so far (-1 when it is gone).
inline long long thread_blocks(int pid, long tid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stoll(line.substr(line.find(':') + 1));
  return -1;
}
// Whether thread `tid` of process `pid` waits (sleeps in the kernel) now.
inline bool thread_waits(int pid, long tid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

// Holds the device clock still from construction to destruction (then the rate it had comes
// back) and moves it on by steps. Each step is taken once the followed threads wait, and the
// next once each has woken for the step and waits again: every wait of the device wakes at a
// step of the clock, so the threads see each step, and a scan or a poll in them sees the device
// time the steps add up to, not how long the machine took. A step taken while a thread was
// held up elsewhere (a lock, another process) makes its work one step longer. A followed thread
// that ends, or takes another name, is followed no more: a thread starts with the name of the
// thread that made it, so one found by a name may be a new thread of another kind, not yet
// named, that waits for something else than the clock.
class SteppedClock {
 public:
  SteppedClock(int pid, std::vector<long> tids, uint32_t stepMs)
      : pid_(pid), tids_(std::move(tids)), stepMs_(stepMs), rate_(cehost::clock_rate()) {
    for (const long tid : tids_) names_.push_back(thread_name(pid_, tid));
    cehost::clock_set_rate(1e-9);
  }
  SteppedClock(int pid, long tid, uint32_t stepMs) : SteppedClock(pid, std::vector<long>{tid}, stepMs) {}
  ~SteppedClock() { cehost::clock_set_rate(rate_); }
  SteppedClock(const SteppedClock&) = delete;
  SteppedClock& operator=(const SteppedClock&) = delete;

  // Steps until `done` holds (checked before each step and while the thread takes it). False
  // when it still does not after `maxMs` of device time, or the thread took no step for
  // kHangMs of real time.
  bool until(const std::function<bool()>& done, uint32_t maxMs) {
    for (uint32_t stepped = 0;; stepped += stepMs_) {
      if (done()) return true;
      if (stepped >= maxMs || !step(done)) return false;
    }
  }
  // Steps `ms` of device time; false when the thread took no step for kHangMs.
  bool run(uint32_t ms) {
    for (uint32_t stepped = 0; stepped < ms; stepped += stepMs_)
      if (!step([] { return false; })) return false;
    return true;
  }

 private:
  bool step(const std::function<bool()>& done) {
    if (!poll([&] { return done() || all_wait(); })) return false;
    std::vector<long long> blocks;
    for (const long tid : tids_) blocks.push_back(thread_blocks(pid_, tid));
    cehost::clock_advance(stepMs_);
    return poll([&] {
      if (done()) return true;
      for (size_t i = 0; i < tids_.size(); ++i)
        if (followed(i) && thread_blocks(pid_, tids_[i]) <= blocks[i]) return false;
      return all_wait();
    });
  }
  bool followed(size_t i) const { return !names_[i].empty() && thread_name(pid_, tids_[i]) == names_[i]; }
  bool all_wait() const {
    for (size_t i = 0; i < tids_.size(); ++i)
      if (followed(i) && !thread_waits(pid_, tids_[i])) return false;
    return true;
  }
  // Looks every 100 us: a step takes the thread about that long on a quiet machine.
  static bool poll(const std::function<bool()>& done) { return eventually(done, kHangMs, 100); }

  int pid_;
  std::vector<long> tids_;
  std::vector<std::string> names_;  // each followed thread's name when it was found
  uint32_t stepMs_;
  double rate_;
};

}  // namespace imstest

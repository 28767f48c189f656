// Markers that a thread of the test process went round its wait, for tests that show that
// nothing happened at a step of the device clock without a sleep: whatever the thread does at
// the new time is done once the marker holds.
#pragma once
#include <windows.h>

#include <atomic>

#include <cehost/host.h>

#include "device_helpers.h"
#include "proc_counts.h"

namespace imstest {

// Waits until one thread waits on `wake` (a step of the clock is taken into that wait only
// once it has begun).
inline bool waits_on(HANDLE wake, int ms = 20000) {
  return eventually([&] { return wake && cehost::waiting_threads(wake) == 1; }, ms);
}

// Wakes the thread that waits on the auto-reset event `wake` and waits until it took the
// wake and waits there again: it went once round its loop at the clock as it stands now.
inline bool woken_round(HANDLE wake, int ms = 20000) {
  if (!wake || !SetEvent(wake)) return false;
  // Taken, then waiting again, in this order: the count is read after the event.
  return eventually([&] { return !cehost::event_signalled(wake) && cehost::waiting_threads(wake) == 1; }, ms);
}

// Waits until thread `tid` blocked again after `switches` (its count of context switches
// taken while it was asleep), in a futex wait as every wait of the device's kernel: a step of
// the clock woke it and it looked at the clock and went back to sleep. `done` ends the wait
// early (the thread's call returned instead).
template <typename Done>
bool blocked_again(long tid, long long switches, Done done, int ms = 20000) {
  return eventually([&] { return done() || (thread_switches(tid) > switches && thread_in_futex_wait(tid)); }, ms);
}

// Waits until a call made on thread `tid` (0 while not known yet) either returned
// (`returned`) or sleeps in a futex wait, as every wait of the device's kernel and of the
// standard library does: a call that must wait for something is seen waiting, one that
// wrongly does not is seen returned.
template <typename Returned>
bool returned_or_waits(const std::atomic<long>& tid, Returned returned, int ms = 20000) {
  return eventually([&] { return returned() || (tid != 0 && thread_in_futex_wait(tid)); }, ms);
}

}  // namespace imstest

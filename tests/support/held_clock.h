// A call made with the device clock held still: no timed wait in it can run out, so what it
// returns came about without the clock moving, however slowly the machine ran it.
#pragma once
#include <chrono>
#include <future>

#include "cehost/host.h"
#include "hang_bound.h"

namespace imstest {

// Runs `call` on a thread of its own with the device clock held, and gives back its result.
// `ended` tells whether it returned while the clock was held; when it has not after kHangMs,
// the clock runs again (one device ms per real ms) so that a timed wait in it ends. The clock
// then goes back to the rate it had.
template <typename Call>
auto on_held_clock(Call call, bool* ended) -> decltype(call()) {
  const double rate = cehost::clock_rate();
  cehost::clock_set_rate(1e-9);
  auto result = std::async(std::launch::async, call);
  *ended = result.wait_for(std::chrono::milliseconds(kHangMs)) == std::future_status::ready;
  if (!*ended) cehost::clock_set_rate(1.0);
  auto value = result.get();
  cehost::clock_set_rate(rate);
  return value;
}

}  // namespace imstest

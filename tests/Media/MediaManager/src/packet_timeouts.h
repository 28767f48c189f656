// Counts the packet time-outs that the media engine reports to the handler the application
// registers (the application hangs the call up there).
#pragma once
#include <stdint.h>

#include <atomic>

#include "media_port.h"

namespace mediatest {

inline std::atomic<uint32_t>& packet_timeouts() {
  static std::atomic<uint32_t> count{0};
  return count;
}

inline void count_packet_timeout() { packet_timeouts().fetch_add(1); }

// Registers the counter as the engine's packet time-out handler.
inline void count_packet_timeouts() { Media_SetPacketTimeoutHandler(count_packet_timeout); }

}  // namespace mediatest

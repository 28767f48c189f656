// What the engine reads of the device: its own IPv4 address and its wall clock.
#pragma once
#include <cstdint>
#include <string>

namespace ve {

// The device's dotted address, empty when it has none.
std::string device_address();
// The device's wall clock as a 64-bit NTP time (32.32 fixed point, seconds since 1900).
uint64_t device_ntp_now();
// A random 32-bit value from the system's random source.
uint32_t random32();

}  // namespace ve

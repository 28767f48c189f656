// The air behind the simulated module: the stations at the fixed addresses of cehost/wlansim.h
// answer what the handset sends them (ARP, ICMP echo, UDP echo). Frames never leave the
// simulation; nothing here touches the host's network.
#pragma once
#include <cstdint>

namespace cehost::wlansim {

constexpr uint32_t kEthernetHeader = 14;
constexpr uint32_t kAirFrameMax = 1514;  // Ethernet II frame without its checksum

// Answers an Ethernet II frame the handset sent: writes the answer (an Ethernet II frame) into
// `out` and returns its length, or 0 when nothing on the air answers.
uint32_t air_answer(const uint8_t* frame, uint32_t size, uint8_t* out, uint32_t capacity);

// The Internet checksum (RFC 1071) of `size` bytes, folded, not inverted, starting from `sum`.
uint32_t internet_sum(const uint8_t* bytes, uint32_t size, uint32_t sum = 0);

}  // namespace cehost::wlansim

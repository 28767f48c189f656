// Ethernet frames a transport would send to the simulated air, and readers of the answers.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

#include "cehost/wlansim.h"

namespace wlantest {

constexpr uint8_t kHandsetIp[4] = {192, 168, 50, 10};

inline uint16_t checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

inline void put_ethernet(std::vector<uint8_t>& f, const uint8_t* dst, const uint8_t* src, uint16_t type) {
  f.insert(f.end(), dst, dst + 6);
  f.insert(f.end(), src, src + 6);
  f.push_back(static_cast<uint8_t>(type >> 8));
  f.push_back(static_cast<uint8_t>(type));
}

inline std::vector<uint8_t> arp_request(const uint8_t mac[6], const uint8_t target[4]) {
  static const uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  std::vector<uint8_t> f;
  put_ethernet(f, kBroadcast, mac, 0x0806);
  const uint8_t fixed[8] = {0, 1, 8, 0, 6, 4, 0, 1};
  f.insert(f.end(), fixed, fixed + 8);
  f.insert(f.end(), mac, mac + 6);
  f.insert(f.end(), kHandsetIp, kHandsetIp + 4);
  f.insert(f.end(), 6, 0);
  f.insert(f.end(), target, target + 4);
  return f;
}

// An ICMP echo request of `data` bytes of payload.
inline std::vector<uint8_t> echo_request(const uint8_t mac[6], const uint8_t dstMac[6], const uint8_t dstIp[4],
                                         uint16_t sequence, size_t data = 32) {
  std::vector<uint8_t> f;
  put_ethernet(f, dstMac, mac, 0x0800);
  size_t total = 20 + 8 + data;
  uint8_t ip[20] = {0x45, 0, static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total), 0x12, 0x34, 0, 0, 64, 1};
  memcpy(ip + 12, kHandsetIp, 4);
  memcpy(ip + 16, dstIp, 4);
  uint16_t c = checksum(ip, 20);
  ip[10] = static_cast<uint8_t>(c >> 8);
  ip[11] = static_cast<uint8_t>(c);
  f.insert(f.end(), ip, ip + 20);
  std::vector<uint8_t> icmp = {8, 0, 0, 0, 0x77, 0x01, static_cast<uint8_t>(sequence >> 8),
                               static_cast<uint8_t>(sequence)};
  for (size_t i = 0; i < data; ++i) icmp.push_back(static_cast<uint8_t>(i));
  c = checksum(icmp.data(), icmp.size());
  icmp[2] = static_cast<uint8_t>(c >> 8);
  icmp[3] = static_cast<uint8_t>(c);
  f.insert(f.end(), icmp.begin(), icmp.end());
  return f;
}

inline uint16_t ether_type(const std::vector<uint8_t>& f) {
  return f.size() >= 14 ? static_cast<uint16_t>(f[12] << 8 | f[13]) : 0;
}
inline bool is_echo_reply(const std::vector<uint8_t>& f) {
  return ether_type(f) == 0x0800 && f.size() >= 42 && f[23] == 1 && f[34] == 0;
}
inline uint16_t echo_sequence(const std::vector<uint8_t>& f) { return static_cast<uint16_t>(f[40] << 8 | f[41]); }

}  // namespace wlantest

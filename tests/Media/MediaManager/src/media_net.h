// Sockets and addresses of media tests: each test case gets its own loopback address, so
// the cases of one program run side by side.
#pragma once
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "cehost/device.h"
#include "device_helpers.h"
#include "media_channel.h"
#include "winsock2.h"

namespace mediatest {

// 127.14.x.y from the running test's name.
inline std::string test_address() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  uint32_t hash = 2166136261u;
  for (char c : name) hash = (hash ^ static_cast<uint8_t>(c)) * 16777619u;
  char text[32];
  snprintf(text, sizeof text, "127.14.%u.%u", (hash >> 8) & 0xFF, (hash & 0xFE) | 1);
  return text;
}

inline sockaddr_in endpoint(const std::string& address, uint16_t port) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = inet_addr(address.c_str());
  return at;
}

// A plain UDP socket of the test, non-blocking.
class Peer {
 public:
  Peer(const std::string& address, uint16_t port) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    socket_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at = endpoint(address, port);
    ok_ = socket_ != INVALID_SOCKET && bind(socket_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    u_long on = 1;
    ioctlsocket(socket_, FIONBIO, &on);
  }
  ~Peer() {
    closesocket(socket_);
    WSACleanup();
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  bool ok() const { return ok_; }
  void send_to(const std::string& address, uint16_t port, const std::vector<uint8_t>& bytes) {
    sockaddr_in to = endpoint(address, port);
    sendto(socket_, reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), 0,
           reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // The next datagram, waiting up to `ms` of real time; empty when none came.
  std::vector<uint8_t> receive(int ms = 5000) {
    std::vector<uint8_t> bytes(8000);
    int got = -1;
    imstest::eventually(
        [&] {
          got = recvfrom(socket_, reinterpret_cast<char*>(bytes.data()), static_cast<int>(bytes.size()), 0, nullptr,
                         nullptr);
          return got > 0;
        },
        ms);
    bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return bytes;
  }

 private:
  SOCKET socket_ = INVALID_SOCKET;
  bool ok_ = false;
};

// Puts a datagram into a channel's ring as the receive hook would.
inline void inject(int channel, const std::vector<uint8_t>& bytes) {
  MediaRecvChannel& ring = g_mediaChannels[channel];
  MediaRingSlot& slot = ring.ring[ring.write_index];
  memcpy(slot.data, bytes.data(), bytes.size());
  slot.length = static_cast<uint32_t>(bytes.size());
  slot.full = 1;
  ring.write_index = static_cast<uint8_t>((ring.write_index + 1) % MEDIA_RING_SLOTS);
}

inline uint16_t be16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
inline uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint32_t>(be16(b, at)) << 16 | be16(b, at + 2);
}

}  // namespace mediatest

// Socket helpers for tests that cross the wire on 127.0.0.0/8.
#pragma once
#include <gtest/gtest.h>

#include "windows.h"
#include "winsock2.h"

namespace imstest {

inline sockaddr_in address(const char* ip, u_short port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = (uint32_t)inet_addr(ip);
  return a;
}

// A UDP socket bound to ip:port.
inline SOCKET bound_udp(const char* ip, u_short port) {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  EXPECT_NE(s, INVALID_SOCKET);
  sockaddr_in a = address(ip, port);
  EXPECT_EQ(bind(s, (sockaddr*)&a, sizeof(a)), 0) << WSAGetLastError();
  return s;
}

}  // namespace imstest

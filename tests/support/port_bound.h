// Whether a peer program (sipp, kamailio) listens yet: its socket shows in this network
// namespace's socket tables, so a test starts talking to it once it is there instead of after
// a pause.
#pragma once
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>

namespace imstest {

// Whether a UDP or TCP socket is bound to `address`:`port` here.
inline bool port_bound(const std::string& address, unsigned port) {
  // The tables show the address as its four bytes in network order read as one host
  // word (no socket header here: the device's winsock header may share the file).
  unsigned a, b, c, d;
  char rest;
  if (sscanf(address.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &rest) != 4 || (a | b | c | d) > 255) return false;
  const unsigned char bytes[4] = {static_cast<unsigned char>(a), static_cast<unsigned char>(b),
                                  static_cast<unsigned char>(c), static_cast<unsigned char>(d)};
  uint32_t word;
  memcpy(&word, bytes, sizeof word);
  char local[16];
  snprintf(local, sizeof local, "%08X:%04X", word, port);
  for (const char* table : {"/proc/net/udp", "/proc/net/tcp"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, at;
      if (fields >> slot >> at && at == local) return true;
    }
  }
  return false;
}

}  // namespace imstest

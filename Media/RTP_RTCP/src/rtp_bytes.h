// Network-order field access of RTP and RTCP packets.
#pragma once
#include <stdint.h>

namespace rtpbytes {

// Works byte by byte, so neither the alignment of the address nor the host's byte order matters.
inline uint16_t read16(const uint8_t* at) { return static_cast<uint16_t>((at[0] << 8) | at[1]); }
inline uint32_t read32(const uint8_t* at) {
  return (static_cast<uint32_t>(at[0]) << 24) | (static_cast<uint32_t>(at[1]) << 16) |
         (static_cast<uint32_t>(at[2]) << 8) | at[3];
}
inline void write16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value >> 8);
  at[1] = static_cast<uint8_t>(value);
}
// The upper half goes first: 0x01020304 is stored as 01 02 03 04. Four writable bytes are
// required.
inline void write32(uint8_t* at, uint32_t value) {
  write16(at, static_cast<uint16_t>(value >> 16));
  write16(at + 2, static_cast<uint16_t>(value));
}

}  // namespace rtpbytes

// RTP fixed header (RFC 3550 5.1) and RFC 4733 event payloads: building and checking.
#pragma once
#include <cstddef>
#include <cstdint>

namespace ve {

constexpr size_t kRtpHeaderBytes = 12;
constexpr size_t kRtpMaxPacket = 1500;
constexpr uint8_t kPayloadPcmu = 0;
constexpr uint8_t kPayloadPcma = 8;
constexpr uint8_t kPayloadComfortNoise = 13;

struct RtpHeader {
  bool marker;
  uint8_t payloadType;
  uint16_t sequence;
  uint32_t timestamp;
  uint32_t ssrc;
};

// A received packet whose header checked out; payload points into the datagram.
struct RtpPacket {
  RtpHeader header;
  const uint8_t* payload;
  size_t payloadLength;
};

// Writes header and payload to `out` (capacity bytes); the packet's length, 0 if too small.
size_t rtp_build(const RtpHeader& header, const uint8_t* payload, size_t payloadLength, uint8_t* out,
                 size_t capacity);
// Checks version 2, the CSRC list, the extension and the padding against the datagram's
// length; false for anything that does not fit.
bool rtp_parse(const uint8_t* data, size_t length, RtpPacket* packet);
// Second octet 192..223: an RTCP packet that reached the RTP port (RFC 5761 4), never audio.
bool rtp_looks_like_rtcp(const uint8_t* data, size_t length);

// RFC 4733 2.3 named-event payload.
struct DtmfEvent {
  uint8_t event;      // 0..15
  bool end;
  uint8_t volume;     // 0..63, -dBm0
  uint16_t duration;  // timestamp units
};
constexpr size_t kDtmfPayloadBytes = 4;
void dtmf_pack(const DtmfEvent& event, uint8_t out[kDtmfPayloadBytes]);
// false when shorter than 4 bytes. Extra bytes (redundancy) are ignored.
bool dtmf_unpack(const uint8_t* data, size_t length, DtmfEvent* event);

inline uint16_t load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t load32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
inline void store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void store32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace ve

// RTCP (RFC 3550 6): compound packets of SR or RR, SDES CNAME and BYE; the parse of a
// received compound; the randomised report interval (A.7).
#pragma once
#include <cstddef>
#include <cstdint>

namespace ve {

constexpr size_t kRtcpMaxPacket = 512;
constexpr size_t kCnameMax = 255;

struct ReportBlock {
  uint32_t ssrc;
  uint8_t fractionLost;
  int32_t cumulativeLost;  // signed 24 bits
  uint32_t extendedMax;
  uint32_t jitter;
  uint32_t lsr;
  uint32_t dlsr;
};

struct SenderInfo {
  uint64_t ntp;  // 32.32 fixed point
  uint32_t rtpTimestamp;
  uint32_t packets;
  uint32_t octets;
};

// What our side puts in one compound.
struct RtcpReport {
  uint32_t ssrc;
  bool sender;           // SR with `info`, else RR
  SenderInfo info;
  bool haveBlock;        // one report block about the remote source
  ReportBlock block;
  const char* cname;     // SDES CNAME (at most 255 octets used)
  bool bye;              // a BYE of our SSRC closes the compound
};

// Writes the compound to `out`; its length, 0 if it does not fit.
size_t rtcp_build(const RtcpReport& report, uint8_t* out, size_t capacity);

// What a received compound told us.
struct RtcpReceived {
  bool haveSender;
  uint32_t senderSsrc;
  SenderInfo info;
  bool haveBlockForUs;
  ReportBlock blockForUs;
  bool bye;
};

// Checks the compound whole (RFC 3550 A.2: version 2, first packet SR or RR without
// padding, lengths adding up to the datagram, padding only in the last packet) and reads
// the sender info, the report block about `ourSsrc` and a BYE. false: dropped as a whole.
bool rtcp_parse(const uint8_t* data, size_t length, uint32_t ourSsrc, RtcpReceived* out);

// Seconds until the next report (A.7): members, senders, the RTCP bandwidth in octets per
// second, whether we sent, the average compound size; `random` in [0, 1).
double rtcp_interval(int members, int senders, double rtcpBandwidth, bool weSent, double avgSize,
                     bool initial, double random);

}  // namespace ve

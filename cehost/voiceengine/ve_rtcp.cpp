/*
 * Turns one report of ours into a compound datagram, takes a received compound apart, and works
 * out the wait between reports. Building adds up the sizes first and writes nothing unless the
 * whole compound fits, then lays down the report, the SDES and an optional BYE in that order.
 * Parsing steps from packet to packet by their length words and gathers what it finds in one
 * result, where a later packet overwrites what an earlier one of its kind left. The writer and the
 * reader of a report block mirror one 24-byte layout, so they must change together. No state is
 * kept between calls.
 */
#include "ve_rtcp.h"

#include <cmath>
#include <cstring>

#include "ve_rtp.h"

namespace ve {

namespace {

constexpr uint8_t kSr = 200;
constexpr uint8_t kRr = 201;
constexpr uint8_t kSdes = 202;
constexpr uint8_t kBye = 203;
constexpr uint8_t kSdesCname = 1;
constexpr size_t kBlockBytes = 24;

// Header of one RTCP packet; `bytes` is the whole packet, a multiple of 4.
void put_header(uint8_t* at, uint8_t count, uint8_t type, size_t bytes) {
  at[0] = static_cast<uint8_t>(0x80 | (count & 0x1f));
  at[1] = type;
  // The length field counts 32-bit words less one: an 8-byte BYE stores 1, a 32-byte RR with one
  // block stores 7.
  store16(at + 2, static_cast<uint16_t>(bytes / 4 - 1));
}

void put_block(uint8_t* at, const ReportBlock& block) {
  store32(at, block.ssrc);
  // The mask keeps the low 24 bits of the two's complement value, so -1 becomes 0xffffff and its
  // sign bits cannot spill into the fraction's octet.
  const uint32_t lost = static_cast<uint32_t>(block.cumulativeLost) & 0xffffff;
  store32(at + 4, static_cast<uint32_t>(block.fractionLost) << 24 | lost);
  store32(at + 8, block.extendedMax);
  store32(at + 12, block.jitter);
  store32(at + 16, block.lsr);
  store32(at + 20, block.dlsr);
}

void get_block(const uint8_t* at, ReportBlock* block) {
  block->ssrc = load32(at);
  const uint32_t word = load32(at + 4);
  block->fractionLost = static_cast<uint8_t>(word >> 24);
  int32_t lost = static_cast<int32_t>(word & 0xffffff);
  // Extends the sign from bit 23: 0xffffff less 0x1000000 gives -1 again.
  if (lost & 0x800000) lost -= 0x1000000;
  block->cumulativeLost = lost;
  block->extendedMax = load32(at + 8);
  block->jitter = load32(at + 12);
  block->lsr = load32(at + 16);
  block->dlsr = load32(at + 20);
}

// Report blocks of an SR or RR starting at `at` (count of them, `room` bytes available).
bool scan_blocks(const uint8_t* at, size_t room, unsigned count, uint32_t ourSsrc, RtcpReceived* out) {
  // Tested before the first load, so the loop stays within the packet. Bytes left over after the
  // blocks are accepted and ignored.
  if (count * kBlockBytes > room) return false;
  for (unsigned i = 0; i < count; ++i) {
    if (load32(at + i * kBlockBytes) == ourSsrc) {
      // The scan does not stop at a match, so the last block about our SSRC wins.
      get_block(at + i * kBlockBytes, &out->blockForUs);
      out->haveBlockForUs = true;
    }
  }
  return true;
}

}  // namespace

size_t rtcp_build(const RtcpReport& report, uint8_t* out, size_t capacity) {
  const size_t blocks = report.haveBlock ? 1 : 0;
  // An SR with a block takes 8 + 20 + 24 = 52 bytes, an RR without one just 8.
  const size_t first = 8 + (report.sender ? 20 : 0) + blocks * kBlockBytes;
  // A null name gives an empty CNAME item. The bound also keeps the length within the single octet
  // it is written to.
  const size_t cnameLength = report.cname ? strnlen(report.cname, kCnameMax) : 0;
  // SDES: header, SSRC, CNAME item (type, length, text), then a zero octet ending the
  // item list, padded to a 32-bit boundary.
  const size_t sdes = (8 + 2 + cnameLength + 1 + 3) & ~static_cast<size_t>(3);
  const size_t bye = report.bye ? 8 : 0;
  const size_t total = first + sdes + bye;
  if (total > capacity) return 0;
  // The zero octet that ends the SDES items and the padding after it come from this clearing; no
  // later line writes them. A 6-octet name fills 16 bytes of a 20-byte packet and leaves 4 zeros.
  memset(out, 0, total);

  uint8_t* at = out;
  put_header(at, static_cast<uint8_t>(blocks), report.sender ? kSr : kRr, first);
  store32(at + 4, report.ssrc);
  uint8_t* next = at + 8;
  if (report.sender) {
    store32(next, static_cast<uint32_t>(report.info.ntp >> 32));
    store32(next + 4, static_cast<uint32_t>(report.info.ntp));
    store32(next + 8, report.info.rtpTimestamp);
    store32(next + 12, report.info.packets);
    store32(next + 16, report.info.octets);
    next += 20;
  }
  if (blocks) put_block(next, report.block);

  at = out + first;
  put_header(at, 1, kSdes, sdes);
  store32(at + 4, report.ssrc);
  at[8] = kSdesCname;
  at[9] = static_cast<uint8_t>(cnameLength);
  if (cnameLength) memcpy(at + 10, report.cname, cnameLength);

  if (report.bye) {
    at = out + first + sdes;
    put_header(at, 1, kBye, bye);
    store32(at + 4, report.ssrc);
  }
  return total;
}

bool rtcp_parse(const uint8_t* data, size_t length, uint32_t ourSsrc, RtcpReceived* out) {
  // Cleared ahead of the checks, so flags from an earlier datagram cannot survive. A failure
  // further on can leave fields of the preceding packets set: the result counts only when true is
  // returned.
  memset(out, 0, sizeof *out);
  if (!data || length < 8 || length % 4 != 0) return false;
  // The first packet: version 2, no padding, SR or RR.
  if ((data[0] & 0xe0) != 0x80 || (data[1] != kSr && data[1] != kRr)) return false;

  size_t offset = 0;
  while (offset < length) {
    const uint8_t* at = data + offset;
    if (length - offset < 4 || (at[0] >> 6) != 2) return false;
    // A length word of 0 still means 4 bytes, so the offset moves on each round and the loop ends.
    const size_t bytes = (static_cast<size_t>(load16(at + 2)) + 1) * 4;
    if (bytes > length - offset) return false;
    const bool last = offset + bytes == length;
    size_t body = bytes;
    if (at[0] & 0x20) {
      if (!last) return false;
      const size_t pad = at[bytes - 1];
      // The padding may take up everything but the 4-byte packet header. The checks below then use
      // the reduced body, so padding is never read as report data.
      if (pad == 0 || pad > bytes - 4) return false;
      body -= pad;
    }
    const unsigned count = at[0] & 0x1f;
    switch (at[1]) {
      case kSr:
        // 8 bytes of header and SSRC plus 20 of sender info; this also keeps body - 28 from
        // wrapping below zero.
        if (body < 28) return false;
        out->haveSender = true;
        out->senderSsrc = load32(at + 4);
        out->info.ntp = static_cast<uint64_t>(load32(at + 8)) << 32 | load32(at + 12);
        out->info.rtpTimestamp = load32(at + 16);
        out->info.packets = load32(at + 20);
        out->info.octets = load32(at + 24);
        if (!scan_blocks(at + 28, body - 28, count, ourSsrc, out)) return false;
        break;
      case kRr:
        if (body < 8) return false;
        if (!scan_blocks(at + 8, body - 8, count, ourSsrc, out)) return false;
        break;
      case kBye:
        if (count * 4 + 4 > body) return false;
        out->bye = true;
        break;
      default:
        // SDES, APP and others: their length has been checked; their content is not used.
        break;
    }
    // Advances by the full packet, padding included, not by the body.
    offset += bytes;
  }
  return true;
}

double rtcp_interval(int members, int senders, double rtcpBandwidth, bool weSent, double avgSize,
                     bool initial, double random) {
  const double minimum = initial ? 2.5 : 5.0;
  double n = members;
  double bandwidth = rtcpBandwidth;
  // Senders share a quarter of the RTCP bandwidth when they are fewer than a quarter.
  if (senders > 0 && senders <= members * 0.25) {
    // With 10 members and 2 senders, a sender divides a quarter of the bandwidth among 2, and a
    // listener three quarters among the other 8.
    if (weSent) {
      bandwidth *= 0.25;
      n = senders;
    } else {
      bandwidth *= 0.75;
      n -= senders;
    }
  }
  // Without bandwidth the minimum stands in, which also avoids dividing by zero.
  double interval = bandwidth > 0 ? avgSize * n / bandwidth : minimum;
  if (interval < minimum) interval = minimum;
  // Randomised over [0.5, 1.5] of the interval, compensated for timer reconsideration.
  interval *= random + 0.5;
  // The divisor is about 1.218, so a 5 second interval comes out between about 2.05 and 6.16
  // seconds. The minimum is thus applied before the spread, not to the result.
  interval /= std::exp(1.0) - 1.5;
  return interval;
}

}  // namespace ve

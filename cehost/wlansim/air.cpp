/*
 * Plays the far end of the simulated link: it takes one frame from the handset and builds the
 * reply in the caller's buffer, keeping no state between calls. The EtherType picks a handler,
 * which checks the frame, finds the station that owns the target address and writes the answer
 * with the addresses turned round. A zero length means silence, whether the frame was malformed,
 * meant for no station here or too big for the buffer. The two buffers must not overlap, because
 * the reply is copied straight from the request.
 */
#include "air.h"

#include <cstring>

#include "cehost/wlansim.h"

namespace cehost::wlansim {

namespace {

constexpr uint16_t kTypeIpv4 = 0x0800, kTypeArp = 0x0806;
constexpr uint8_t kProtoIcmp = 1, kProtoUdp = 17;
constexpr uint8_t kIcmpEchoRequest = 8, kIcmpEchoReply = 0;
constexpr uint8_t kTtl = 64;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
// Over data that already holds its correct checksum this gives 0, since the folded sum is then
// 0xFFFF; the checks of incoming packets rely on that.
uint16_t checksum(const uint8_t* bytes, uint32_t size, uint32_t sum = 0) {
  return static_cast<uint16_t>(~internet_sum(bytes, size, sum));
}

// The station that owns an IPv4 address, or null.
const uint8_t* station_mac(const uint8_t* ip) {
  if (memcmp(ip, kAirGatewayIp, 4) == 0) return kAirGatewayMac;
  if (memcmp(ip, kAirEchoIp, 4) == 0) return kAirEchoMac;
  return nullptr;
}

uint32_t answer_arp(const uint8_t* f, uint32_t size, uint8_t* out, uint32_t capacity) {
  const uint8_t* arp = f + kEthernetHeader;
  // Ethernet/IPv4 request: htype 1, ptype 0x0800, hlen 6, plen 4, op 1.
  if (size < kEthernetHeader + 28 || be16(arp) != 1 || be16(arp + 2) != kTypeIpv4 || arp[4] != 6 || arp[5] != 4 ||
      be16(arp + 6) != 1)
    return 0;
  const uint8_t* mac = station_mac(arp + 24);
  if (!mac || capacity < kEthernetHeader + 28) return 0;
  memcpy(out, arp + 8, 6);  // to the sender's hardware address
  memcpy(out + 6, mac, 6);
  put16(out + 12, kTypeArp);
  uint8_t* r = out + kEthernetHeader;
  memcpy(r, arp, 6);
  put16(r + 6, 2);
  memcpy(r + 8, mac, 6);
  memcpy(r + 14, arp + 24, 4);
  memcpy(r + 18, arp + 8, 10);  // target: the sender's hardware and protocol address
  return kEthernetHeader + 28;
}

uint32_t answer_ipv4(const uint8_t* f, uint32_t size, uint8_t* out, uint32_t capacity) {
  const uint8_t* ip = f + kEthernetHeader;
  if (size < kEthernetHeader + 20 || (ip[0] >> 4) != 4) return 0;
  uint32_t headerLength = (ip[0] & 0x0F) * 4u;
  uint32_t total = be16(ip + 2);
  // The length comes from the IP header, so Ethernet padding after a short packet is ignored. A
  // first byte of 0x45 gives 5 * 4 = 20 header bytes.
  if (headerLength < 20 || total < headerLength || kEthernetHeader + total > size) return 0;
  if (checksum(ip, headerLength) != 0) return 0;          // a corrupted header is not answered
  // The mask covers the more-fragments flag and the offset but not don't-fragment: 0x4000 passes,
  // 0x2000 does not.
  if ((be16(ip + 6) & 0x3FFF) != 0) return 0;             // fragments are not reassembled
  const uint8_t* mac = station_mac(ip + 16);
  if (!mac || memcmp(f, mac, 6) != 0) return 0;           // not to this station's address
  if (kEthernetHeader + total > capacity) return 0;
  const uint8_t* body = ip + headerLength;
  uint32_t bodyLength = total - headerLength;
  bool icmp = ip[9] == kProtoIcmp && bodyLength >= 8 && body[0] == kIcmpEchoRequest && checksum(body, bodyLength) == 0;
  bool udp = ip[9] == kProtoUdp && mac == kAirEchoMac && bodyLength >= 8 && be16(body + 2) == kAirUdpEchoPort &&
             be16(body + 4) >= 8 && be16(body + 4) <= bodyLength;
  if (!icmp && !udp) return 0;

  memcpy(out, f + 6, 6);
  memcpy(out + 6, mac, 6);
  put16(out + 12, kTypeIpv4);
  uint8_t* r = out + kEthernetHeader;
  memcpy(r, ip, total);
  r[8] = kTtl;
  memcpy(r + 12, ip + 16, 4);
  memcpy(r + 16, ip + 12, 4);
  // The field must be zero while the header, changed by the new TTL, is summed again.
  put16(r + 10, 0);
  put16(r + 10, checksum(r, headerLength));
  uint8_t* rb = r + headerLength;
  if (icmp) {
    rb[0] = kIcmpEchoReply;
    put16(rb + 2, 0);
    put16(rb + 2, checksum(rb, bodyLength));
  } else {
    // Ports swapped; the pseudo-header's sum does not change with the addresses swapped, so
    // the checksum stays valid (or stays 0: none).
    put16(rb, be16(body + 2));
    put16(rb + 2, be16(body));
  }
  return kEthernetHeader + total;
}

}  // namespace

// An odd last byte counts as the high half of a zero-padded word. Folding repeats because one
// carry can cause another: 0x1FFFF becomes 0x10000, then 1.
uint32_t internet_sum(const uint8_t* bytes, uint32_t size, uint32_t sum) {
  for (uint32_t i = 0; i + 1 < size; i += 2) sum += static_cast<uint32_t>(bytes[i] << 8 | bytes[i + 1]);
  if (size & 1) sum += static_cast<uint32_t>(bytes[size - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return sum;
}

uint32_t air_answer(const uint8_t* frame, uint32_t size, uint8_t* out, uint32_t capacity) {
  if (!frame || size < kEthernetHeader || size > kAirFrameMax) return 0;
  switch (be16(frame + 12)) {
    case kTypeArp: return answer_arp(frame, size, out, capacity);
    case kTypeIpv4: return answer_ipv4(frame, size, out, capacity);
    default: return 0;
  }
}

}  // namespace cehost::wlansim

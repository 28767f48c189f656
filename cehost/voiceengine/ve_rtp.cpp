/*
 * Converts between the octets on the wire and the header, packet and event structs, keeping no
 * state between calls. Parsing copies no payload, so a parsed packet is usable only while the
 * caller's datagram buffer stays alive and unchanged.
 */
#include "ve_rtp.h"

#include <cstring>

namespace ve {

size_t rtp_build(const RtpHeader& header, const uint8_t* payload, size_t payloadLength, uint8_t* out,
                 size_t capacity) {
  // The header size is tested first, so the subtraction cannot wrap for a small buffer.
  if (capacity < kRtpHeaderBytes || payloadLength > capacity - kRtpHeaderBytes) return 0;
  out[0] = 0x80;  // version 2, no padding, no extension, no CSRC
  out[1] = static_cast<uint8_t>((header.marker ? 0x80 : 0) | (header.payloadType & 0x7f));
  store16(out + 2, header.sequence);
  store32(out + 4, header.timestamp);
  store32(out + 8, header.ssrc);
  if (payloadLength) memcpy(out + kRtpHeaderBytes, payload, payloadLength);
  return kRtpHeaderBytes + payloadLength;
}

bool rtp_parse(const uint8_t* data, size_t length, RtpPacket* packet) {
  if (!data || length < kRtpHeaderBytes) return false;
  if ((data[0] >> 6) != 2) return false;
  const bool padding = data[0] & 0x20;
  const bool extension = data[0] & 0x10;
  // Up to 15 CSRC entries of 4 bytes follow the fixed header, so the offset lies between 12 and
  // 72.
  size_t offset = kRtpHeaderBytes + 4u * (data[0] & 0x0f);
  if (offset > length) return false;
  if (extension) {
    if (length - offset < 4) return false;
    // The extension's length counts words after its own 4-byte header; 0 is valid.
    const size_t words = load16(data + offset + 2);
    offset += 4;
    if (words * 4 > length - offset) return false;
    offset += words * 4;
  }
  size_t end = length;
  if (padding) {
    // The last octet counts the padding, itself included; it cannot eat into the header.
    const size_t pad = data[length - 1];
    // Padding may use up all that follows the header, which leaves a payload of length 0.
    if (pad == 0 || pad > length - offset) return false;
    end -= pad;
  }
  // The packet is written only once every check has passed, so a false return leaves it untouched.
  packet->header.marker = data[1] & 0x80;
  packet->header.payloadType = data[1] & 0x7f;
  packet->header.sequence = load16(data + 2);
  packet->header.timestamp = load32(data + 4);
  packet->header.ssrc = load32(data + 8);
  packet->payload = data + offset;
  packet->payloadLength = end - offset;
  return true;
}

bool rtp_looks_like_rtcp(const uint8_t* data, size_t length) {
  if (length < 2) return false;
  const uint8_t type = data[1];
  // An RTP packet with the marker set and payload type 64 to 95 has the same second octet, 0x80 +
  // 64 = 192 for one, so those types would be taken for RTCP.
  return type >= 192 && type <= 223;
}

void dtmf_pack(const DtmfEvent& event, uint8_t out[kDtmfPayloadBytes]) {
  out[0] = event.event;
  // Bit 6 stays zero: an ended event at volume 10 packs to 0x8a.
  out[1] = static_cast<uint8_t>((event.end ? 0x80 : 0) | (event.volume & 0x3f));
  store16(out + 2, event.duration);
}

bool dtmf_unpack(const uint8_t* data, size_t length, DtmfEvent* event) {
  if (length < kDtmfPayloadBytes) return false;
  event->event = data[0];
  event->end = data[1] & 0x80;
  event->volume = data[1] & 0x3f;
  event->duration = load16(data + 2);
  return true;
}

}  // namespace ve

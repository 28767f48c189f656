// RTCP contexts, reports, report interval and the parser of received RTCP packets.
#include "rtcp_report.h"

#include <stdlib.h>
#include <string.h>

#include "media_channel.h"
#include "media_trace.h"
#include "qel_platform.h"

namespace {

constexpr const char* kFile = "rtcp_report";
constexpr uint32_t kLevel = QEL_TRACE_LEVEL_PLATFORM;
constexpr uint8_t kVersion = 2;
// Added to the whole seconds of a tick count, so the resulting times are only as absolute as the
// tick itself; differences between two of them hold regardless.
constexpr uint32_t kNtpOffset = 2208988800u;
// Only the flags, type and length word. SDES chunks and the BYE source list start right behind it,
// so their first SSRC lies at byte 4.
constexpr uint32_t kHeaderBytes = 4;
constexpr uint32_t kSenderInfoBytes = 20;
// Six 32-bit words, which is the 6 per block in the length fields of SR and RR.
constexpr uint32_t kBlockBytes = 24;
// The count field has five bits; write_header would mask 32 down to 0.
constexpr uint8_t kMaxCount = 31;

uint16_t read16(const uint8_t* at) { return static_cast<uint16_t>((at[0] << 8) | at[1]); }
// Each byte is widened before its shift, because a plain uint8_t promotes to int and a high bit
// shifted by 24 would reach the sign.
uint32_t read32(const uint8_t* at) {
  return (static_cast<uint32_t>(at[0]) << 24) | (static_cast<uint32_t>(at[1]) << 16) |
         (static_cast<uint32_t>(at[2]) << 8) | at[3];
}
void write16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value >> 8);
  at[1] = static_cast<uint8_t>(value);
}
void write32(uint8_t* at, uint32_t value) {
  write16(at, static_cast<uint16_t>(value >> 16));
  write16(at + 2, static_cast<uint16_t>(value));
}

int error(RtcpContext* context, int32_t code, const char* text) {
  return RTP_SetError(&context->last_error, context->last_error_text, code, text);
}

// Low half of the seconds and high half of the fraction, a time in units of 1/65536 s. Seconds
// 0x00010002 with fraction 0x80000000 give 0x00028000, that is 2.5 s.
uint32_t middle32(uint32_t seconds, uint32_t fraction) { return (seconds << 16) | (fraction >> 16); }

// Buffers, sockets, peer and the SDES chain are left as they are. The chain in particular must
// stay reachable, since parse_sdes frees it when the next chunks arrive.
void reset_context(RtcpContext* context, uint32_t ssrc) {
  context->version = kVersion;
  context->ssrc = ssrc;
  context->padding = 0;
  context->count = 0;
  context->packet_type = 0;
  context->length = 0;
  context->ntp_seconds = context->ntp_fraction = 0;
  context->rtp_timestamp = context->sender_packets = context->sender_octets = 0;
  memset(context->ssrc_list, 0, sizeof context->ssrc_list);
  memset(context->fraction_lost, 0, sizeof context->fraction_lost);
  memset(context->cumulative_lost, 0, sizeof context->cumulative_lost);
  memset(context->highest_sequence, 0, sizeof context->highest_sequence);
  memset(context->jitter, 0, sizeof context->jitter);
  memset(context->lsr, 0, sizeof context->lsr);
  memset(context->dlsr, 0, sizeof context->dlsr);
  memset(context->bye_reason, 0, sizeof context->bye_reason);
  context->bye_reason_length = 0;
  context->sdes_chunk_count = 0;
  memset(context->app_name, 0, sizeof context->app_name);
  context->app_length = 0;
  context->compound = 0;
  context->compound_next = nullptr;
  context->offset = 0;
  context->sr_arrival = 0;
  context->expected_prior = context->received_prior = 0;
  context->send_now = 0;
  context->last_error = 0;
  context->last_error_text[0] = '\0';
}

// The first report block from the reception statistics of the RTP receive context; its
// values are kept as entry 0 of the send context's arrays.
void write_first_block(uint8_t* at, RtcpContext* send, const RtcpContext* recv, const RtpContext* rtpRecv) {
  // The cycle count extends the 16-bit sequence number. With base 65530, one cycle and last number
  // 10 this is 65546, so 65546 - 65530 + 1 = 17 packets were expected.
  uint32_t extendedLast = static_cast<uint32_t>(rtpRecv->cycles) * 65536u + rtpRecv->last_sequence;
  uint32_t expected = extendedLast - rtpRecv->base_sequence + 1;
  // Both intervals cover the time since the previous block was written, so every call of this
  // function starts a new loss period.
  uint32_t expectedInterval = expected - send->expected_prior;
  uint32_t receivedInterval = rtpRecv->packet_count - send->received_prior;
  // Duplicates can make more packets arrive than were expected; that counts as no loss instead of
  // wrapping to a huge number.
  uint32_t lostInterval = expectedInterval > receivedInterval ? expectedInterval - receivedInterval : 0;
  uint8_t fraction = 0;
  // The zero test keeps the division away from an interval in which no packet was expected.
  if (expectedInterval != 0 && lostInterval != 0)
    fraction = static_cast<uint8_t>((static_cast<uint64_t>(lostInterval) * 256) / expectedInterval);
  // Moved on only after the intervals were taken; done earlier, both differences would be zero.
  send->expected_prior = expected;
  send->received_prior = rtpRecv->packet_count;
  // The field has 24 bits. A surplus of one packet through duplicates is -1 and is kept as
  // 0xFFFFFF.
  uint32_t cumulative = (expected - rtpRecv->packet_count) & 0xFFFFFF;
  uint32_t lsr = middle32(recv->ntp_seconds, recv->ntp_fraction);
  // Stays zero until an SR has arrived. Otherwise the delay is in 1/65536 s: 500 ms give 500 *
  // 65536 / 1000 = 32768. In 32 bits the product would overflow from 65536 ms on.
  uint32_t dlsr = 0;
  if (recv->sr_arrival != 0)
    dlsr = static_cast<uint32_t>((static_cast<uint64_t>(qel_get_tick_count() - recv->sr_arrival) * 65536) / 1000);
  write32(at, rtpRecv->ssrc);
  at[4] = fraction;
  // The 24-bit loss count is split: its top byte goes here, its lower 16 bits into the two bytes
  // behind.
  at[5] = static_cast<uint8_t>(cumulative >> 16);
  write16(at + 6, static_cast<uint16_t>(cumulative));
  write32(at + 8, extendedLast);
  write32(at + 12, rtpRecv->jitter);
  write32(at + 16, lsr);
  write32(at + 20, dlsr);
  send->ssrc_list[0] = rtpRecv->ssrc;
  send->fraction_lost[0] = fraction;
  send->cumulative_lost[0] = cumulative;
  send->highest_sequence[0] = extendedLast;
  send->jitter[0] = rtpRecv->jitter;
  send->lsr[0] = lsr;
  send->dlsr[0] = dlsr;
}

// Same byte layout as write_first_block, but entry i is sent as it stands in the arrays; nothing
// is calculated anew.
void write_stored_block(uint8_t* at, const RtcpContext* send, int i) {
  write32(at, send->ssrc_list[i]);
  at[4] = send->fraction_lost[i];
  at[5] = static_cast<uint8_t>(send->cumulative_lost[i] >> 16);
  write16(at + 6, static_cast<uint16_t>(send->cumulative_lost[i]));
  write32(at + 8, send->highest_sequence[i]);
  write32(at + 12, send->jitter[i]);
  write32(at + 16, send->lsr[i]);
  write32(at + 20, send->dlsr[i]);
}

// Where the next packet of `bytes` is built; a held packet that would not leave room is
// given up.
uint8_t* build_at(RtcpContext* send, uint32_t bytes) {
  // With 4990 bytes held, a 52-byte SR would end at 5042, past the 5000 of the buffer, so building
  // starts again at its beginning. The largest packet built here, an RR with 31 blocks, has 752
  // bytes and fits an empty buffer.
  if (send->offset + bytes > RTCP_PACKET_BUFFER) send->offset = 0;
  return send->packet + send->offset;
}

// Writes eight bytes, the sender's SSRC included, so a caller's own fields start at byte 8.
// Version 2 without padding and with count 1 gives 0x81 as the first byte. The length is in 32-bit
// words minus one.
void write_header(uint8_t* at, const RtcpContext* send, uint8_t count, uint8_t type, uint16_t length) {
  at[0] = static_cast<uint8_t>((send->version << 6) | ((send->padding & 1) << 5) | (count & 0x1F));
  at[1] = type;
  write16(at + 2, length);
  write32(at + 4, send->ssrc);
}

// Sends what was built (or holds it for a compound packet). 0; -100.
int send_built(RtcpContext* send, uint32_t bytes, const char* failureTrace) {
  // Counts the packets already held in front as well as the new one.
  uint32_t end = send->offset + bytes;
  // While send_now is clear only the offset advances and the next packet is built behind this one.
  // A held SR of 52 bytes followed by an RR of 32 with send_now set leaves as one datagram of 84
  // bytes.
  if (!send->send_now) {
    send->offset = end;
    return RTP_OK;
  }
  int sent = sendto(send->send_socket, reinterpret_cast<const char*>(send->packet), static_cast<int>(end), 0,
                    reinterpret_cast<const sockaddr*>(&send->peer), sizeof send->peer);
  // The offset is not touched on failure: packets held in front stay for the next attempt, while
  // the one just built is overwritten by the next.
  if (sent < 0) {
    MEDIA_TRACE(kFile, kLevel, failureTrace, sent);
    return error(send, RTP_ERR_SEND, "Error in sendto network call");
  }
  send->offset = 0;
  return RTP_OK;
}

// Report blocks of a received SR or RR, as many as the packet holds.
void read_blocks(RtcpContext* recv, const uint8_t* at, uint32_t available, bool roundTrip, uint32_t arrival) {
  // The division drops an incomplete block at the end: 50 bytes hold two blocks even if the header
  // announces three. Callers check the fixed part first, so the available size cannot have wrapped
  // below zero.
  uint32_t blocks = available / kBlockBytes;
  if (blocks > recv->count) blocks = recv->count;
  for (uint32_t i = 0; i < blocks && i < RTCP_MAX_BLOCKS; ++i, at += kBlockBytes) {
    recv->ssrc_list[i] = read32(at);
    recv->fraction_lost[i] = at[4];
    // Kept as the raw 24 bits without sign extension, so a loss of -1 reads as 16777215.
    recv->cumulative_lost[i] = (static_cast<uint32_t>(at[5]) << 16) | read16(at + 6);
    recv->highest_sequence[i] = read32(at + 8);
    recv->jitter[i] = read32(at + 12);
    recv->lsr[i] = read32(at + 16);
    recv->dlsr[i] = read32(at + 20);
    // Done for SR blocks only. The result shows up in the trace; the local copy is dropped.
    if (roundTrip) {
      uint32_t value = 0;
      RTP_CalculateRoundTripDelay(arrival, recv->lsr[i], recv->dlsr[i], &value);
    }
  }
}

// Replaces the stored chunk chain with that of the packet, reading no byte at or beyond limit. An
// error return leaves the chunks parsed so far linked and counted, to be freed with the next SDES
// packet that has any.
int parse_sdes(RtcpContext* recv, uint32_t ownSsrc, uint32_t limit) {
  MEDIA_TRACE(kFile, kLevel, "RTCP RECV:  RECEIVED SDES REPORT");
  // A packet without chunks leaves the earlier chain in place.
  if (recv->count == 0) return RTP_OK;
  RTP_FreeSdesChunks(recv->sdes_chunks);
  recv->sdes_chunks = nullptr;
  recv->sdes_chunk_count = 0;
  // Points at the link to fill next, first the head and then each record's next, so chunks are
  // appended in packet order without a special case for the first.
  RtcpSdesChunk** tail = &recv->sdes_chunks;
  const uint8_t* packet = recv->packet;
  uint32_t at = kHeaderBytes;
  for (uint32_t chunk = 0; chunk < recv->count && chunk < RTCP_MAX_BLOCKS && at + 4 <= limit; ++chunk) {
    // Zeroed memory gives the record no items and a null next, so the chain can be freed at
    // whatever point parsing stops.
    RtcpSdesChunk* record = static_cast<RtcpSdesChunk*>(calloc(1, sizeof(RtcpSdesChunk)));
    if (!record) return RTP_ERR_MEMORY;
    *tail = record;
    tail = &record->next;
    ++recv->sdes_chunk_count;
    uint32_t ssrc = read32(packet + at);
    at += 4;
    recv->ssrc_list[chunk] = ssrc;
    // The first chunk's SSRC stands for the source of the whole packet.
    if (chunk == 0) recv->ssrc = ssrc;
    if (ssrc == ownSsrc) return error(recv, RTP_ERR_COLLISION, "Source Collision");
    while (record->item_count < RTCP_SDES_ITEMS && at < limit) {
      uint8_t type = packet[at];
      if (type > 8) return error(recv, RTP_ERR_INVALID_RECEIVED, "Invalid item type");
      if (type == 0) {
        // Skips the terminating zero and its padding up to the next word boundary, counted from
        // the packet start: a zero at byte 13 leads to 16, and one at byte 12 also to 16.
        at = (at + 4) & ~3u;
        break;
      }
      // The first half makes sure that the length byte itself is inside the packet before the
      // second half reads it.
      if (at + 2 > limit || at + 2 + packet[at + 1] > limit) {
        at = limit;  // an item that runs past the packet ends the parsing
        break;
      }
      uint8_t length = packet[at + 1];
      RtcpSdesItem& item = record->items[record->item_count];
      // An empty item still asks for one byte, because malloc(0) may return null, which would look
      // like a failure.
      item.text = static_cast<uint8_t*>(malloc(length ? length : 1));
      if (!item.text) return RTP_ERR_MEMORY;
      memcpy(item.text, packet + at + 2, length);
      item.type = type;
      item.length = length;
      // Counted only once the text is in place, so RTP_FreeSdesChunks never meets a half-filled
      // item.
      ++record->item_count;
      at += 2u + length;
    }
  }
  return RTP_OK;
}

}  // namespace

extern "C" {

// The milliseconds become a fraction of 2^32: tick 1250 gives one second above the offset and 250
// * 2^32 / 1000 = 0x40000000. The 64-bit shift is needed, as 32 bits would lose the whole value.
void RTP_NtpTime(uint32_t tick, uint32_t* seconds, uint32_t* fraction) {
  *seconds = tick / 1000 + kNtpOffset;
  *fraction = static_cast<uint32_t>((static_cast<uint64_t>(tick % 1000) << 32) / 1000);
}

// Frees the texts along with the records and accepts null. The caller's pointer is not cleared, so
// it has to be reset before further use.
void RTP_FreeSdesChunks(RtcpSdesChunk* chunks) {
  while (chunks) {
    // Read before the record that contains it is freed.
    RtcpSdesChunk* next = chunks->next;
    for (uint32_t i = 0; i < chunks->item_count && i < RTCP_SDES_ITEMS; ++i) free(chunks->items[i].text);
    free(chunks);
    chunks = next;
  }
}

// With create set a socket is opened first, and if that fails the error goes to the receive
// context and neither context is reset. Otherwise the socket already in the receive context is
// used.
int RTP_Sys_InitRTCP(RtcpContext* send, RtcpContext* recv, uint16_t port, RtcpIntervalRecord* interval, int create) {
  if (!send || !recv) return RTP_ERR_INVALID_FIELD;
  // Leaves an odd port alone and lowers an even one: 5005 stays, 5004 becomes 5003.
  if (!(port & 1)) --port;
  if (create) {
    int32_t code = RTP_OK;
    const char* text = nullptr;
    SOCKET opened = RTP_Sys_OpenSocket(port, &code, &text, "RTCP ERROR : Error in creating Socket");
    if (opened == INVALID_SOCKET) return error(recv, code, text);
    recv->recv_socket = opened;
  }
  // Both directions share one socket, so reports leave from the port on which they are received.
  send->send_socket = recv->recv_socket;
  reset_context(send, g_rtpSendSsrc);
  reset_context(recv, g_rtpRecvSsrc);
  if (!interval) return RTP_OK;
  // The bandwidth is not set here although the calculation below reads it, so the caller fills it
  // in first. With these starting values the first interval comes out at 1250 ms.
  interval->average_size = RTCP_INITIAL_AVG_SIZE;
  interval->members = 1;
  interval->senders = 1;
  interval->initial = 1;
  interval->we_sent = 0;
  return RTP_Set_Rtcp_Transmission_Intreval(interval);
}

// Closes the socket shared by both contexts, so sending ends with it. If closing fails the handle
// is kept; only success marks it invalid.
int RTP_Sys_CloseRTCP(RtcpContext*, RtcpContext* recv) {
  if (!recv) return RTP_ERR_CLOSE;
  if (RTP_Sys_CloseSocket(recv->recv_socket) != RTP_OK) return error(recv, RTP_ERR_CLOSE, "Error in closing socket");
  recv->recv_socket = INVALID_SOCKET;
  return RTP_OK;
}

int RTP_Set_Rtcp_Transmission_Intreval(RtcpIntervalRecord* interval) {
  if (!interval) return 0;
  uint32_t minimum = RTCP_MIN_INTERVAL_MS;
  // The first calculation after initialisation halves the minimum, (2500 + 1) / 2 = 1250 ms, and
  // clears the flag, so later ones use the full 2500.
  if (interval->initial) {
    interval->initial = 0;
    minimum = (RTCP_MIN_INTERVAL_MS + 1) / 2;
  }
  uint32_t n = interval->members;
  uint32_t share = 0;
  // Tests whether senders are at most a quarter of the members, rounded: 8 members give (2048 +
  // 512) / 1024 = 2, so two senders pass and three do not.
  if (interval->senders <= (interval->members * 256 + 512) / 1024) {
    // Senders divide a quarter of the bandwidth among themselves and receivers the other three
    // quarters. A bandwidth of 4096 gives shares of 1024 and 3072; adding 512 rounds to nearest.
    if (interval->we_sent) {
      share = (interval->bandwidth * 256 + 512) / 1024;
      n = interval->senders;
      MEDIA_TRACE(kFile, kLevel, "SENDER_BW = \n");
    } else {
      share = (interval->bandwidth * 768 + 512) / 1024;
      n = interval->members - interval->senders;
      MEDIA_TRACE(kFile, kLevel, "RCVR_BW = \n");
    }
  }
  // The share is the divisor below and must not be zero.
  if (share == 0) {
    MEDIA_TRACE(kFile, kLevel, "RTCP... Control Should not Come here\n");
    share = 1;
  } else {
    MEDIA_TRACE(kFile, kLevel, "RTCP... Success case...\n");
  }
  // Adding half the divisor rounds to nearest: size 128, 3 members and share 100 give (384 + 50) /
  // 100 = 4.
  uint32_t value = (interval->average_size * n + share / 2) / share;
  MEDIA_TRACE(kFile, kLevel, "Calculated RTCP Interval = %d\n", static_cast<int>(value));
  // Compared as signed numbers, so a result of 2^31 or more counts as negative and is also
  // replaced by the minimum.
  if (static_cast<int32_t>(value) < static_cast<int32_t>(minimum)) {
    MEDIA_TRACE(kFile, kLevel, "But it is too Less... so Fixing it again back to %d\n", static_cast<int>(minimum));
    value = minimum;
  }
  MEDIA_TRACE(kFile, kLevel, "Newly Calculated RTCP Interval = %d\n", static_cast<int>(value));
  interval->interval = value;
  return 0;
}

// Builds an SR and sends or holds it, depending on send_now. The block count is decided here and
// overwrites whatever the context held.
int RTP_Sys_Send_Rtcp_SR_Packet(RtcpContext* send, RtcpContext* recv, RtpContext* rtpSend, RtpContext* rtpRecv) {
  if (!send || !recv || !rtpSend || !rtpRecv || !send->packet) return RTP_ERR_INVALID_FIELD;
  if (send->version != kVersion) {
    MEDIA_TRACE(kFile, kLevel, "RTP_Fail : Failure in Version\n");
    return error(send, RTP_ERR_INVALID_FIELD, "Invalid version");
  }
  if (send->count > kMaxCount) {
    MEDIA_TRACE(kFile, kLevel, "RTP_Fail : Failure in RR Block Count\n");
    return error(send, RTP_ERR_INVALID_FIELD, "Invalid RR block count");
  }
  send->packet_type = RTCP_SR;
  // A report block is added only if RTP arrived since the last report; without new packets the SR
  // carries the sender figures alone.
  if (rtpRecv->received_since_report == 1) {
    MEDIA_TRACE(kFile, kLevel, "SR SEND: f_packet_status is TRUE\n");
    send->count = 1;
  } else {
    MEDIA_TRACE(kFile, kLevel, "SR SEND: f_packet_status is FALSE\n");
    MEDIA_TRACE(kFile, kLevel, "RR Count in SR is set to zero\n");
    send->count = 0;
  }
  // Without a block the packet has 7 words, length 6 and 28 bytes; with one it has 13 words,
  // length 12 and 52 bytes.
  send->length = static_cast<uint16_t>(6 + 6 * send->count);
  uint32_t bytes = (send->length + 1u) * 4u;
  uint8_t* at = build_at(send, bytes);
  write_header(at, send, send->count, RTCP_SR, send->length);
  // One reading serves both the NTP time and the RTP timestamp, because the receiver relates the
  // two clocks through this pair.
  uint32_t now = qel_get_tick_count();
  RTP_NtpTime(now, &send->ntp_seconds, &send->ntp_fraction);
  // The media clock of the last packet sent, moved on by the time since (8 kHz).
  send->rtp_timestamp = rtpSend->packet_count ? rtpSend->timestamp + (now - rtpSend->last_send_tick) * 8 : 0;
  send->sender_packets = rtpSend->packet_count;
  send->sender_octets = rtpSend->octet_count;
  write32(at + 8, send->ntp_seconds);
  write32(at + 12, send->ntp_fraction);
  write32(at + 16, send->rtp_timestamp);
  write32(at + 20, send->sender_packets);
  write32(at + 24, send->sender_octets);
  if (send->count == 1) {
    // Cleared before sending, so the flag is down even if the send fails.
    rtpRecv->received_since_report = 0;
    write_first_block(at + 8 + kSenderInfoBytes, send, recv, rtpRecv);
  }
  return send_built(send, bytes, "Error in Sending the SR Packet Return value = %d\n");
}

// Unlike the SR, it takes the block count from the context, so the caller sets it beforehand; the
// report timer uses 1. A count of zero gives a bare 8-byte RR.
int RTP_Sys_Send_Rtcp_RR_Packet(RtcpContext* send, RtcpContext* recv, RtpContext* rtpRecv) {
  if (!send || !recv || !rtpRecv || !send->packet) return RTP_ERR_INVALID_FIELD;
  if (send->version != kVersion) {
    MEDIA_TRACE(kFile, kLevel, "Invalid version...Returning with code %d\n", RTP_ERR_INVALID_FIELD);
    return error(send, RTP_ERR_INVALID_FIELD, "Invalid version");
  }
  if (send->count > kMaxCount) {
    MEDIA_TRACE(kFile, kLevel, "Invalid RR Block...Returning with code %d\n", RTP_ERR_INVALID_FIELD);
    return error(send, RTP_ERR_INVALID_FIELD, "Invalid RR block count");
  }
  send->packet_type = RTCP_RR;
  // The leading 1 is the SSRC word. Two blocks give length 13, that is 14 words or 56 bytes.
  send->length = static_cast<uint16_t>(1 + 6 * send->count);
  uint32_t bytes = (send->length + 1u) * 4u;
  uint8_t* at = build_at(send, bytes);
  write_header(at, send, send->count, RTCP_RR, send->length);
  rtpRecv->received_since_report = 0;
  // Only block 0 is measured now; the others are written from the stored arrays.
  if (send->count >= 1) write_first_block(at + 8, send, recv, rtpRecv);
  for (int i = 1; i < send->count; ++i) write_stored_block(at + 8 + kBlockBytes * i, send, i);
  return send_built(send, bytes, "Error in SEND TO while sending RR\n");
}

// Goes out at once, whatever send_now says. It is built in a buffer of its own, so packets held
// for a compound datagram and their offset stay untouched.
int RTP_Sys_Send_Rtcp_BYE_Packet(RtcpContext* send) {
  if (!send || !send->packet) return RTP_ERR_INVALID_FIELD;
  uint8_t bye[8];
  write_header(bye, send, 1, RTCP_BYE, 1);
  int sent = sendto(send->send_socket, reinterpret_cast<const char*>(bye), sizeof bye, 0,
                    reinterpret_cast<const sockaddr*>(&send->peer), sizeof send->peer);
  return sent < 0 ? error(send, RTP_ERR_SEND, "Error in sendto network call") : RTP_OK;
}

// Arrival minus LSR minus DLSR, in 1/65536 s. Arrival 0x000A8000 (10.5 s), LSR 0x00090000 and DLSR
// 0x00008000 leave 0x00010000, one second. The LSR has to stem from RTP_NtpTime on this machine,
// as in the own SR, so that the clock's offset cancels out.
void RTP_CalculateRoundTripDelay(uint32_t arrival, uint32_t lsr, uint32_t dlsr, uint32_t* value) {
  uint32_t seconds = 0, fraction = 0;
  RTP_NtpTime(arrival, &seconds, &fraction);
  uint32_t rtd = middle32(seconds, fraction) - lsr - dlsr;
  MEDIA_TRACE(kFile, kLevel, "Second RTD = 0x%x\n", rtd >> 16);
  MEDIA_TRACE(kFile, kLevel, "Second RTD =0x%x %u  Fractional RTD = 0x%x  %d\n", rtd >> 16, rtd >> 16, rtd & 0xFFFF,
              static_cast<int>(rtd & 0xFFFF));
  if (value) *value = rtd;
}

// Takes one datagram from the channel's ring buffer and parses its first packet into the context.
// The length is set only once a datagram was taken, and a later error still leaves the header
// fields of that datagram in the context.
int RTP_Sys_Recv_Rtcp_Packet(RtcpContext* recv, uint32_t ownSsrc, uint32_t* length, RtcpIntervalRecord* interval) {
  if (!recv || !recv->packet || !length) return RTP_ERR_INCOMPLETE;
  uint32_t arrival = qel_get_tick_count();
  MEDIA_TRACE(kFile, kLevel, "actual time %u\n", arrival);
  int channel = MediaMngr_FindChannel(recv->recv_socket);
  uint32_t size = 0;
  if (channel < 0 || RVB_Pop_RingBuff(channel, recv->packet, RTCP_PACKET_BUFFER, &size) != 0) return RTP_ERR_INCOMPLETE;
  *length = size;
  if (size < 8) return error(recv, RTP_ERR_INCOMPLETE, "Received incomplete RTCP packet");
  const uint8_t* packet = recv->packet;
  recv->version = packet[0] >> 6;
  recv->padding = (packet[0] >> 5) & 1;
  recv->count = packet[0] & 0x1F;
  recv->packet_type = packet[1];
  recv->length = read16(packet + 2);
  uint32_t packetBytes = (recv->length + 1u) * 4u;
  // Only the first packet is parsed. For a datagram of 84 bytes whose first packet has 52,
  // compound_next points at byte 52 and offset is 32.
  recv->compound = size > packetBytes ? 1 : 0;
  recv->compound_next = recv->compound ? recv->packet + packetBytes : nullptr;
  recv->offset = recv->compound ? size - packetBytes : 0;
  if (recv->version != kVersion) return error(recv, RTP_ERR_INVALID_RECEIVED, "Invalid version received");
  if (recv->packet_type < RTCP_SR || recv->packet_type > RTCP_APP)
    return error(recv, RTP_ERR_INVALID_RECEIVED, "Invalid packet type received");
  // Everything read lies within the first packet and within the datagram.
  uint32_t limit = packetBytes < size ? packetBytes : size;
  // A length field of zero makes the limit 4, although the datagram has at least 8 bytes; the SSRC
  // at byte 4 would then lie outside the packet.
  if (limit < 8 && (recv->packet_type == RTCP_SR || recv->packet_type == RTCP_RR))
    return error(recv, RTP_ERR_INCOMPLETE, "Received incomplete RTCP packet");
  switch (recv->packet_type) {
    case RTCP_SR: {
      MEDIA_TRACE(kFile, kLevel, "RTCP RECV:  RECEIVED SR REPORT");
      recv->sr_arrival = arrival;
      recv->ssrc = read32(packet + 4);
      // A packet bearing our own SSRC is refused as a collision before its figures are stored.
      if (recv->ssrc == ownSsrc) return error(recv, RTP_ERR_COLLISION, "Source Collision");
      // Also keeps limit - 28 from wrapping in the read_blocks call.
      if (limit < 8 + kSenderInfoBytes) return error(recv, RTP_ERR_INCOMPLETE, "Received incomplete RTCP packet");
      recv->ntp_seconds = read32(packet + 8);
      recv->ntp_fraction = read32(packet + 12);
      recv->rtp_timestamp = read32(packet + 16);
      recv->sender_packets = read32(packet + 20);
      recv->sender_octets = read32(packet + 24);
      read_blocks(recv, packet + 28, limit - 28, true, arrival);
      break;
    }
    case RTCP_RR:
      MEDIA_TRACE(kFile, kLevel, "RTCP RECV:  RECEIVED RR REPORT");
      recv->ssrc = read32(packet + 4);
      if (recv->ssrc == ownSsrc) {
        MEDIA_TRACE(kFile, kLevel, "RTCP RECV:  SSRC Collision had occured.... Returning Error\n");
        return error(recv, RTP_ERR_COLLISION, "Source Collision");
      }
      read_blocks(recv, packet + 8, limit - 8, false, arrival);
      break;
    case RTCP_SDES: {
      int rc = parse_sdes(recv, ownSsrc, limit);
      if (rc != RTP_OK) return rc;
      break;
    }
    case RTCP_BYE: {
      MEDIA_TRACE(kFile, kLevel, "RTCP RECV:  RECEIVED BYE REPORT");
      uint32_t at = kHeaderBytes;
      for (uint32_t i = 0; i < recv->count && i < RTCP_MAX_BLOCKS && at + 4 <= limit; ++i, at += 4)
        recv->ssrc_list[i] = read32(packet + at);
      // Only the first source listed is compared with our own.
      if (recv->count > 0 && recv->ssrc_list[0] == ownSsrc) return error(recv, RTP_ERR_COLLISION, "Source Collision");
      recv->bye_reason_length = 0;
      recv->bye_reason[0] = '\0';
      // The reason is optional: a packet that ends with the source list leaves it empty.
      if (at < limit) {
        uint32_t reason = packet[at];
        // Cuts the announced length to the bytes present: with limit 12 and the length byte at 8,
        // an announced 200 becomes 3. One byte can announce at most 255, so the terminator fits
        // the 256-byte array.
        if (reason > limit - at - 1) reason = limit - at - 1;
        memcpy(recv->bye_reason, packet + at + 1, reason);
        recv->bye_reason[reason] = '\0';
        recv->bye_reason_length = static_cast<uint8_t>(reason);
      }
      break;
    }
    case RTCP_APP: {
      MEDIA_TRACE(kFile, kLevel, "RTCP RECV:  RECEIVED APP REPORT");
      // Length 2 covers SSRC and name without data; anything shorter would make length - 2 wrap
      // below.
      if (recv->length < 2 || limit < 12) return error(recv, RTP_ERR_INCOMPLETE, "Received incomplete RTCP packet");
      recv->ssrc = read32(packet + 4);
      if (recv->ssrc == ownSsrc) return error(recv, RTP_ERR_COLLISION, "Source Collision");
      // Four characters without a terminator, so it must not be read as a C string.
      memcpy(recv->app_name, packet + 8, 4);
      uint32_t data = (recv->length - 2u) * 4u;
      if (data > limit - 12) data = limit - 12;
      // The data is cut to the size of app_data, and app_length tells how much was copied, not how
      // much was announced.
      if (data > RTCP_APP_BUFFER) data = RTCP_APP_BUFFER;
      if (recv->app_data) memcpy(recv->app_data, packet + 12, data);
      recv->app_length = static_cast<uint16_t>(recv->app_data ? data : 0);
      break;
    }
    default:
      break;
  }
  // Reached only by packets parsed without error. The new size weighs one sixteenth, rounded:
  // average 128 and a packet of 52 bytes give (1972 * 16 + 128) >> 8 = 123.
  if (interval)
    interval->average_size = ((packetBytes + 15 * interval->average_size) * 16 + 128) >> 8;
  return RTP_OK;
}

}  // extern "C"

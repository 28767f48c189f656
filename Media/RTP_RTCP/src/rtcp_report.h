// RTCP of the own media path (RFC 3550): the two RTCP contexts of a media session, its
// report-interval record, the sender and receiver reports and the parsing of a received
// RTCP packet (SR, RR, SDES, BYE, APP).
#pragma once
#include <stdint.h>

#include <winsock2.h>

#include "rtp_session.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RTCP_PACKET_BUFFER 5000
#define RTCP_APP_BUFFER 256
#define RTCP_MAX_BLOCKS 32
#define RTCP_SDES_ITEMS 8
#define RTCP_MIN_INTERVAL_MS 2500
#define RTCP_INITIAL_AVG_SIZE 128

#define RTCP_SR 200
#define RTCP_RR 201
#define RTCP_SDES 202
#define RTCP_BYE 203
#define RTCP_APP 204

typedef struct RtcpSdesItem {
  uint8_t type;
  uint8_t length;
  uint8_t* text;  // allocated copy, no terminator
} RtcpSdesItem;

typedef struct RtcpSdesChunk {
  uint32_t item_count;
  RtcpSdesItem items[RTCP_SDES_ITEMS];
  struct RtcpSdesChunk* next;
} RtcpSdesChunk;

typedef struct RtcpContext {
  uint8_t version;
  uint32_t padding;
  uint8_t count;  // report count, source count or APP subtype
  uint8_t packet_type;
  uint16_t length;  // 32-bit words minus one
  uint32_t ssrc;
  uint8_t* packet;  // RTCP_PACKET_BUFFER bytes
  SOCKET recv_socket;
  SOCKET send_socket;
  sockaddr_in peer;
  uint32_t ntp_seconds;
  uint32_t ntp_fraction;
  uint32_t rtp_timestamp;
  uint32_t sender_packets;
  uint32_t sender_octets;
  uint32_t ssrc_list[RTCP_MAX_BLOCKS];
  uint8_t fraction_lost[RTCP_MAX_BLOCKS];
  uint32_t cumulative_lost[RTCP_MAX_BLOCKS];
  uint32_t highest_sequence[RTCP_MAX_BLOCKS];
  uint32_t jitter[RTCP_MAX_BLOCKS];
  uint32_t lsr[RTCP_MAX_BLOCKS];
  uint32_t dlsr[RTCP_MAX_BLOCKS];
  char bye_reason[256];
  uint8_t bye_reason_length;
  RtcpSdesChunk* sdes_chunks;
  uint8_t sdes_chunk_count;
  char app_name[4];
  uint16_t app_length;
  uint8_t* app_data;  // RTCP_APP_BUFFER bytes
  uint32_t compound;
  uint8_t* compound_next;
  uint32_t offset;  // send: where the next packet is built; receive: bytes behind the first packet
  uint32_t sr_arrival;
  uint32_t expected_prior;
  uint32_t received_prior;
  uint32_t send_now;
  int32_t last_error;
  char last_error_text[RTP_ERROR_TEXT];
} RtcpContext;

typedef struct RtcpIntervalRecord {
  uint32_t interval;  // ms
  uint32_t bandwidth;
  uint32_t average_size;
  uint32_t members;
  uint32_t senders;
  uint32_t initial;
  uint32_t we_sent;
} RtcpIntervalRecord;

#ifdef __cplusplus
static_assert(sizeof(RtcpIntervalRecord) == 28, "the interval record is seven words");
#endif

int RTP_Sys_InitRTCP(RtcpContext* send, RtcpContext* recv, uint16_t port, RtcpIntervalRecord* interval,
                     int create);
int RTP_Sys_CloseRTCP(RtcpContext* send, RtcpContext* recv);
int RTP_Set_Rtcp_Transmission_Intreval(RtcpIntervalRecord* interval);
int RTP_Sys_Send_Rtcp_SR_Packet(RtcpContext* send, RtcpContext* recv, RtpContext* rtpSend, RtpContext* rtpRecv);
int RTP_Sys_Send_Rtcp_RR_Packet(RtcpContext* send, RtcpContext* recv, RtpContext* rtpRecv);
// A BYE of the own SSRC to the peer's RTCP port.
int RTP_Sys_Send_Rtcp_BYE_Packet(RtcpContext* send);
int RTP_Sys_Recv_Rtcp_Packet(RtcpContext* recv, uint32_t ownSsrc, uint32_t* length, RtcpIntervalRecord* interval);
void RTP_CalculateRoundTripDelay(uint32_t arrival, uint32_t lsr, uint32_t dlsr, uint32_t* value);
// NTP-format time of a millisecond tick count.
void RTP_NtpTime(uint32_t tick, uint32_t* seconds, uint32_t* fraction);
void RTP_FreeSdesChunks(RtcpSdesChunk* chunks);

#ifdef __cplusplus
}
#endif

// RTP of the own media path (RFC 3550): the per-direction contexts of a media session, its
// UDP sockets, and the building, sending, receiving and parsing of one RTP packet.
#pragma once
#include <stdint.h>

#include <winsock2.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RTP_PACKET_BUFFER 5000
#define RTP_EXTENSION_BUFFER 64
#define RTP_HEADER_BYTES 12
#define RTP_MAX_CSRC 15
#define RTP_ERROR_TEXT 256

// RtpError, shared with RTCP.
#define RTP_OK 0
#define RTP_ERR_SEND (-100)
#define RTP_ERR_RECV (-101)
#define RTP_ERR_INVALID_FIELD (-102)
#define RTP_ERR_INVALID_RECEIVED (-103)
#define RTP_ERR_COLLISION (-104)
#define RTP_ERR_INCOMPLETE (-105)
#define RTP_ERR_SOCKET (-106)
#define RTP_ERR_CLOSE (-107)
#define RTP_ERR_BIND (-108)
#define RTP_ERR_MEMORY (-109)

typedef struct RtpContext {
  uint8_t version;
  uint32_t padding;
  uint32_t extension;
  uint8_t csrc_count;
  uint32_t marker;
  uint8_t audio_payload_type;  // receive context: payload type of the last packet
  uint8_t dtmf_payload_type;
  uint8_t packet_kind;         // RtpPacketKind of the next packet to send
  uint8_t cn_payload_type;
  uint16_t sequence;
  uint32_t timestamp;
  uint32_t ssrc;
  uint32_t csrc[16];
  uint8_t ext_profile[2];
  uint16_t ext_length;  // bytes
  uint8_t* ext_data;    // RTP_EXTENSION_BUFFER bytes
  uint8_t* payload;
  uint32_t payload_length;
  uint8_t* packet;  // RTP_PACKET_BUFFER bytes
  uint32_t packet_length;
  uint32_t packet_count;
  uint32_t octet_count;
  SOCKET recv_socket;
  SOCKET send_socket;
  sockaddr_in peer;
  uint16_t base_sequence;
  uint16_t last_sequence;
  uint16_t cycles;
  uint32_t sent_since_report;
  uint32_t last_transit;
  uint32_t jitter;  // ms
  uint32_t received_since_report;
  int32_t last_error;
  char last_error_text[RTP_ERROR_TEXT];
  uint32_t last_send_tick;  // send context: tick count (ms) of the last packet sent
} RtpContext;

struct RtcpIntervalRecord;

// The two SSRC values each new media session draws; the set-up reads them.
extern uint32_t g_rtpSendSsrc;
extern uint32_t g_rtpRecvSsrc;

// 1 and the dotted own address in `address` (at least 16 bytes); 0 when there is none.
int RTP_Sys_GetLocalAddress(char* address);
int RTP_Sys_InitRTP(RtpContext* send, RtpContext* recv, uint16_t port, int create);
int RTP_Sys_CloseRTP(RtpContext* send, RtpContext* recv);
int RTP_Sys_Send_Rtp_Packet(RtpContext* send);
int RTP_Sys_Recv_Rtp_Packet(RtpContext* recv, uint32_t* length, uint32_t frameStep);

// Stores code and text as the context's last error; returns the code.
int32_t RTP_SetError(int32_t* lastError, char* lastErrorText, int32_t code, const char* text);
// Socket set-up shared with RTCP: port already adjusted; the socket or INVALID_SOCKET, and
// the RtpError of a failure (with its text) in *error.
SOCKET RTP_Sys_OpenSocket(uint16_t port, int32_t* error, const char** errorText, const char* createText);
int RTP_Sys_CloseSocket(SOCKET socket);
// Restarts the expected-arrival clock (tests of separate sessions).
void RTP_ResetArrivalClock(void);

#ifdef __cplusplus
}
#endif

// RTP contexts, sockets and packets of the own media path.
#include "rtp_session.h"

#include <stdio.h>
#include <string.h>

#include "media_channel.h"
#include "media_trace.h"
#include "qel_platform.h"

uint32_t g_rtpSendSsrc = 0;
uint32_t g_rtpRecvSsrc = 0;

namespace {

constexpr const char* kFile = "rtp_session";
constexpr uint32_t kLevel = QEL_TRACE_LEVEL_PLATFORM;
constexpr uint8_t kVersion = 2;

// The own address, dotted, as the last set-up found it.
char g_localAddress[101] = "";
// Expected-arrival clock of the jitter computation (ms), for the life of the process.
uint32_t g_expectedArrival = 0;

uint16_t read16(const uint8_t* at) { return static_cast<uint16_t>((at[0] << 8) | at[1]); }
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

uint32_t absolute_difference(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }

void reset_context(RtpContext* context, uint32_t ssrc, uint16_t sequence) {
  context->version = kVersion;
  context->ssrc = ssrc;
  context->padding = context->extension = 0;
  context->csrc_count = 0;
  context->marker = 0;
  context->audio_payload_type = 0;
  context->timestamp = 0;
  memset(context->csrc, 0, sizeof context->csrc);
  context->ext_profile[0] = context->ext_profile[1] = 0;
  context->ext_length = 0;
  context->payload_length = context->packet_length = 0;
  context->packet_count = context->octet_count = 0;
  context->base_sequence = context->last_sequence = 0;
  context->cycles = 0;
  context->sent_since_report = 0;
  context->last_transit = 0;
  context->jitter = 0;
  context->last_error = 0;
  context->last_error_text[0] = '\0';
  context->sequence = sequence;
}

// Where the header of a received datagram ends, after checking that its CSRC list, its
// extension and its padding fit the datagram. 0 when they do not.
uint32_t header_end(const uint8_t* packet, uint32_t size, uint32_t* padding) {
  uint32_t end = RTP_HEADER_BYTES + 4u * (packet[0] & 0x0F);
  if (end > size) return 0;
  if (packet[0] & 0x10) {
    if (end + 4 > size) return 0;
    end += 4 + 4u * read16(packet + end + 2);
    if (end > size) return 0;
  }
  *padding = 0;
  if (packet[0] & 0x20) {
    *padding = packet[size - 1];
    if (*padding == 0 || end + *padding > size) return 0;
  }
  return end;
}

}  // namespace

extern "C" {

int32_t RTP_SetError(int32_t* lastError, char* lastErrorText, int32_t code, const char* text) {
  if (text && lastError) {
    *lastError = code;
    snprintf(lastErrorText, RTP_ERROR_TEXT, "%s", text);
  }
  return code;
}

int RTP_Sys_GetLocalAddress(char* address) {
  if (!address) return 0;
  char name[101] = "";
  if (gethostname(name, 100) != 0) return 0;
  hostent* host = gethostbyname(name);
  if (!host || !host->h_addr_list || !host->h_addr_list[0]) return 0;
  in_addr first;
  memcpy(&first, host->h_addr_list[0], sizeof first);
  snprintf(address, 16, "%s", inet_ntoa(first));
  return 1;
}

SOCKET RTP_Sys_OpenSocket(uint16_t port, int32_t* error, const char** errorText, const char* createText) {
  *error = RTP_OK;
  *errorText = nullptr;
  RTP_Sys_GetLocalAddress(g_localAddress);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = inet_addr(g_localAddress);
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  SOCKET socket_ = socket(AF_INET, SOCK_DGRAM, 0);
  if (socket_ == INVALID_SOCKET) {
    WSACleanup();
    *error = RTP_ERR_SOCKET;
    *errorText = createText;
    return INVALID_SOCKET;
  }
  // Non-blocking: the receive hook never waits on a socket that another thread closes.
  u_long nonBlocking = 1;
  if (bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ioctlsocket(socket_, FIONBIO, &nonBlocking) != 0) {
    closesocket(socket_);
    WSACleanup();
    *error = RTP_ERR_BIND;
    *errorText = "RTP ERROR : Error in binding Socket";
    return INVALID_SOCKET;
  }
  if (MediaMngr_RegisterSocket(socket_) != 0) {
    MediaMngr_UnregisterSocket(socket_);
    closesocket(socket_);
    WSACleanup();
    *error = RTP_ERR_BIND;
    return INVALID_SOCKET;
  }
  return socket_;
}

int RTP_Sys_CloseSocket(SOCKET socket_) {
  if (socket_ == INVALID_SOCKET || socket_ == 0) return RTP_OK;
  MediaMngr_UnregisterSocket(socket_);
  int rc = closesocket(socket_);
  WSACleanup();
  return rc == 0 ? RTP_OK : RTP_ERR_CLOSE;
}

int RTP_Sys_InitRTP(RtpContext* send, RtpContext* recv, uint16_t port, int create) {
  if (!send || !recv) return RTP_ERR_INVALID_FIELD;
  if (port & 1) --port;
  if (create) {
    int32_t error = RTP_OK;
    const char* text = nullptr;
    SOCKET opened = RTP_Sys_OpenSocket(port, &error, &text, "RTP ERROR : Error in creating Socket");
    if (opened == INVALID_SOCKET) return RTP_SetError(&recv->last_error, recv->last_error_text, error, text);
    recv->recv_socket = opened;
  }
  send->send_socket = recv->recv_socket;
  reset_context(send, g_rtpSendSsrc, 1);
  reset_context(recv, g_rtpRecvSsrc, 0);
  return RTP_OK;
}

int RTP_Sys_CloseRTP(RtpContext*, RtpContext* recv) {
  if (!recv) return RTP_ERR_CLOSE;
  if (RTP_Sys_CloseSocket(recv->recv_socket) != RTP_OK)
    return RTP_SetError(&recv->last_error, recv->last_error_text, RTP_ERR_CLOSE, "Error in closing socket");
  recv->recv_socket = INVALID_SOCKET;
  return RTP_OK;
}

int RTP_Sys_Send_Rtp_Packet(RtpContext* send) {
  if (!send || !send->packet) return RTP_ERR_INVALID_FIELD;
  if (send->version != kVersion)
    return RTP_SetError(&send->last_error, send->last_error_text, RTP_ERR_INVALID_FIELD, "Invalid version");
  if (send->csrc_count > RTP_MAX_CSRC)
    return RTP_SetError(&send->last_error, send->last_error_text, RTP_ERR_INVALID_FIELD, "Invalid CC (CSRC Count)");
  uint32_t header = RTP_HEADER_BYTES + 4u * send->csrc_count +
                    (send->extension ? 4u + (send->ext_length / 4u) * 4u : 0u);
  if (send->ext_length > RTP_EXTENSION_BUFFER || header + send->payload_length > RTP_PACKET_BUFFER)
    return RTP_SetError(&send->last_error, send->last_error_text, RTP_ERR_INVALID_FIELD, "Invalid payload length");
  uint8_t* packet = send->packet;
  packet[0] = static_cast<uint8_t>((send->version << 6) | ((send->padding & 1) << 5) | ((send->extension & 1) << 4) |
                                   send->csrc_count);
  uint8_t payloadType = send->audio_payload_type;
  if (send->packet_kind == 3) payloadType = send->dtmf_payload_type;
  if (send->packet_kind == 4) payloadType = send->cn_payload_type;
  packet[1] = static_cast<uint8_t>(((send->marker & 1) << 7) | (payloadType & 0x7F));
  write16(packet + 2, send->sequence);
  write32(packet + 4, send->timestamp);
  write32(packet + 8, send->ssrc);
  uint32_t at = RTP_HEADER_BYTES;
  for (uint8_t i = 0; i < send->csrc_count; ++i, at += 4) write32(packet + at, send->csrc[i]);
  if (send->extension) {
    packet[at] = send->ext_profile[0];
    packet[at + 1] = send->ext_profile[1];
    write16(packet + at + 2, static_cast<uint16_t>(send->ext_length / 4));
    memcpy(packet + at + 4, send->ext_data, (send->ext_length / 4u) * 4u);
  }
  uint32_t length = header + send->payload_length;
  int sent = sendto(send->send_socket, reinterpret_cast<const char*>(packet), static_cast<int>(length), 0,
                    reinterpret_cast<const sockaddr*>(&send->peer), sizeof send->peer);
  if (sent < 0)
    return RTP_SetError(&send->last_error, send->last_error_text, RTP_ERR_SEND, "Error in sendto network call");
  send->packet_length = length;
  ++send->packet_count;
  ++send->sequence;
  send->octet_count += static_cast<uint32_t>(sent);
  send->sent_since_report = 1;
  send->last_send_tick = qel_get_tick_count();
  return RTP_OK;
}

int RTP_Sys_Recv_Rtp_Packet(RtpContext* recv, uint32_t* length, uint32_t frameStep) {
  if (!recv || !recv->packet || !length) return RTP_ERR_INCOMPLETE;
  int channel = MediaMngr_FindChannel(recv->recv_socket);
  if (channel < 0) return RTP_ERR_INCOMPLETE;
  uint32_t size = 0;
  if (RVB_Pop_RingBuff(channel, recv->packet, RTP_PACKET_BUFFER, &size) != 0) {
    MEDIA_TRACE(kFile, kLevel, "RVB_PopRingBuf returned Error----------\n");
    MEDIA_TRACE(kFile, kLevel, "Values returned by :RVB_Pop_RingBuff: is  numberof bytes (%d)\n", static_cast<int>(size));
    return RTP_ERR_INCOMPLETE;
  }
  *length = size;
  const uint8_t* packet = recv->packet;
  if (size < RTP_HEADER_BYTES)
    return RTP_SetError(&recv->last_error, recv->last_error_text, RTP_ERR_INCOMPLETE, "Received incomplete RTP packet");
  uint32_t arrival = qel_get_tick_count();
  if ((packet[0] >> 6) != kVersion)
    return RTP_SetError(&recv->last_error, recv->last_error_text, RTP_ERR_INVALID_RECEIVED,
                        "Invalid version received");
  uint32_t padding = 0;
  uint32_t end = header_end(packet, size, &padding);
  if (end == 0)
    return RTP_SetError(&recv->last_error, recv->last_error_text, RTP_ERR_INCOMPLETE, "Received incomplete RTP packet");
  recv->packet_length = size;
  recv->version = kVersion;
  recv->padding = (packet[0] >> 5) & 1;
  recv->extension = (packet[0] >> 4) & 1;
  recv->csrc_count = packet[0] & 0x0F;
  recv->marker = packet[1] >> 7;
  recv->audio_payload_type = packet[1] & 0x7F;
  uint16_t sequence = read16(packet + 2);
  if (recv->sequence > 1000 && sequence < 10 && recv->packet_count > 0) ++recv->cycles;
  recv->sequence = sequence;
  recv->timestamp = read32(packet + 4);
  recv->ssrc = read32(packet + 8);
  uint32_t at = RTP_HEADER_BYTES;
  for (uint8_t i = 0; i < recv->csrc_count; ++i, at += 4) recv->csrc[i] = read32(packet + at);
  recv->ext_length = 0;
  if (recv->extension) {
    recv->ext_profile[0] = packet[at];
    recv->ext_profile[1] = packet[at + 1];
    uint32_t bytes = 4u * read16(packet + at + 2);
    uint32_t kept = bytes < RTP_EXTENSION_BUFFER ? bytes : RTP_EXTENSION_BUFFER;
    if (recv->ext_data) memcpy(recv->ext_data, packet + at + 4, kept);
    recv->ext_length = static_cast<uint16_t>(recv->ext_data ? kept : 0);
  }
  recv->payload = recv->packet + end;
  recv->payload_length = size - end - padding;
  if (recv->marker == 1) g_expectedArrival += frameStep;
  uint32_t transit = absolute_difference(arrival, g_expectedArrival);
  if (recv->packet_count == 0) {
    recv->base_sequence = sequence;
  } else {
    uint32_t d = absolute_difference(transit, recv->last_transit);
    recv->jitter = recv->jitter + d / 16 - (recv->jitter + 8) / 16;
  }
  ++recv->packet_count;
  recv->octet_count += size;
  recv->last_transit = transit;
  recv->received_since_report = 1;
  recv->last_sequence = sequence;
  return RTP_OK;
}

void RTP_ResetArrivalClock(void) { g_expectedArrival = 0; }

}  // extern "C"

// Media receive channels: one fixed ring of datagrams per media receive socket, filled on
// the polling thread and emptied by the RTP and RTCP receive functions.
#pragma once
#include <stdint.h>

#include <winsock2.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MEDIA_CHANNELS 4
#define MEDIA_RING_SLOTS 10
#define MEDIA_RING_SLOT_BYTES 6000
#define MEDIA_CHANNEL_FREE 0xFFFFFFFFu

// MediaRecvSocketType
#define MEDIA_SOCKET_RTP 0
#define MEDIA_SOCKET_RTCP 1

typedef struct MediaRingSlot {
  uint8_t data[MEDIA_RING_SLOT_BYTES];
  uint32_t length;
  uint8_t full;
  uint32_t source_address;  // where the datagram came from: IPv4 in network order
  uint16_t source_port;     // host order
} MediaRingSlot;

typedef struct MediaRecvChannel {
  uint32_t socket;  // MEDIA_CHANNEL_FREE when free
  uint16_t session;
  uint16_t socket_type;
  MediaRingSlot ring[MEDIA_RING_SLOTS];
  uint8_t read_index;
  uint8_t write_index;
} MediaRecvChannel;

extern MediaRecvChannel g_mediaChannels[MEDIA_CHANNELS];

// 0; 1 when no receive channel is free (the socket is polled and its datagrams dropped);
// -1 when the polling table is full.
int MediaMngr_RegisterSocket(SOCKET socket);
int MediaMngr_UnregisterSocket(SOCKET socket);
int RVB_FD_ADD_TO_SELECT_TABLE(SOCKET socket);
int RVB_FD_REMOVE_FROM_TABLE(SOCKET socket);
int RVB_ASYNC_FD_SET(SOCKET socket, uint16_t session, uint16_t socketType);
int MediaMngr_FindChannel(SOCKET socket);
int MediaMngr_InitChannels(void);
void RVB_Init_Dec_RingBuff(void);
int RVB_Push_RingBuff(int channel, SOCKET socket);
// The datagram the last push stored, or null; and its removal (a datagram not for the call).
const MediaRingSlot* RVB_Newest_RingBuff(int channel);
void RVB_Drop_Newest_RingBuff(int channel);
// Copies the oldest datagram into destination (capacity bytes). 1 when the read slot is
// empty or the datagram does not fit (it is then dropped with a trace).
int RVB_Pop_RingBuff(int channel, uint8_t* destination, uint32_t capacity, uint32_t* length);
// Reads and drops one datagram of a socket that has no channel.
void MediaMngr_DrainSocket(SOCKET socket);

#ifdef __cplusplus
}
#endif

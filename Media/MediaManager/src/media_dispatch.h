// Receive and send dispatch of the media manager's sessions: the polling thread's receive
// hook for every media socket, the RTP and RTCP receive handlers, the send handler of the
// scheduler thread and the announcement of received RTCP APP packets.
#pragma once
#include <stdint.h>

#include <winsock2.h>

#include "media_mngr.h"
#include "media_send_request.h"

#ifdef __cplusplus
extern "C" {
#endif

// Type of the message that announces a received RTCP APP packet to the application.
#define MEDIA_APP_MESSAGE_TYPE 254

// The poll callback of every media socket.
void RVB_MediaAsyncSelect_Callback(SOCKET socket, int event, int reserved1, int reserved2);
// 0; 1 when the datagram could not be read.
int SIPStack_MM_MediaRecvCallback(SOCKET socket);
// 1 handled; 0 the session is not active.
int MediaMngr_HandleRtpRecv(uint16_t sessionId);
int MediaMngr_HandleRtcpRecv(uint16_t sessionId);
// Frees the request. 1 when at least one frame was taken; 0 otherwise.
int MediaMngr_HandleRtpSend(MediaSendRequest* request);
int MediaMngr_ProcessRTCPPacket(MediaSession* session);
// Frees the copies of the RTCP APP queue (manager shutdown).
void MediaMngr_FreeAppQueue(void);

#ifdef __cplusplus
}
#endif

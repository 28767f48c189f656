// Receive and send dispatch of the media manager's sessions.
#include "media_dispatch.h"

#include <stdlib.h>
#include <string.h>

#include "media_channel.h"
#include "media_source.h"
#include "media_trace.h"
#include "qel_platform.h"
#include "qos_controller.h"
#include "sipstk_msgq.h"

MediaRtcpAppQueue g_rtcpAppQueue;

namespace {

constexpr const char* kFile = "media_dispatch";
constexpr uint32_t kLevel = QEL_TRACE_LEVEL_PLATFORM;
constexpr uint16_t kVideoPayloadType = 34;
constexpr uint32_t kVideoFrameMs = 66;
constexpr uint32_t kAudioFrameMs = 80;
constexpr uint8_t kAppQueueSlots = 10;

// Keeps a copy of the received APP packet in the queue's next slot; the slot's earlier
// copy is freed. False when memory runs out.
bool queue_app_copy(const RtcpContext* received) {
  uint8_t* data = static_cast<uint8_t*>(malloc(RTCP_APP_BUFFER));
  if (!data) return false;
  memcpy(data, received->app_data, RTCP_APP_BUFFER);
  RtcpContext& slot = g_rtcpAppQueue.entries[g_rtcpAppQueue.write_index];
  free(slot.app_data);
  slot = *received;
  slot.packet = nullptr;
  slot.compound_next = nullptr;
  slot.sdes_chunks = nullptr;
  slot.sdes_chunk_count = 0;
  slot.app_data = data;
  g_rtcpAppQueue.write_index = static_cast<uint8_t>((g_rtcpAppQueue.write_index + 1) % kAppQueueSlots);
  return true;
}

uint16_t entry_session(void* data, uint32_t length) {
  uint16_t id = length >= 1 && data ? *static_cast<uint8_t*>(data) : MEDIA_ACTIVE_FREE;
  free(data);
  return id;
}

}  // namespace

extern "C" {

void RVB_MediaAsyncSelect_Callback(SOCKET socket, int, int, int) { SIPStack_MM_MediaRecvCallback(socket); }

int SIPStack_MM_MediaRecvCallback(SOCKET socket) {
  // Never waits for the media lock: a session operation holding it may be waiting for this
  // hook to end. The socket stays readable and is seen again on the next poll.
  if (!MediaMngr_TryLock()) return 0;
  int rc = 0;
  int channel = MediaMngr_FindChannel(socket);
  if (channel < 0) {
    MediaMngr_DrainSocket(socket);
  } else if (RVB_Push_RingBuff(channel, socket) != 0) {
    MEDIA_TRACE(kFile, kLevel, "MediaMngr_AsyncSelect_Callback: RVB_Push_RingBuff failed\n");
    rc = 1;
  } else if (!MediaMngr_FromPeer(MediaMngr_ActiveSession(g_mediaChannels[channel].session),
                                 g_mediaChannels[channel].socket_type, RVB_Newest_RingBuff(channel))) {
    RVB_Drop_Newest_RingBuff(channel);  // a third host's: not the call's media
  } else {
    const MediaRecvChannel& bound = g_mediaChannels[channel];
    switch (bound.socket_type) {
      case MEDIA_SOCKET_RTP: MediaMngr_HandleRtpRecv(bound.session); break;
      case MEDIA_SOCKET_RTCP: MediaMngr_HandleRtcpRecv(bound.session); break;
      default: break;
    }
  }
  MediaMngr_Unlock();
  return rc;
}

int MediaMngr_HandleRtpRecv(uint16_t sessionId) {
  MediaLockGuard guard;
  MediaSession* session = MediaMngr_ActiveSession(sessionId);
  if (!session) return 0;
  session->recv_frame_time = session->payload_type == kVideoPayloadType ? kVideoFrameMs : kAudioFrameMs;
  RtpContext* recv = session->rtp_recv;
  uint32_t length = 0;
  if (!recv || RTP_Sys_Recv_Rtp_Packet(recv, &length, session->recv_frame_time) != RTP_OK) return 1;
  if (g_mediaMngr.dtmf_payload_type != 0 && recv->audio_payload_type == recv->dtmf_payload_type) return 1;
  // Only the session's own payload type and comfort noise reach the codec.
  bool own = recv->audio_payload_type == static_cast<uint8_t>(session->payload_type) ||
             recv->audio_payload_type == recv->cn_payload_type;
  if (own && session->codec.put) session->codec.put(recv);
  return 1;
}

int MediaMngr_HandleRtcpRecv(uint16_t sessionId) {
  MediaLockGuard guard;
  MediaSession* session = MediaMngr_ActiveSession(sessionId);
  if (!session || !session->rtcp_recv || !session->rtcp_send) return 0;
  MEDIA_TRACE(kFile, kLevel, "MEDIA MGR THREAD:  Calling RTCP Receiving Functionlity\n");
  uint32_t length = 0;
  if (RTP_Sys_Recv_Rtcp_Packet(session->rtcp_recv, session->rtcp_send->ssrc, &length, session->interval) != RTP_OK) {
    MEDIA_TRACE(kFile, kLevel, "Sys Recv RTCP Packet returned Error\n");
    return 1;
  }
  ++session->rtcp_received;
  MediaMngr_ProcessRTCPPacket(session);
  MEDIA_TRACE(kFile, kLevel, "Calling MULTIMEDIA QOS CONTROLLER\n");
  MultiMedia_QoS_Controller(session);
  return 1;
}

int MediaMngr_ProcessRTCPPacket(MediaSession* session) {
  if (!session || !session->rtcp_recv || session->rtcp_recv->packet_type != RTCP_APP) return 0;
  // At most one message per session and second, so that a flood of APP packets cannot push
  // the stack's own messages out of the application's message box.
  uint32_t second = qel_get_tick_count() / 1000;
  if (session->app_posted && session->app_post_second == second) return 0;
  if (!queue_app_copy(session->rtcp_recv)) {
    g_mediaMngr.last_error = MEDIA_ERR_POOL;
    return -1;
  }
  session->app_posted = 1;
  session->app_post_second = second;
  if (SIPStack_MM_PushEvt(MEDIA_APP_MESSAGE_TYPE, session->owner_id & 0xFF, nullptr, 0) != 0) {
    g_mediaMngr.last_error = MEDIA_ERR_POST;
    return -1;
  }
  return 0;
}

int MediaMngr_HandleRtpSend(MediaSendRequest* request) {
  MediaLockGuard guard;
  MediaFrameNode* list = nullptr;
  uint16_t sessionId = MEDIA_ACTIVE_FREE;
  uint32_t kind = 0;
  if (request) {
    sessionId = request->session_id;
    kind = request->payload_kind;
    free(request);
  }
  MediaSession* session = MediaMngr_ActiveSession(sessionId);
  if (!session) return 0;
  if (!(session->enabled & MEDIA_MASK_SEND)) {
    MEDIA_TRACE(kFile, kLevel, "MediaMngrHandleRTPSendEvent:  MEDIA_SEND session disabled\n");
    return 0;
  }
  if (kind == MEDIA_SEND_DTMF) {
    if (session->dtmf.encode) session->dtmf.encode(&list);
  } else if (session->codec.get) {
    session->codec.get(&list);
  }
  RtpContext* send = session->rtp_send;
  for (MediaFrameNode* node = list; node && send; node = node->next) {
    uint32_t length = node->length;
    if (length > RTP_PACKET_BUFFER - RTP_HEADER_BYTES) length = RTP_PACKET_BUFFER - RTP_HEADER_BYTES;
    send->marker = node->marker;
    send->timestamp = node->timestamp;
    send->packet_kind = node->packet_kind;
    send->payload_length = length;
    memcpy(send->packet + RTP_HEADER_BYTES, node->data, length);
    if (RTP_Sys_Send_Rtp_Packet(send) != RTP_OK) g_mediaMngr.last_error = MEDIA_ERR_SEND;
  }
  int taken = list ? 1 : 0;
  MediaMngr_FreeFrameList(list);
  return taken;
}

void MediaMngrHandleRTPSendEvent(void* data, uint32_t length) {
  if (data && length < sizeof(MediaSendRequest)) {
    free(data);
    data = nullptr;
  }
  MediaMngr_HandleRtpSend(static_cast<MediaSendRequest*>(data));
}

void MediaMngrHandleRTPRecvEvent(void* data, uint32_t length) { MediaMngr_HandleRtpRecv(entry_session(data, length)); }

void MediaMngrHandleRTCPRecvEvent(void* data, uint32_t length) {
  MediaMngr_HandleRtcpRecv(entry_session(data, length));
}

void MediaMngr_FreeAppQueue(void) {
  MediaLockGuard guard;
  for (RtcpContext& entry : g_rtcpAppQueue.entries) {
    free(entry.app_data);
    entry = RtcpContext{};
  }
  g_rtcpAppQueue.write_index = 0;
}

}  // extern "C"

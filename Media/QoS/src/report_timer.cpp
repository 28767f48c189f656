// The RTCP report timer of an enabled media session: one per session, re-armed with the
// report interval after every report.
#include <stdint.h>
#include <string.h>

#include "media_mngr.h"
#include "media_trace.h"
#include "qos_controller.h"

namespace {

constexpr const char* kFile = "qos_controller";
constexpr uint32_t kLevel = QEL_TRACE_LEVEL_PLATFORM;
constexpr uintptr_t kIdBits = 4;

// The timer's context names the session and the arming it belongs to, so that an expiry
// of a timer stopped meanwhile (or of an earlier session in the slot) does nothing.
void* token(const MediaSession* session) {
  uintptr_t id = static_cast<uintptr_t>(session - g_mediaMngr.sessions);
  return reinterpret_cast<void*>((static_cast<uintptr_t>(session->generation) << kIdBits) | id);
}

MediaSession* session_of(void* context) {
  uintptr_t value = reinterpret_cast<uintptr_t>(context);
  uintptr_t id = value & ((1u << kIdBits) - 1);
  if (id >= MEDIA_MAX_SESSIONS) return nullptr;
  MediaSession* session = &g_mediaMngr.sessions[id];
  if (!session->in_use || !session->timer_armed || !session->enabled ||
      static_cast<uint32_t>(value >> kIdBits) != session->generation)
    return nullptr;
  return session;
}

void arm(MediaSession* session) {
  SipTimerRecord* record = session->report_timer;
  memset(record, 0, sizeof *record);
  ++session->generation;
  record->context = token(session);
  record->timeout = static_cast<int32_t>(session->interval ? session->interval->interval : RTCP_MIN_INTERVAL_MS);
  record->fptr_callback = [](void* context) { RTCP_Generate_Report(context); };
  session->timer_armed = SIPStack_Timer_Request(g_mediaMngr.timer_ctx, record, SIP_TIMER_START) == 0 ? 1 : 0;
}

}  // namespace

extern "C" {

void Generate_Report_Timer(MediaSession* session) {
  if (!session || !session->report_timer) return;
  g_mediaMngr.timer_ctx = SIPStack_MM_GetTimerCtx();
  if (!g_mediaMngr.timer_ctx) return;
  arm(session);
}

int RTCP_Generate_Report(void* context) {
  MediaMngr_Lock();
  MediaSession* session = session_of(context);
  if (!session) {
    MediaMngr_Unlock();
    return 0;
  }
  session->timer_armed = 0;
  bool receive = session->enabled & MEDIA_MASK_RECEIVE, send = session->enabled & MEDIA_MASK_SEND;
  if (send) {
    int rc = RTP_Sys_Send_Rtcp_SR_Packet(session->rtcp_send, session->rtcp_recv, session->rtp_send, session->rtp_recv);
    if (rc != 0) MEDIA_TRACE(kFile, kLevel, "Return value of RTP_Sys_Send_Rtcp_SR_Packet is %d\n", rc);
    session->interval->we_sent = 1;
  } else if (receive) {
    session->rtcp_send->count = 1;
    int rc = RTP_Sys_Send_Rtcp_RR_Packet(session->rtcp_send, session->rtcp_recv, session->rtp_recv);
    if (rc != 0) MEDIA_TRACE(kFile, kLevel, "Return value of RTP_Sys_Send_Rtcp_RR_Packet is %d\n", rc);
  }
  if (send || receive) {
    RTP_Set_Rtcp_Transmission_Intreval(session->interval);
    arm(session);
  }
  MediaMngr_Unlock();
  return 0;
}

}  // extern "C"

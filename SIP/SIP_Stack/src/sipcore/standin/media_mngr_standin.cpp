// Stand-in for the media manager until the engine defines it: start and stop, the media-ring
// handlers, and a recording fake of the own media path's sessions that gives the manager's
// results. It leaves the voice engine alone: starting it is the real manager's work. The ring's request
// buffers belong to the handler, so they are freed here as the engine would.
#include <stdlib.h>

#include "media_standin.h"
#include "qel_trace.h"
#include "sipstk_media.h"
#include "sipstk_types.h"

namespace {

constexpr int kSessions = 10;
constexpr uint16_t kNone = 0xFFFF;
// MediaMngrError values the fake reports.
constexpr int kNoFreeSession = -7001;
constexpr int kNotInUse = -7002;
constexpr int kInvalidCodec = -7003;

struct FakeSession {
  bool inUse;
  uint32_t enabled;
};
FakeSession g_sessions[kSessions];
int g_lastError;

FakeSession* session_at(uint16_t id) { return id < kSessions && g_sessions[id].inUse ? &g_sessions[id] : nullptr; }

int fail(int error) {
  g_lastError = error;
  return -1;
}

}  // namespace

extern "C" {

uint8_t media_bye_pending;

int MediaMngr_Init(void) {
  MediaStandin_Record(__func__);
  return 0;
}

int MediaMngr_Shutdown(void) {
  MediaStandin_Record(__func__);
  for (FakeSession& s : g_sessions) s = FakeSession{};
  return 0;
}

void MediaMngrHandleRTPSendEvent(void* data, uint32_t) {
  MediaStandin_Record(__func__);
  free(data);
}

void MediaMngrHandleRTPRecvEvent(void* data, uint32_t) {
  MediaStandin_Record(__func__);
  free(data);
}

void MediaMngrHandleRTCPRecvEvent(void* data, uint32_t) {
  MediaStandin_Record(__func__);
  free(data);
}

int QEL_MediaMngr_CreateSession(uint16_t ownerId, uint16_t localRtpPort, uint16_t* sessionId,
                                uint32_t bandwidth) {
  MediaStandin_Recordf(__func__, "%u %u %u", ownerId, localRtpPort, bandwidth);
  if (!sessionId) return -1;
  for (uint16_t id = 0; id < kSessions; id++) {
    if (g_sessions[id].inUse) continue;
    g_sessions[id] = FakeSession{true, 0};
    *sessionId = id;
    return 0;
  }
  *sessionId = kNone;
  return fail(kNoFreeSession);
}

int MediaMngr_SetSessionParams(uint16_t sessionId, uint16_t payloadType, const char* remoteAddress,
                               uint16_t remotePort, int16_t reserved, int16_t comfortNoise,
                               int8_t dtmfPayloadType) {
  MediaStandin_Recordf(__func__, "%u %u %s %u %d %d %d", sessionId, payloadType,
                       remoteAddress ? remoteAddress : "-", remotePort, reserved, comfortNoise,
                       dtmfPayloadType);
  if (!session_at(sessionId)) return fail(kNotInUse);
  if (payloadType != 0 && payloadType != 8 && payloadType != 34 && payloadType != 97)
    return fail(kInvalidCodec);
  return 0;
}

int MediaMngr_EnableSession(uint16_t sessionId, uint32_t mask) {
  MediaStandin_Recordf(__func__, "%u %u", sessionId, mask);
  FakeSession* s = session_at(sessionId);
  if (!s) return fail(kNotInUse);
  s->enabled |= mask & 7u;
  return 0;
}

int MediaMngr_DisableSession(uint16_t sessionId, uint32_t mask) {
  MediaStandin_Recordf(__func__, "%u %u", sessionId, mask);
  FakeSession* s = session_at(sessionId);
  if (!s) return fail(kNotInUse);
  s->enabled &= (mask & 32u) ? 0u : ~mask;
  return 0;
}

int MediaMngr_ReleaseSession(uint16_t sessionId) {
  MediaStandin_Recordf(__func__, "%u", sessionId);
  FakeSession* s = session_at(sessionId);
  if (!s) return fail(kNotInUse);
  if (media_bye_pending) {
    QEL_TRACE(SIPSTK_TRACE_INFO, "Sending RTCP Bye\n");
    media_bye_pending = 0;
  }
  *s = FakeSession{};
  return 0;
}

void RVB_Init_Dec_RingBuff(void) { MediaStandin_Record(__func__); }

}  // extern "C"

// Stand-in for the voice-engine adapter: the session it creates is always id 4.
#include "media_standin.h"
#include "sipstk_media.h"

extern "C" {

int VeAdapter_CreateSession(uint16_t ownerId, uint16_t localRtpPort, uint16_t* sessionId) {
  MediaStandin_Recordf(__func__, "%u %u", ownerId, localRtpPort);
  if (sessionId) *sessionId = 4;
  return 0;
}

int VeAdapter_SetSessionParams(uint16_t sessionId, uint16_t payloadType, const char* remoteAddress,
                               uint16_t remotePort, int16_t reserved, int16_t comfortNoise,
                               int8_t dtmfPayloadType) {
  MediaStandin_Recordf(__func__, "%u %u %s %u %d %d %d", sessionId, payloadType,
                       remoteAddress ? remoteAddress : "-", remotePort, reserved, comfortNoise,
                       dtmfPayloadType);
  return payloadType == 0 || payloadType == 8 ? 0 : -7003;
}

int VeAdapter_EnableSession(uint16_t sessionId, uint32_t mask) {
  MediaStandin_Recordf(__func__, "%u %u", sessionId, mask);
  return 0;
}

int VeAdapter_DisableSession(uint16_t sessionId, uint32_t mask) {
  MediaStandin_Recordf(__func__, "%u %u", sessionId, mask);
  return 0;
}

int VeAdapter_ReleaseSession(void) {
  MediaStandin_Record(__func__);
  return 0;
}

}  // extern "C"

// Stand-in for the voice-engine adapter: the session it creates is always id 4.
#include "media_standin.h"
#include "sipstk_media.h"

extern "C" {

int VeAdapter_CreateSession(uint16_t, uint16_t, uint16_t* sessionId) {
  MediaStandin_Record(__func__);
  if (sessionId) *sessionId = 4;
  return 0;
}

int VeAdapter_SetSessionParams(uint16_t, uint16_t payloadType, const char*, uint16_t, int16_t,
                               int16_t, int8_t) {
  MediaStandin_Record(__func__);
  return payloadType == 0 || payloadType == 8 ? 0 : -7003;
}

int VeAdapter_EnableSession(uint16_t, uint32_t) {
  MediaStandin_Record(__func__);
  return 0;
}

int VeAdapter_DisableSession(uint16_t, uint32_t) {
  MediaStandin_Record(__func__);
  return 0;
}

int VeAdapter_ReleaseSession(void) {
  MediaStandin_Record(__func__);
  return 0;
}

}  // extern "C"

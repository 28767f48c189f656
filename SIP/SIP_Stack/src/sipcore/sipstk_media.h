// What the core calls of the media engine: its start and stop, the handlers of the media
// ring's entries and the voice-engine adapter.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum MediaEventKind {
  MEDIA_EVENT_RTP_SEND = 0,
  MEDIA_EVENT_RTP_RECV = 1,
  MEDIA_EVENT_RTCP_RECV = 2,
} MediaEventKind;

int MediaMngr_Init(void);
int MediaMngr_Shutdown(void);
void MediaMngrHandleRTPSendEvent(void* data, uint32_t length);
void MediaMngrHandleRTPRecvEvent(void* data, uint32_t length);
void MediaMngrHandleRTCPRecvEvent(void* data, uint32_t length);

int VeAdapter_CreateSession(uint16_t ownerId, uint16_t localRtpPort, uint16_t* sessionId);
int VeAdapter_SetSessionParams(uint16_t sessionId, uint16_t payloadType,
                               const char* remoteAddress, uint16_t remotePort, int16_t reserved,
                               int16_t comfortNoise, int8_t dtmfPayloadType);
int VeAdapter_EnableSession(uint16_t sessionId, uint32_t mask);
int VeAdapter_DisableSession(uint16_t sessionId, uint32_t mask);
int VeAdapter_ReleaseSession(void);

// The own media path's sessions (payload types other than 0 and 8).
int QEL_MediaMngr_CreateSession(uint16_t ownerId, uint16_t localRtpPort, uint16_t* sessionId,
                                uint32_t bandwidth);
int MediaMngr_SetSessionParams(uint16_t sessionId, uint16_t payloadType, const char* remoteAddress,
                               uint16_t remotePort, int16_t reserved, int16_t comfortNoise,
                               int8_t dtmfPayloadType);
int MediaMngr_EnableSession(uint16_t sessionId, uint32_t mask);
int MediaMngr_DisableSession(uint16_t sessionId, uint32_t mask);
int MediaMngr_ReleaseSession(uint16_t sessionId);
void RVB_Init_Dec_RingBuff(void);

// Set to 1 when the stack sends a BYE: the next release of a media manager session then
// sends an RTCP BYE and clears it.
extern uint8_t media_bye_pending;

#ifdef __cplusplus
}
#endif

// The voice-engine kit: one process-wide engine that carries a call's audio (capture and
// playout, G.711, RTP/RTCP, jitter buffer, echo/noise/gain/voice detection, RFC 4733 DTMF).
// Every operation returns 1 done or 0 refused; there is one channel, 0. Operations may be
// called from any thread; the observer is never called while the engine holds a lock.
#pragma once
#include <stdint.h>

#include "windef_ce.h"

// A codec as the engine's send and receive operations take it.
struct VeCodecRecord {
  int32_t pltype;       // RTP payload type
  WCHAR plname[32];     // "PCMU" or "PCMA"
  int32_t plfreq;       // sampling frequency, 8000
  int32_t pacsize;      // packet size in milliseconds, 20
  int32_t lastword;     // 0
};
static_assert(sizeof(VeCodecRecord) == 80, "engine codec record layout");

// Error code reported through OnError when no packet arrived within the packet time-out.
#define VE_ERROR_PACKET_TIMEOUT 3001

// The engine's callbacks: errors from its surveillance thread, trace texts from any thread.
class GipsVoiceEngineObserver {
 public:
  virtual void OnError(int errorCode, int channel) = 0;
  virtual void OnTrace(const WCHAR* text) = 0;

 protected:
  ~GipsVoiceEngineObserver() = default;
};

class GipsPocketPcVoiceEngine {
 public:
  virtual int GIPS_PPC_VE_Init(int, int, int) = 0;
  virtual int GIPS_PPC_VE_Close() = 0;
  virtual int GIPS_PPC_VE_SetObserver(GipsVoiceEngineObserver* observer) = 0;

  virtual int GIPS_PPC_VE_SetSendCodec(const VeCodecRecord* codec, int channel) = 0;
  virtual int GIPS_PPC_VE_SetRecPayloadType(const VeCodecRecord* codec, int channel) = 0;
  virtual int GIPS_PPC_VE_SetDTMFPayloadType(int payloadType, int channel) = 0;
  virtual int GIPS_PPC_VE_SetDestinationIp(const WCHAR* address, int channel) = 0;
  // rtcpPort 0: port + 1.
  virtual int GIPS_PPC_VE_SetDestinationUdpPort(int port, int channel, int rtcpPort) = 0;
  virtual int GIPS_PPC_VE_SetReceivingUdpPort(int port, int channel, int, int) = 0;

  virtual int GIPS_PPC_VE_StartSend(int channel) = 0;
  virtual int GIPS_PPC_VE_StopSend(int channel) = 0;
  virtual int GIPS_PPC_VE_StartReceiving(int channel) = 0;
  virtual int GIPS_PPC_VE_StopReceiving(int channel) = 0;
  virtual int GIPS_PPC_VE_StartPlayOut(int channel) = 0;
  virtual int GIPS_PPC_VE_StopPlayOut(int channel) = 0;

  virtual int GIPS_PPC_VE_MuteRecord() = 0;
  virtual int GIPS_PPC_VE_UnMuteRecord() = 0;
  virtual int GIPS_PPC_VE_MutePlayOut() = 0;
  virtual int GIPS_PPC_VE_UnMutePlayOut() = 0;
  virtual int GIPS_PPC_VE_SetWaveOutVolume(int volume) = 0;
  virtual int GIPS_PPC_VE_GetWaveOutHandle(HANDLE* handle) = 0;

  virtual int GIPS_PPC_VE_EnableRTCP(int on, int channel) = 0;
  virtual int GIPS_PPC_VE_SetRTCPCNAME(const WCHAR* name, int channel) = 0;
  virtual int GIPS_PPC_VE_SetPacketTimeout(int enable, int seconds, int channel) = 0;

  virtual int GIPS_PPC_VE_SetDTMFFeedbackStatus(int on, int channel) = 0;
  virtual int GIPS_PPC_VE_SendDTMF(int eventNumber, int inBand, int channel) = 0;

  // side: 0 the sending side, 1 the playout side.
  virtual int GIPS_PPC_VE_SetVADStatus(int on) = 0;
  virtual int GIPS_PPC_VE_SetVADType(int type) = 0;
  virtual int GIPS_PPC_VE_SetNRStatus(int on, int side = 0) = 0;
  virtual int GIPS_PPC_VE_SetNRPolicy(int policy, int side = 0) = 0;
  virtual int GIPS_PPC_VE_SetECStatus(int on) = 0;
  virtual int GIPS_PPC_VE_SetECType(int type) = 0;
  virtual int GIPS_PPC_VE_SetECAttenuation(int attenuation) = 0;
  virtual int GIPS_PPC_VE_SetAGCStatus(int on) = 0;
  virtual int GIPS_PPC_VE_SetPlayOutScaling(float scaling) = 0;

 protected:
  ~GipsPocketPcVoiceEngine() = default;
};

// The process's engine.
GipsPocketPcVoiceEngine* VoiceEngineKit_Get();

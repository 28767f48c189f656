// RFC 2833 telephone events of the own media path.
#include "dtmf_codec.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "media_mngr.h"
#include "media_send_request.h"
#include "media_trace.h"
#include "qel_platform.h"
#include "sipstk_timer.h"

namespace {

constexpr const char* kFile = "Dtmf_codec";
constexpr uint32_t kLevel = QEL_TRACE_LEVEL_PLATFORM;
constexpr uint8_t kEndBit = 0x80;
constexpr uint8_t kEndRepeats = 3;

struct DtmfEncoderState {
  MediaBuffer* dtmf_buf;
  bool DTMF_Start_Flag;
  bool endFlag;
  uint32_t keyDownTick;
  uint32_t eventTimestamp;
  uint8_t retransmissions;
  uint8_t* last_packet_payload;
  SipTimerRecord PayloadTimer;
  SipTimerContext* timerCtx;
  // One timer chain: a start makes a new token that the expiry must carry, so an expiry of
  // a stopped or replaced timer, or one after the uninit, does nothing.
  uintptr_t timerToken;
  bool timerRunning;
};

DtmfEncoderState g_dtmf;
// Guards the state between the key thread, the timer's expiry thread and the session's
// enable and disable.
std::mutex g_dtmfLock;

uint16_t duration_since_key_down() {
  uint32_t duration = (qel_get_tick_count() - g_dtmf.keyDownTick) * 8;
  return static_cast<uint16_t>(duration);
}

void start_timer() {
  if (!g_dtmf.timerCtx) return;
  g_dtmf.PayloadTimer.context = reinterpret_cast<void*>(++g_dtmf.timerToken);
  g_dtmf.timerRunning = SIPStack_Timer_Request(g_dtmf.timerCtx, &g_dtmf.PayloadTimer, SIP_TIMER_START) == 0;
}

void stop_timer() {
  if (!g_dtmf.timerRunning) return;
  g_dtmf.timerRunning = false;
  ++g_dtmf.timerToken;
  SIPStack_Timer_Request(g_dtmf.timerCtx, &g_dtmf.PayloadTimer, SIP_TIMER_STOP);
}

// Queues the payload as a DTMF frame. False when the pool is full.
bool queue_payload(const uint8_t* payload, uint32_t marker) {
  MediaFrame* slot = MediaBuffer_NextWrite(g_dtmf.dtmf_buf);
  if (!slot) return false;
  memcpy(slot->data, payload, DTMF_PAYLOAD_BYTES);
  slot->length = DTMF_PAYLOAD_BYTES;
  slot->packet_kind = MEDIA_PACKET_DTMF;
  slot->marker = marker;
  slot->timestamp = g_dtmf.keyDownTick;
  slot->cn_flag = 0;
  slot->in_use = 1;
  MediaBuffer_CommitWrite(g_dtmf.dtmf_buf);
  return true;
}

// Asks the scheduler thread to send the queued packet. False when no request was made.
bool post_request() {
  uint8_t sessionId = static_cast<uint8_t>(g_dtmf.dtmf_buf->session_id);
  MEDIA_TRACE(kFile, kLevel, "DTMF_Encoder_Callback: SessionID = %d", sessionId);
  if (MediaSendRequest_Post(sessionId, MEDIA_SEND_DTMF) == 1) {
    MEDIA_TRACE(kFile, kLevel, "Qel_DTMF_CallBack: malloc for ptri8_packetdata failed \n ");
    return false;
  }
  return true;
}

}  // namespace

extern "C" {

int QELIMS_Send_DTMF(uint32_t eventNumber, uint32_t keyState) {
  Qel_DTMF_CallBack(static_cast<uint16_t>(keyState), static_cast<uint16_t>(eventNumber), 0, DTMF_VOLUME);
  return 1;
}

int DTMF_Init(MediaBuffer* pool, uint16_t sessionId) {
  MEDIA_TRACE(kFile, kLevel, " Entering DTMF_Init\n");
  std::lock_guard<std::mutex> guard(g_dtmfLock);
  if (AllocateFrames(pool, DTMF_POOL_FRAMES, DTMF_FRAME_BYTES) != 0) {
    MEDIA_TRACE(kFile, kLevel, "DTMF_Init:  AllocateFrames for dtmf_buf failed\n");
    return -1;
  }
  g_dtmf.dtmf_buf = pool;
  pool->session_id = sessionId;
  MEDIA_TRACE(kFile, kLevel, "DTMF_Init: Session ID = %d\n", sessionId);
  if (!g_dtmf.timerCtx) g_dtmf.timerCtx = SIPStack_MM_GetTimerCtx();
  if (!g_dtmf.timerCtx) return -1;
  g_dtmf.PayloadTimer = SipTimerRecord{};
  g_dtmf.PayloadTimer.timeout = DTMF_TIMER_MS;
  g_dtmf.PayloadTimer.fptr_callback = DTMF_Retransmit_LastPkt;
  g_dtmf.timerRunning = false;
  MEDIA_TRACE(kFile, kLevel, "Timer Interval Dtmf %d\n", DTMF_TIMER_MS);
  free(g_dtmf.last_packet_payload);
  g_dtmf.last_packet_payload = static_cast<uint8_t*>(calloc(1, DTMF_PAYLOAD_BYTES));
  if (!g_dtmf.last_packet_payload) {
    g_dtmf.DTMF_Start_Flag = false;
    MEDIA_TRACE(kFile, kLevel, "  DTMF_Init : malloc for Last packet buffer failed\n");
    return -1;
  }
  g_dtmf.DTMF_Start_Flag = false;
  MEDIA_TRACE(kFile, kLevel, " Exiting DTMF_Init\n");
  return 0;
}

int DTMF_Control(uint32_t start) {
  MEDIA_TRACE(kFile, kLevel, "Entering DTMF_Control: ");
  std::lock_guard<std::mutex> guard(g_dtmfLock);
  if (start == 1 && g_dtmf.last_packet_payload) {
    MEDIA_TRACE(kFile, kLevel, " DTMF_Control: Setting the DTMF_Start_Flag to True \n");
    g_dtmf.DTMF_Start_Flag = true;
  } else {
    MEDIA_TRACE(kFile, kLevel, " DTMF_Control:  the DTMF_Start_Flag has not been set to True \n");
  }
  MEDIA_TRACE(kFile, kLevel, "Exiting DTMF_Control: \n ");
  return 1;
}

int DTMF_UnInit(void) {
  MEDIA_TRACE(kFile, kLevel, " Entering DTMF_UnInit\n");
  std::lock_guard<std::mutex> guard(g_dtmfLock);
  if (!g_dtmf.dtmf_buf && !g_dtmf.last_packet_payload) return 0;  // stopped already
  MediaBuffer_FreeFrames(g_dtmf.dtmf_buf);
  g_dtmf.dtmf_buf = nullptr;
  stop_timer();
  free(g_dtmf.last_packet_payload);
  g_dtmf.last_packet_payload = nullptr;
  MEDIA_TRACE(kFile, kLevel, " DTMF_UnInit : last_packet_payload has been freed\n");
  g_dtmf.DTMF_Start_Flag = false;
  MEDIA_TRACE(kFile, kLevel, " Exiting DTMF_UnInit\n");
  return 0;
}

int Qel_DTMF_CallBack(uint16_t keyState, uint16_t event, uint32_t traced, uint8_t volume) {
  MEDIA_TRACE(kFile, kLevel, "In Qel_DTMF_Callback, evt=%d, wParam=%d, dwParam=%d", keyState, event, traced);
  std::lock_guard<std::mutex> guard(g_dtmfLock);
  if (!g_dtmf.DTMF_Start_Flag || !g_dtmf.dtmf_buf || !g_dtmf.last_packet_payload) {
    MEDIA_TRACE(kFile, kLevel, "Qel_DTMF_CallBack: Exiting as Start Flag is False\n");
    return 0;
  }
  if (event > DTMF_MAX_EVENT) {
    MEDIA_TRACE(kFile, kLevel, "Qel_DTMF_CallBack: Exiting as Other than Named Event are not supported\n");
    return 0;
  }
  switch (keyState) {
    case DTMF_KEY_DOWN:
      g_dtmf.endFlag = false;
      g_dtmf.keyDownTick = qel_get_tick_count();
      break;
    case DTMF_KEY_UP:
      g_dtmf.endFlag = true;
      g_dtmf.retransmissions = 0;
      stop_timer();
      break;
    default:
      break;
  }
  uint16_t duration = duration_since_key_down();
  if (duration == 0) duration = 1;
  uint8_t payload[DTMF_PAYLOAD_BYTES];
  payload[0] = static_cast<uint8_t>(event);
  payload[1] = static_cast<uint8_t>((volume & 0x3F) | (g_dtmf.endFlag ? kEndBit : 0));
  if (g_dtmf.endFlag && payload[0] != g_dtmf.last_packet_payload[0]) {
    MEDIA_TRACE(kFile, kLevel,
                "In Key Release not sending sending the Wparam correctly, hence assigning the event value from "
                "last packet payload event\n");
    payload[0] = g_dtmf.last_packet_payload[0];
  }
  payload[2] = static_cast<uint8_t>(duration >> 8);
  payload[3] = static_cast<uint8_t>(duration);
  memcpy(g_dtmf.last_packet_payload, payload, DTMF_PAYLOAD_BYTES);
  if (!queue_payload(payload, keyState == DTMF_KEY_DOWN ? 1 : 0)) return 0;
  if (!post_request()) return 0;
  MEDIA_TRACE(kFile, kLevel, " Generate PayloadTimer ---------------\n");
  if (!g_dtmf.timerRunning) start_timer();
  return DTMF_PAYLOAD_BYTES;
}

void DTMF_Retransmit_LastPkt(void* context) {
  MEDIA_TRACE(kFile, kLevel, "Entering DTMF_Retransmit_LastPkt: \n ");
  std::lock_guard<std::mutex> guard(g_dtmfLock);
  if (!g_dtmf.timerRunning || reinterpret_cast<uintptr_t>(context) != g_dtmf.timerToken ||
      !g_dtmf.last_packet_payload || !g_dtmf.dtmf_buf)
    return;
  g_dtmf.timerRunning = false;  // this timer has run out
  uint8_t* payload = g_dtmf.last_packet_payload;
  bool ended = (payload[1] & kEndBit) != 0;
  if (ended && g_dtmf.retransmissions >= kEndRepeats) {
    MEDIA_TRACE(kFile, kLevel,
                "The last packet with E=1, will be retransmitted only thrice as per RFC 2833, Delete PayloadTimer "
                "---------------\n");
    return;
  }
  if (!ended) {
    g_dtmf.retransmissions = 0;
    uint16_t duration = duration_since_key_down();
    payload[2] = static_cast<uint8_t>(duration >> 8);
    payload[3] = static_cast<uint8_t>(duration);
  } else {
    ++g_dtmf.retransmissions;
  }
  if (!queue_payload(payload, 0)) return;
  MEDIA_TRACE(kFile, kLevel, "DTMF_Retransmit_LastPkt: SessionID = %d \n", static_cast<int>(g_dtmf.dtmf_buf->session_id));
  if (!post_request()) return;
  MEDIA_TRACE(kFile, kLevel, "Qel_DTMF_rfc2833_Retransmit_LastPkt:  Restarting the Timer\n");
  start_timer();
  MEDIA_TRACE(kFile, kLevel, "Exiting DTMF_Retransmit_LastPkt: \n ");
}

int DTMF_Enc_RTP(MediaFrameNode** list) {
  MEDIA_TRACE(kFile, kLevel, "Entering DTMF_Enc_RTP\n");
  if (!list) return -1;
  *list = nullptr;
  uint8_t data[DTMF_FRAME_BYTES];
  MediaFrame frame{};
  frame.data = data;
  uint32_t keyDownTick = 0;
  {
    std::lock_guard<std::mutex> guard(g_dtmfLock);
    if (MediaBuffer_PopCopy(g_dtmf.dtmf_buf, &frame) != 0) {
      MEDIA_TRACE(kFile, kLevel, " DTMF_Enc_RTP : Pop Frame from Media Buffer for next frame Failed\n");
      return -1;
    }
    keyDownTick = g_dtmf.keyDownTick;
  }
  MediaFrameNode* node = static_cast<MediaFrameNode*>(calloc(1, sizeof(MediaFrameNode)));
  if (!node) {
    MEDIA_TRACE(kFile, kLevel, " DTMF_Enc_RTP : Malloc for Frame List Failed\n");
    return -1;
  }
  if (frame.marker) {
    uint32_t timestamp = 0;
    g_dtmf.eventTimestamp = MediaMngr_GetCaptureTimestamp(&timestamp) ? timestamp : keyDownTick;
  }
  frame.timestamp = g_dtmf.eventTimestamp;
  if (AddFrmToList(node, &frame) != 0) {
    MEDIA_TRACE(kFile, kLevel, " DTMF_Enc_RTP : Adding the Frame list failed\n");
    free(node);
    return -1;
  }
  *list = node;
  MEDIA_TRACE(kFile, kLevel, "Exiting DTMF_Enc_RTP\n");
  return 1;
}

}  // extern "C"

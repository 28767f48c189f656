#include "sipstk_msgq.h"

#include <string.h>

#include "qel_platform.h"
#include "qel_trace.h"

SipMmMsgQueue g_sipMmMsgQueue;

namespace {
uint16_t next_slot(uint16_t index) { return static_cast<uint16_t>((index + 1) % SIP_MM_SLOTS); }
}  // namespace

extern "C" {

int SIPStack_MM_MsgQCreate(SipMmMsgQueue* box) {
  memset(box, 0, sizeof *box);
  box->event = qel_event_create(nullptr, TRUE, FALSE, nullptr);
  qel_mutex_create(&box->lock);
  return 0;
}

int SIPStack_MM_MsgQDestroy(SipMmMsgQueue* box) {
  qel_mutex_destroy(&box->lock);
  qel_event_close(box->event);
  memset(box, 0, sizeof *box);
  return 0;
}

int SIPStack_MM_MsgQPush(SipMmMsgQueue* box, uint8_t type, uint8_t code, const void* data, int16_t length) {
  qel_mutex_lock(&box->lock);
  int bytes = length < 0 ? 0 : length;
  if (bytes >= SIP_MM_PAYLOAD) {
    QEL_TRACE(QEL_TRACE_LEVEL_INFO, "Sip Core: %s\n", "message too long");
    bytes = SIP_MM_PAYLOAD - 1;
  }
  if (!data) bytes = 0;
  SipMmMsg& slot = box->slot[box->write];
  memset(&slot, 0, sizeof slot);
  slot.type = type;
  slot.code = code;
  if (bytes > 0) memcpy(slot.payload, data, static_cast<size_t>(bytes));
  box->write = next_slot(box->write);
  if (box->write == box->read) {
    // Full: the oldest unread message makes room for the new one.
    SipMmMsg& oldest = box->slot[box->read];
    QEL_TRACE(QEL_TRACE_LEVEL_INFO, "Sip Core: %s\n", "Overwriting the header");
    QEL_TRACE(QEL_TRACE_LEVEL_INFO, "Sip Core: dropped message type %u code %u\n", oldest.type, oldest.code);
    memset(&oldest, 0, sizeof oldest);
    box->read = next_slot(box->read);
  }
  qel_event_set(box->event);
  qel_mutex_unlock(&box->lock);
  return 0;
}

int SIPStack_MM_MsgQPop(SipMmMsgQueue* box, SipMmMsg* out) {
  qel_event_wait(box->event);
  qel_mutex_lock(&box->lock);
  SipMmMsg& slot = box->slot[box->read];
  if (slot.type == 0) {
    qel_mutex_unlock(&box->lock);
    return 1;
  }
  memcpy(out, &slot, sizeof slot);
  memset(&slot, 0, sizeof slot);
  box->read = next_slot(box->read);
  if (box->read == box->write) qel_event_reset(box->event);
  qel_mutex_unlock(&box->lock);
  return 0;
}

int SIPStack_MM_PushEvt(int type, int code, const void* data, int length) {
  int16_t bounded = length > 0x7FFF ? 0x7FFF : (length < 0 ? 0 : static_cast<int16_t>(length));
  return SIPStack_MM_MsgQPush(&g_sipMmMsgQueue, static_cast<uint8_t>(type), static_cast<uint8_t>(code),
                              data, bounded);
}

}  // extern "C"

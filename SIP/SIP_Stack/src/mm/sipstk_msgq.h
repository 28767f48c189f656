// The application message box: short messages copied by value from any thread of the
// library to the application-manager thread. When full, the oldest unread message is
// dropped (traced with its type and code) so that the newest is always accepted.
#pragma once
#include <stdint.h>

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SIP_MM_PAYLOAD 280
#define SIP_MM_SLOTS 10  // at most 9 unread messages

typedef struct SipMmMsg {
  uint8_t payload[SIP_MM_PAYLOAD];  // at most 279 bytes of data, the rest zero
  uint8_t type;                     // 0 marks an empty slot and is never posted
  uint8_t code;
} SipMmMsg;

typedef struct SipMmMsgQueue {
  uint16_t read;
  uint16_t write;
  SipMmMsg slot[SIP_MM_SLOTS];
  HANDLE event;  // manual reset; set while the box holds unread messages
  HANDLE lock;
} SipMmMsgQueue;

#ifdef __cplusplus
static_assert(sizeof(SipMmMsg) == 282, "a message slot is 282 bytes");
#endif

// The one box of the library.
extern SipMmMsgQueue g_sipMmMsgQueue;

int SIPStack_MM_MsgQCreate(SipMmMsgQueue* box);
int SIPStack_MM_MsgQDestroy(SipMmMsgQueue* box);
int SIPStack_MM_MsgQPush(SipMmMsgQueue* box, uint8_t type, uint8_t code, const void* data, int16_t length);
// 0 a message was taken; 1 the oldest slot was empty. Blocks while the box is empty.
int SIPStack_MM_MsgQPop(SipMmMsgQueue* box, SipMmMsg* out);
int SIPStack_MM_PushEvt(int type, int code, const void* data, int length);

#ifdef __cplusplus
}
#endif

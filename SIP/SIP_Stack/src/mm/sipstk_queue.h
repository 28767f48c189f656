// The scheduler's two event rings (SIP and media) and its three named wake-up events.
// Any thread posts; only the scheduler thread takes. A post sets the ring's event and taking
// the last entry resets it, so the event is set exactly while the ring holds entries.
#pragma once
#include <stdint.h>

#include <windows.h>

#include <atomic>

#ifdef __cplusplus
extern "C" {
#endif

#define SIP_QUEUE_SLOTS 30  // at most 29 entries queued

typedef enum SchedEventKind {
  SCHED_EVENT_TIMER = 1,  // "TimerEvent"
  SCHED_EVENT_SIP = 2,    // "SipEvent"
  SCHED_EVENT_MEDIA = 4   // "MediaEvent"
} SchedEventKind;

// Results of posting to a ring and of the named events.
enum { SIP_QUEUE_OK = 0, SIP_QUEUE_FAILED = -1 };

typedef enum SipQueueMsgType {
  SIP_INIT_EVENT = 0,
  SIP_DEINIT_EVENT = 1,
  SIP_NETWORK_EVENT = 2,
  SIP_TIMER_REQUEST = 3,
  RVB_SHUTDOWN = 4
} SipQueueMsgType;

#define SIP_QUEUE_EMPTY_TYPE 0xFFFF

typedef struct SipQueueMsg {
  uint16_t type;    // SipQueueMsgType on the SIP ring, MediaEventKind on the media ring
  uint16_t length;  // bytes at data
  void* data;       // owned by the entry until taken, then by the taker
  void* aux;        // second buffer with the same ownership
} SipQueueMsg;

typedef struct SipQueueRing {
  uint16_t write;
  uint16_t read;
  SipQueueMsg entries[SIP_QUEUE_SLOTS];
} SipQueueRing;

// The SIP ring and the media ring (zeroed by the stack's start-up before any post).
extern SipQueueRing g_sipQueue;
extern SipQueueRing g_mediaQueue;
// Identifier of the scheduler thread, stored by that thread when it starts; read by every
// thread that posts.
extern std::atomic<uint32_t> g_schedulerThreadId;

// Name of a SIP ring entry type for traces; "?" for another value.
const char* RVB_QueueTypeName(uint16_t type);

// 0 posted; -1 ring full or event not set (nothing queued either way: the caller keeps data
// and aux).
int RVB_EnQMessage(uint16_t type, void* data, uint16_t length, void* aux);
int RVB_EnQMediaMessage(uint16_t type, void* data, uint16_t length, void* aux);
// 1 an entry was taken (its buffers now belong to the caller); 0 empty (out->type 0xFFFF).
int RVB_DeQMessage(SipQueueMsg* out, SipQueueRing* ring, int kind);
// Entries that can still be posted to the ring.
int RVB_QueueFreeSlots(SipQueueRing* ring);
// 1 when an entry of `type` is queued and not yet taken, else 0.
int RVB_QueueHolds(SipQueueRing* ring, uint16_t type);
// Frees aux and data of every queued entry and empties the ring; the event is not touched.
void RVB_FlushQueue(SipQueueRing* ring);

// 0 created (or already made by this process); -1 another process of the device holds them.
int qel_sched_events_create(void);
int qel_sched_events_close(void);
// Waits without time-out: 2 SIP, 4 media, 1 timer (first set in that order); -1 on failure.
int qel_sched_events_wait(void);
int qel_sched_event_set(uint32_t schedulerThreadId, int kind);
int qel_sched_event_reset(uint32_t schedulerThreadId, int kind);

#ifdef __cplusplus
}
#endif

// The task manager: the scheduler thread that runs every entry of the SIP and media rings,
// the start and stop of the stack, and the application's reading of the message box.
#include "sipstk_taskmgr.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "qel_platform.h"
#include "qel_trace.h"
#include "sipstk_media_port.h"
#include "sipstk_nwk.h"
#include "sipstk_queue.h"
#include "sipstk_timer.h"

namespace {

SipStackContext g_stack;
SipStackConfig g_config;
std::mutex g_startLock;  // guards g_started
uint32_t g_started;
std::atomic<bool> g_schedulerRun{false};
std::atomic<bool> g_stopping{false};   // the stop has begun: PopEvt answers 1
std::atomic<bool> g_boxOpen{false};
std::atomic<int> g_popUsers{0};        // threads inside SIPStack_MM_PopEvt
std::mutex g_threadLock;               // guards g_scheduler
HANDLE g_scheduler = 0;

void free_entry(SipQueueMsg* entry) {
  free(entry->aux);
  free(entry->data);
  entry->aux = entry->data = nullptr;
}

// Closes the box once no reader is inside SIPStack_MM_PopEvt; readers that come later see the
// stop and never reach it.
void close_box() {
  g_stopping = true;
  g_boxOpen = false;
  while (g_popUsers.load() > 0) {
    qel_event_set(g_sipMmMsgQueue.event);
    Sleep(1);
  }
  SIPStack_MM_MsgQDestroy(&g_sipMmMsgQueue);
}

void handle_sip_entry() {
  SipQueueMsg entry{};
  if (RVB_DeQMessage(&entry, &g_sipQueue, SCHED_EVENT_SIP) != 1) return;
  QEL_TRACE(SIPSTK_TRACE_INFO, "SIPStack_MM_Scheduler : %s\n", RVB_QueueTypeName(entry.type));
  switch (entry.type) {
    case SIP_INIT_EVENT: {
      int32_t result = RVB_MM_Init_SIPStack();
      QEL_TRACE(SIPSTK_TRACE_INFO, "%s\n",
                result == 0 ? "RVB_MM_Init_SIPStack success" : "RVB_MM_Init_SIPStack failed");
      SIPStack_MM_PushEvt(SIP_MM_START_RESULT, SIP_MM_CODE_EVENT, &result, sizeof result);
      break;
    }
    case SIP_DEINIT_EVENT:
      RVB_MM_DeInit_SIPStack();
      break;
    case SIP_NETWORK_EVENT:
      // The network layer takes the buffer over.
      SIPStack_Nwk_HandleEvent(SIPStack_MM_GetNwkCtx(), entry.data, entry.length);
      entry.data = nullptr;
      break;
    case SIP_TIMER_REQUEST:
      SIPStack_Timer_PollRequestQueue(SIPStack_MM_GetTimerCtx());
      break;
    case RVB_SHUTDOWN:
      g_schedulerRun = false;
      break;
    default:
      break;
  }
  free_entry(&entry);
}

void handle_media_entry() {
  SipQueueMsg entry{};
  QEL_TRACE(SIPSTK_TRACE_INFO, "SIPStack_MM_Scheduler : %s\n", "RVB_MEDIA_EVENT");
  if (RVB_DeQMessage(&entry, &g_mediaQueue, SCHED_EVENT_MEDIA) != 1) return;
  const SipMediaPort* port = SIPStack_GetMediaPort();
  switch (entry.type) {
    case MEDIA_EVENT_RTP_SEND: port->handleRtpSend(entry.data, entry.length); break;
    case MEDIA_EVENT_RTP_RECV: port->handleRtpRecv(entry.data, entry.length); break;
    case MEDIA_EVENT_RTCP_RECV: port->handleRtcpRecv(entry.data, entry.length); break;
    default: free(entry.data); break;
  }
  entry.data = nullptr;  // the handlers own what they were given
  free_entry(&entry);
}

// The scheduler of an earlier SIPStack_MM_Init that has been stopped is waited for and joined.
// Answers false when one runs that no stop ends.
bool join_scheduler() {
  std::lock_guard<std::mutex> lock(g_threadLock);
  if (!g_scheduler) return true;
  if (!g_stopping.load() && g_schedulerRun.load()) return false;
  WaitForSingleObject(g_scheduler, INFINITE);
  qel_thread_close(g_scheduler);
  g_scheduler = 0;
  return true;
}

}  // namespace

extern "C" {

int SIPStack_MM_Init(void) {
  if (!join_scheduler()) {
    QEL_TRACE(SIPSTK_TRACE_ERROR, "SIP Core: %s\n", "SIPStack_MM_Init: the stack is running");
    return SIPSTK_FAILURE;
  }
  // The scheduler's named events belong to one stack per device: without them no start could
  // ever be queued, so nothing is started at all.
  if (qel_sched_events_create() != SIP_QUEUE_OK) {
    QEL_TRACE(SIPSTK_TRACE_ERROR, "SIP Core: %s\n", "SIPStack_MM_Init: another stack runs on this device");
    return SIPSTK_FAILURE;
  }
  RVB_FlushQueue(&g_sipQueue);
  RVB_FlushQueue(&g_mediaQueue);
  memset(&g_sipQueue, 0, sizeof g_sipQueue);
  memset(&g_mediaQueue, 0, sizeof g_mediaQueue);
  memset(static_cast<void*>(SIPStack_MM_GetNwkCtx()), 0, sizeof(SipNwkContext));
  memset(static_cast<void*>(SIPStack_MM_GetTimerCtx()), 0, sizeof(SipTimerContext));
  memset(static_cast<void*>(&g_stack), 0, sizeof g_stack);
  SIPStack_MM_FreeConfig(&g_config);
  {
    std::lock_guard<std::mutex> lock(g_startLock);
    g_started = 0;
  }
  g_schedulerRun = false;
  if (g_stack.rand_state == 0) SIPStack_Random_Init(&g_stack);
  SIPStack_MM_MsgQCreate(&g_sipMmMsgQueue);
  g_stopping = false;
  g_boxOpen = true;
  g_schedulerRun = true;  // set before the thread runs, so a quick stop is not lost
  {
    std::lock_guard<std::mutex> lock(g_threadLock);
    g_scheduler = qel_thread_create("SIPStack_MM_Scheduler", 0, 0, 0, 0, SIPStack_MM_Scheduler, nullptr);
  }
  QEL_TRACE(SIPSTK_TRACE_INFO, "%s\n", "END  :  SIPStack_ThreadCreate");
  qel_thread_start();
  QEL_TRACE(SIPSTK_TRACE_INFO, "%s\n", "END :  SIPStack_ThreadStart");
  if (SIPStack_GetMediaPort()->init() != 0)
    QEL_TRACE(SIPSTK_TRACE_ERROR, "SIP Core: %s\n", " MediaMngr_Init() .........Failed");
  return SIPSTK_OK;
}

int SIPStack_MM_Release(void) {
  RVB_FlushQueue(&g_sipQueue);
  RVB_FlushQueue(&g_mediaQueue);
  g_schedulerRun = false;
  if (SIPStack_GetMediaPort()->shutdown() != 0)
    QEL_TRACE(SIPSTK_TRACE_ERROR, "SIP Core: %s\n", " MediaMngr_Shutdown() .........Failed");
  return SIPSTK_OK;
}

int SIPStack_MM_Start(int which, const SipStackConfig* config) {
  if (which != SIP_MM_STARTED) return SIPSTK_OK;
  {
    std::lock_guard<std::mutex> lock(g_startLock);
    if (g_started & SIP_MM_STARTED) return SIPSTK_FAILURE;
    SIPStack_MM_FreeConfig(&g_config);
    if (config) SIPStack_MM_CopyConfig(config, &g_config);
    g_started |= SIP_MM_STARTED;
    if (RVB_EnQMessage(SIP_INIT_EVENT, nullptr, 0, nullptr) == 0) return SIPSTK_OK;
    // Nothing was queued: the stack stays stopped.
    g_started &= ~static_cast<uint32_t>(SIP_MM_STARTED);
  }
  QEL_TRACE(SIPSTK_TRACE_ERROR, "SIP Core: %s\n", "SIPStack_MM_Start: start not queued");
  return SIPSTK_FAILURE;
}

int SIPStack_MM_Stop(int which) {
  uint32_t bit = which == SIP_MM_STARTED ? SIP_MM_STARTED : 0;
  {
    std::lock_guard<std::mutex> lock(g_startLock);
    if (!bit || !(g_started & bit)) return SIPSTK_FAILURE;
    g_started &= ~bit;
    if (RVB_EnQMessage(SIP_DEINIT_EVENT, nullptr, 0, nullptr) == 0) {
      g_stopping = true;
      if (g_boxOpen) qel_event_set(g_sipMmMsgQueue.event);
      return SIPSTK_OK;
    }
    g_started |= bit;
  }
  QEL_TRACE(SIPSTK_TRACE_ERROR, "SIP Core: %s\n", "SIPStack_MM_Stop: stop not queued");
  return SIPSTK_FAILURE;
}

int SIPStack_MM_PopEvt(SipMmMsg* out, void*) {
  if (!out) return SIPSTK_FAILURE;
  g_popUsers.fetch_add(1);
  int result = 1;
  if (g_boxOpen.load() && !g_stopping.load()) {
    result = SIPStack_MM_MsgQPop(&g_sipMmMsgQueue, out);
    if (g_stopping.load()) result = 1;
  }
  g_popUsers.fetch_sub(1);
  return result;
}

SipStackContext* SIPStack_MM_GetStack(void) { return &g_stack; }

DWORD WINAPI SIPStack_MM_Scheduler(LPVOID) {
  g_schedulerThreadId = qel_thread_get_current_id();
  while (g_schedulerRun.load()) {
    const int event = qel_sched_events_wait();
    QelTracePass pass;  // what this pass traces goes out in one write at its end
    switch (event) {
      case SCHED_EVENT_TIMER: SIPStack_Timer_ISR(); break;
      case SCHED_EVENT_SIP: handle_sip_entry(); break;
      case SCHED_EVENT_MEDIA: handle_media_entry(); break;
      case 0: qel_sleep_us(5000); break;
      default: qel_sleep_us(1000); break;  // a failing wait is tried again without spinning
    }
  }
  close_box();
  qel_sched_events_close();
  return 0;
}

int RVB_MM_Init_SIPStack(void) {
  int result = SIPStack_Nwk_Init(SIPStack_MM_GetNwkCtx());
  if (result != 0) {
    QEL_TRACE(SIPSTK_TRACE_ERROR, "#### Inside init RVB_MM_Init_SIPStack: %s\n", "Nwk Failure");
    return result;
  }
  result = SIPStack_Timer_Sys_Init(SIPStack_MM_GetTimerCtx());
  if (result != 0) {
    QEL_TRACE(SIPSTK_TRACE_ERROR, "#### Inside init RVB_MM_Init_SIPStack: %s\n", "Timer_Sys Failure");
    return result;
  }
  result = SIPStack_Init(&g_config, &g_stack, SIPStack_MM_GetNwkCtx(), SIPStack_MM_GetTimerCtx());
  if (result != 0)
    QEL_TRACE(SIPSTK_TRACE_ERROR, "#### Inside init RVB_MM_Init_SIPStack: %s\n", "SIPStack Failure");
  return result;
}

int RVB_MM_DeInit_SIPStack(void) {
  SIPStack_Timer_Sys_Release(SIPStack_MM_GetTimerCtx());
  SIPStack_MM_Release();
  SIPStack_Shutdown(&g_stack);
  SIPStack_Nwk_Release(SIPStack_MM_GetNwkCtx());
  // Datagrams the polling thread queued after the first flush, before it was joined.
  RVB_FlushQueue(&g_sipQueue);
  RVB_FlushQueue(&g_mediaQueue);
  SIPStack_MM_FreeConfig(&g_config);
  return SIPSTK_OK;
}

int SIPStack_MM_Join(void) {
  std::lock_guard<std::mutex> lock(g_threadLock);
  if (!g_scheduler) return SIPSTK_OK;
  WaitForSingleObject(g_scheduler, INFINITE);
  qel_thread_close(g_scheduler);
  g_scheduler = 0;
  return SIPSTK_OK;
}

}  // extern "C"

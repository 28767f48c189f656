// imsdemo: shows the stack runtime at work on the device in $CEHOST_ROOT.
// A scheduler thread waits on the three named events and takes what other threads post to
// the SIP and media rings; it reports each entry through the application message box, which
// the main thread reads as the application manager would. Then the call-audio state values
// are written to the registry, where another process can watch them.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "cehost/host.h"
#include "qel_platform.h"
#include "qel_registry.h"
#include "qel_trace.h"
#include "sipstk_msgq.h"
#include "sipstk_queue.h"
#include "tool_common.h"

namespace {

constexpr uint8_t kReportType = 200;  // a report of the demo's scheduler
constexpr uint8_t kDoneType = 201;

DWORD WINAPI scheduler(LPVOID) {
  g_schedulerThreadId = qel_thread_get_current_id();
  for (bool running = true; running;) {
    int kind = qel_sched_events_wait();
    SipQueueMsg msg{};
    char report[200];
    if (kind == SCHED_EVENT_SIP && RVB_DeQMessage(&msg, &g_sipQueue, SCHED_EVENT_SIP)) {
      snprintf(report, sizeof report, "SIP ring: %s, %u bytes%s%.*s", RVB_QueueTypeName(msg.type), msg.length,
               msg.length ? ": " : "", msg.length, msg.data ? static_cast<const char*>(msg.data) : "");
      QEL_TRACE(QEL_TRACE_LEVEL_INFO, "demo scheduler %d: took %s\n", static_cast<int>(getpid()), RVB_QueueTypeName(msg.type));
      running = msg.type != RVB_SHUTDOWN;
    } else if (kind == SCHED_EVENT_MEDIA && RVB_DeQMessage(&msg, &g_mediaQueue, SCHED_EVENT_MEDIA)) {
      snprintf(report, sizeof report, "media ring: kind %u, %u bytes", msg.type, msg.length);
      QEL_TRACE(QEL_TRACE_LEVEL_INFO, "demo scheduler %d: took media kind %u\n", static_cast<int>(getpid()), msg.type);
    } else {
      continue;
    }
    free(msg.data);
    free(msg.aux);
    SIPStack_MM_PushEvt(running ? kReportType : kDoneType, 0, report, static_cast<int>(strlen(report)) + 1);
  }
  qel_thread_close(qel_thread_get_current_id());
  return 0;
}

void post(uint16_t type, const char* text) {
  void* data = text ? strdup(text) : nullptr;
  uint16_t length = text ? static_cast<uint16_t>(strlen(text)) : 0;
  if (RVB_EnQMessage(type, data, length, nullptr) != 0) free(data);
  printf("posted    %s\n", RVB_QueueTypeName(type));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    if (strcmp(argv[1], "--version") == 0) {
      tool::print_version("imsdemo");
      return 0;
    }
    if (strcmp(argv[1], "--help") != 0 && strcmp(argv[1], "-h") != 0) {
      fprintf(stderr, "imsdemo: unknown argument %s (imsdemo takes none; see imsdemo --help)\n", argv[1]);
      return 2;
    }
    if (!tool::device_ready("imsdemo")) return 1;
    printf("usage: imsdemo\n\nRuns the stack runtime on the device in $CEHOST_ROOT (now %s):\n"
           "events posted to the scheduler's rings, taken, reported and traced, then the\n"
           "call-audio values VoipSound and EchoCancellor written under\n"
           "HKCU\\Software\\Tarvell\\VOIP. Exit status 0 when every step worked, 1 when one\n"
           "failed or the device folder cannot be used, 2 bad usage.\n",
           cehost::root().c_str());
    return 0;
  }
  if (!tool::device_ready("imsdemo")) return 1;
  printf("device folder: %s\n", cehost::root().c_str());
  memset(&g_sipQueue, 0, sizeof g_sipQueue);
  memset(&g_mediaQueue, 0, sizeof g_mediaQueue);
  SIPStack_MM_MsgQCreate(&g_sipMmMsgQueue);
  if (qel_sched_events_create() != 0) {
    fprintf(stderr, "imsdemo: another stack already runs on the device %s\n", cehost::root().c_str());
    return 1;
  }
  uint32_t thread = qel_thread_create("demo scheduler", 0, 0, 0, 0, scheduler, nullptr);
  HANDLE threadHandle = thread;
  if (!thread) {
    fprintf(stderr, "imsdemo: cannot start the scheduler thread\n");
    return 1;
  }

  // Whatever is queued in the SIP ring is taken before the media ring.
  if (RVB_EnQMediaMessage(0, nullptr, 0, nullptr) == 0) printf("posted    media send request\n");
  post(SIP_INIT_EVENT, nullptr);
  post(SIP_NETWORK_EVENT, "OPTIONS sip:handset@127.0.0.2 SIP/2.0");
  post(SIP_TIMER_REQUEST, nullptr);

  int reports = 0;
  for (bool done = false; !done;) {
    SipMmMsg msg;
    if (SIPStack_MM_MsgQPop(&g_sipMmMsgQueue, &msg) != 0) continue;
    printf("reported  %s\n", reinterpret_cast<const char*>(msg.payload));
    done = msg.type == kDoneType;
    if (++reports == 4) post(RVB_SHUTDOWN, nullptr);
  }
  // The scheduler closes its own identifier as it ends; wait through a handle of our own.
  WaitForSingleObject(threadHandle, 5000);
  qel_sched_events_close();
  SIPStack_MM_MsgQDestroy(&g_sipMmMsgQueue);

  int audioOn = QelIms_SetEchoCancellor(1) & QelIms_SetVoipSound(1);
  printf("call audio on:  EchoCancellor=1, VoipSound written 0 then 1 (%s)\n", audioOn ? "ok" : "failed");
  int audioOff = QelIms_SetEchoCancellor(0) & QelIms_SetVoipSound(0);
  printf("call audio off: EchoCancellor=0, VoipSound written 1 then 0 (%s)\n", audioOff ? "ok" : "failed");

  // Only this run's lines count: a device folder used before holds earlier runs' lines.
  const std::string ownLines = "demo scheduler " + std::to_string(getpid()) + ":";
  std::ifstream trace(cehost::device_path(std::string_view("\\qel_trace.txt")));
  std::string line;
  int traced = 0;
  while (std::getline(trace, line))
    if (line.find(ownLines) != std::string::npos) ++traced;
  printf("trace log: %d scheduler lines of this run in %s\n", traced,
         cehost::device_path(std::string_view("\\qel_trace.txt")).c_str());
  std::string failed;
  if (reports != 5) failed += " " + std::to_string(reports) + " of 5 reports came back;";
  if (traced != 5) failed += " " + std::to_string(traced) + " of 5 scheduler lines traced;";
  if (!audioOn) failed += " call audio on not written;";
  if (!audioOff) failed += " call audio off not written;";
  if (!failed.empty()) failed.pop_back();
  printf("%s%s\n", failed.empty() ? "runtime demo: ok" : "runtime demo: FAILED:", failed.c_str());
  return failed.empty() ? 0 : 1;
}

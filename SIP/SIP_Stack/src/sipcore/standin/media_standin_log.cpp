// The call counts the media stand-ins keep.
#include <string.h>

#include <atomic>

#include "media_standin.h"
#include "qel_trace.h"

namespace {

constexpr const char* kNames[] = {
    "MediaMngr_Init",          "MediaMngr_Shutdown",          "MediaMngrHandleRTPSendEvent",
    "MediaMngrHandleRTPRecvEvent", "MediaMngrHandleRTCPRecvEvent", "VeAdapter_CreateSession",
    "VeAdapter_SetSessionParams",  "VeAdapter_EnableSession",      "VeAdapter_DisableSession",
    "VeAdapter_ReleaseSession",
};
constexpr int kCount = sizeof(kNames) / sizeof(kNames[0]);
std::atomic<int> g_calls[kCount];

int find(const char* name) {
  for (int i = 0; name && i < kCount; i++)
    if (strcmp(kNames[i], name) == 0) return i;
  return -1;
}

}  // namespace

extern "C" {

void MediaStandin_Record(const char* name) {
  int i = find(name);
  if (i >= 0) g_calls[i]++;
  QEL_TRACE(QEL_TRACE_LEVEL_INFO, "Media stand-in: %s\n", name);
}

int MediaStandin_Calls(const char* name) {
  int i = find(name);
  return i < 0 ? -1 : g_calls[i].load();
}

void MediaStandin_Reset(void) {
  for (auto& c : g_calls) c = 0;
}

}  // extern "C"

// The call counts and argument lines the media stand-ins keep.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "media_standin.h"
#include "qel_trace.h"

namespace {

constexpr const char* kNames[] = {
    "MediaMngr_Init",          "MediaMngr_Shutdown",          "MediaMngrHandleRTPSendEvent",
    "MediaMngrHandleRTPRecvEvent", "MediaMngrHandleRTCPRecvEvent", "VeAdapter_CreateSession",
    "VeAdapter_SetSessionParams",  "VeAdapter_EnableSession",      "VeAdapter_DisableSession",
    "VeAdapter_ReleaseSession",    "QEL_MediaMngr_CreateSession",  "MediaMngr_SetSessionParams",
    "MediaMngr_EnableSession",     "MediaMngr_DisableSession",     "MediaMngr_ReleaseSession",
    "RVB_Init_Dec_RingBuff",
};
constexpr int kCount = sizeof(kNames) / sizeof(kNames[0]);
std::atomic<int> g_calls[kCount];

std::mutex g_linesLock;
char g_lines[MEDIA_STANDIN_LINES][MEDIA_STANDIN_LINE_SIZE];
int g_lineCount;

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

void MediaStandin_Recordf(const char* name, const char* format, ...) {
  char arguments[MEDIA_STANDIN_LINE_SIZE];
  va_list args;
  va_start(args, format);
  vsnprintf(arguments, sizeof arguments, format, args);
  va_end(args);
  MediaStandin_Record(name);
  std::lock_guard<std::mutex> lock(g_linesLock);
  // A line longer than its slot is cut; the journal is for tests of short argument lists.
  int written = snprintf(g_lines[g_lineCount % MEDIA_STANDIN_LINES], MEDIA_STANDIN_LINE_SIZE, "%s %s",
                         name, arguments);
  (void)written;
  g_lineCount++;
}

int MediaStandin_Calls(const char* name) {
  int i = find(name);
  return i < 0 ? -1 : g_calls[i].load();
}

int MediaStandin_LineCount(void) {
  std::lock_guard<std::mutex> lock(g_linesLock);
  return g_lineCount;
}

int MediaStandin_Line(int index, char* out, int size) {
  std::lock_guard<std::mutex> lock(g_linesLock);
  int kept = g_lineCount < MEDIA_STANDIN_LINES ? g_lineCount : MEDIA_STANDIN_LINES;
  if (!out || size <= 0 || index < 0 || index >= kept) return 1;
  int first = g_lineCount - kept;
  int written = snprintf(out, static_cast<size_t>(size), "%s", g_lines[(first + index) % MEDIA_STANDIN_LINES]);
  return written < size ? 0 : 1;
}

void MediaStandin_Reset(void) {
  for (auto& c : g_calls) c = 0;
  std::lock_guard<std::mutex> lock(g_linesLock);
  g_lineCount = 0;
}

}  // extern "C"

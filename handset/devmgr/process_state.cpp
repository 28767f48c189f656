// What the device manager's handlers share for the life of the process: the stop event that
// every wait of its own includes, the sound-path lock, its threads and its debug output.
#include <stdarg.h>
#include <stdio.h>

#include "cehost/host.h"
#include "devmgr.h"

namespace zeftman {

namespace {

HANDLE g_stop = 0;
CRITICAL_SECTION g_soundPathLock;
bool g_lockMade = false;

struct ThreadStart {
  LPTHREAD_START_ROUTINE proc;
  void* arg;
};

}  // namespace

bool devmgr_start() {
  if (!g_lockMade) {
    InitializeCriticalSection(&g_soundPathLock);
    g_lockMade = true;
  }
  if (!g_stop) g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (g_stop) ResetEvent(g_stop);
  return g_stop != 0;
}

void devmgr_request_stop() {
  if (g_stop) SetEvent(g_stop);
}

void devmgr_finish() {
  if (g_stop) CloseHandle(g_stop);
  g_stop = 0;
  if (g_lockMade) DeleteCriticalSection(&g_soundPathLock);
  g_lockMade = false;
}

HANDLE stop_event() { return g_stop; }
bool stopping() { return g_stop && WaitForSingleObject(g_stop, 0) == WAIT_OBJECT_0; }
CRITICAL_SECTION* sound_path_lock() { return &g_soundPathLock; }

HANDLE start_thread(LPTHREAD_START_ROUTINE proc, void* arg, DWORD* id) {
  DWORD threadId = 0;
  HANDLE thread = CreateThread(nullptr, 0, proc, arg, 0, &threadId);
  if (id) *id = thread ? threadId : 0;
  return thread;
}

void join_thread(HANDLE* thread) {
  if (!*thread) return;
  WaitForSingleObject(*thread, INFINITE);
  CloseHandle(*thread);
  *thread = 0;
}

void debug_line(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  OutputDebugStringW(cehost::to_utf16(text).c_str());
}

}  // namespace zeftman

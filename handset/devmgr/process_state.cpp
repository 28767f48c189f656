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
  forget_activity_event_name();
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

namespace {

struct OwnedThread {
  HANDLE thread = 0;
};
OwnedThread g_owned[kOwnedThreads];
CRITICAL_SECTION* owned_lock() {
  static CRITICAL_SECTION* lock = [] {
    static CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    return &cs;
  }();
  return lock;
}

// Joins the owned threads that have ended (caller holds the table's lock).
void reap_owned() {
  for (OwnedThread& owned : g_owned)
    if (owned.thread && WaitForSingleObject(owned.thread, 0) == WAIT_OBJECT_0) join_thread(&owned.thread);
}

}  // namespace

bool start_owned_thread(LPTHREAD_START_ROUTINE proc, void* arg) {
  EnterCriticalSection(owned_lock());
  reap_owned();
  bool started = false;
  for (OwnedThread& owned : g_owned) {
    if (owned.thread) continue;
    if (!stopping()) owned.thread = start_thread(proc, arg);
    started = owned.thread != 0;
    break;
  }
  LeaveCriticalSection(owned_lock());
  if (!started) debug_line("ZeftMan: a thread could not be started\r\n");
  return started;
}

void join_owned_threads() {
  // A thread may start another while ending (a handler's thread): joined on the next round.
  for (;;) {
    HANDLE thread = 0;
    EnterCriticalSection(owned_lock());
    for (OwnedThread& owned : g_owned)
      if (owned.thread) {
        thread = owned.thread;
        owned.thread = 0;
        break;
      }
    LeaveCriticalSection(owned_lock());
    if (!thread) return;
    join_thread(&thread);
  }
}

int owned_threads() {
  EnterCriticalSection(owned_lock());
  reap_owned();
  int count = 0;
  for (const OwnedThread& owned : g_owned) count += owned.thread ? 1 : 0;
  LeaveCriticalSection(owned_lock());
  return count;
}

bool wait_or_stop(HANDLE event, DWORD ms) {
  HANDLE waits[2] = {stop_event(), event};
  const DWORD count = event ? 2 : 1;
  return WaitForMultipleObjects(count, waits, FALSE, ms) == WAIT_OBJECT_0 + 1 && event;
}

bool pause_unless_stopped(DWORD ms) { return WaitForSingleObject(stop_event(), ms) == WAIT_TIMEOUT; }

void debug_line(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  OutputDebugStringW(cehost::to_utf16(text).c_str());
}

}  // namespace zeftman

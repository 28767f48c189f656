// The polling thread: selects for reading on a copy of the socket set and calls the poll
// callback of each readable socket of the poll table. It belongs to the network layer,
// which starts it with the layer and stops and joins it before the layer's sockets close.
// Every edit of the set or the table wakes its select, so changes are seen at once.
#include <atomic>

#include "qel_platform.h"
#include "qel_socket.h"
#include "sipstk_nwk_internal.h"

namespace sipnwk {
namespace {

std::atomic<bool> g_pollRun{false};
HANDLE g_pollThread = 0;
HANDLE g_pollIdle = 0;  // set when the socket set may have changed; waited on while it is empty

}  // namespace

void poll_wake() {
  if (g_pollIdle) SetEvent(g_pollIdle);
  cehost::select_wake();
}

bool poll_start(SipNwkContext* ctx) {
  g_pollIdle = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!g_pollIdle) return false;
  g_pollRun = true;
  g_pollThread = CreateThread(nullptr, 0, SIPStack_PollingThread, ctx, 0, nullptr);
  if (!g_pollThread) {
    g_pollRun = false;
    CloseHandle(g_pollIdle);
    g_pollIdle = 0;
    return false;
  }
  return true;
}

void poll_stop() {
  if (!g_pollThread) return;
  g_pollRun = false;
  poll_wake();
  WaitForSingleObject(g_pollThread, INFINITE);
  CloseHandle(g_pollThread);
  g_pollThread = 0;
  CloseHandle(g_pollIdle);
  g_pollIdle = 0;
}

}  // namespace sipnwk

using namespace sipnwk;

extern "C" DWORD WINAPI SIPStack_PollingThread(LPVOID arg) {
  auto* ctx = static_cast<SipNwkContext*>(arg);
  while (g_pollRun) {
    fd_set readable;
    SOCKET highest;
    {
      std::lock_guard<std::mutex> guard(g_lock);
      readable = ctx->socket_set;
      highest = g_highestPolled;
    }
    if (readable.fd_count == 0) {
      WaitForSingleObject(g_pollIdle, INFINITE);
      continue;
    }
    int ready = qel_socket_select((int)highest + 1, &readable, nullptr, nullptr, nullptr);
    if (!g_pollRun) break;
    if (ready < 1) {
      qel_sleep_us(1000);
      continue;
    }
    for (int i = 0; i < SIP_NWK_MAX_POLL && g_pollRun; i++) {
      SipNwkPollEntry entry;
      {
        std::lock_guard<std::mutex> guard(g_lock);
        entry = g_poll[i];
      }
      if (!entry.callback || !FD_ISSET(entry.socket, &readable)) continue;
      entry.callback(entry.socket, SIP_NWK_EVENT_READ, 0, 0);
      qel_sleep_us(5000);
    }
  }
  return 0;
}

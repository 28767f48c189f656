// The polling thread: selects for reading on a copy of the socket set and calls the poll
// callback of each readable socket of the poll table, and reads each readable connection
// of the connection table. It belongs to the network layer, which starts it with the layer
// and stops and joins it before the layer's sockets close. Every edit of the set or the
// table wakes its select, so changes are seen at once, also one that comes just before it.
#include <atomic>

#include "qel_platform.h"
#include "qel_socket.h"
#include "qel_trace.h"
#include "sipstk_nwk_internal.h"
#include "sipstk_poll_test_support.h"

namespace sipnwk {
namespace {

constexpr long kIdleCheckMs = 1000;  // how often idle incoming connections are looked at
constexpr long kWaitingCheckMs = 2;  // how often datagrams waiting for the SIP ring are

std::atomic<bool> g_pollRun{false};
HANDLE g_pollThread = 0;
HANDLE g_pollIdle = 0;  // set when the socket set may have changed; waited on while it is empty
std::atomic<DWORD> g_pollThreadId{0};
// The socket whose callback runs now (under g_lock), and the wake-up of those waiting it out.
SOCKET g_inCallback = INVALID_SOCKET;
std::condition_variable g_callbackDone;
std::atomic<SipNwkPollWindowHook> g_windowHook{nullptr};

// Calls `callback` for `socket` unless the entry went away since the select; `current` says
// whether it is still there (under g_lock).
template <typename StillThere>
void run_callback(SOCKET socket, SipNwkPollCallback callback, StillThere current) {
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (!current()) return;
    g_inCallback = socket;
  }
  callback(socket, SIP_NWK_EVENT_READ, 0, 0);
  {
    std::lock_guard<std::mutex> guard(g_lock);
    g_inCallback = INVALID_SOCKET;
  }
  g_callbackDone.notify_all();
  qel_sleep_us(5000);
}

// Marks incoming connections that completed no message for too long; the scheduler thread
// closes them. Returns whether any incoming connection is open (the select then wakes
// periodically to look again).
bool close_idle(SipNwkContext* ctx) {
  uint32_t now = GetTickCount();
  bool anyIncoming = false;
  std::lock_guard<std::mutex> guard(g_lock);
  for (auto& conn : g_tcp) {
    if (!conn.used || !conn.incoming || conn.closing) continue;
    anyIncoming = true;
    if (now - conn.lastMessageTick < kIncomingIdleMs) continue;
    sockaddr_in source = conn.fd->peer;
    if (!post(source, conn.socket, nullptr, 0, true, true)) continue;  // tried again next pass
    conn.closing = true;
    FD_CLR(conn.socket, &ctx->socket_set);
    QEL_TRACE(QEL_TRACE_LEVEL_INFO, "TCP: %s\n", "incoming connection idle, closed");
  }
  return anyIncoming;
}

}  // namespace

void poll_wake() {
  if (g_pollIdle) SetEvent(g_pollIdle);
  cehost::select_wake();
}

bool on_poll_thread() { return g_pollThreadId.load() != 0 && g_pollThreadId.load() == GetCurrentThreadId(); }

void poll_wait_out(std::unique_lock<std::mutex>& guard, SOCKET socket) {
  if (on_poll_thread()) return;  // a callback that removes its own entry
  g_callbackDone.wait(guard, [socket] { return g_inCallback != socket; });
}

bool poll_start(SipNwkContext* ctx) {
  g_pollIdle = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!g_pollIdle) return false;
  g_pollRun = true;
  g_pollThread = qel_thread_create("SIPStack_PollingThread", 0, 0, 0, 0, SIPStack_PollingThread, ctx);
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

void SIPStack_Nwk_SetPollWindowHook(SipNwkPollWindowHook hook) { g_windowHook = hook; }

extern "C" DWORD WINAPI SIPStack_PollingThread(LPVOID arg) {
  auto* ctx = static_cast<SipNwkContext*>(arg);
  g_pollThreadId = GetCurrentThreadId();
  for (;;) {
    // A stop or an edit whose wake-up comes after this, while the pass looks at the run flag
    // and the set, ends the pass's select at once, timed or not.
    cehost::select_wake_mark();
    if (!g_pollRun) break;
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
    bool watchIdle = close_idle(ctx);
    // Datagrams that wait for room in the SIP ring are looked at again every few
    // milliseconds, as the scheduler thread takes entries.
    post_waiting();
    const timeval idleCheck{kIdleCheckMs / 1000, (kIdleCheckMs % 1000) * 1000};
    const timeval waitingCheck{0, kWaitingCheckMs * 1000};
    const timeval* timeout = received_waiting() ? &waitingCheck : watchIdle ? &idleCheck : nullptr;
    if (SipNwkPollWindowHook hook = g_windowHook.load())
      hook(timeout ? timeout->tv_sec * 1000 + timeout->tv_usec / 1000 : -1);
    int ready = qel_socket_select((int)highest + 1, &readable, nullptr, nullptr, timeout);
    if (!g_pollRun) break;
    if (ready < 1) {
      if (received_waiting()) continue;
      qel_sleep_us(1000);
      continue;
    }
    QelTracePass pass;  // what the callbacks trace goes out in one write after them
    for (int i = 0; i < SIP_NWK_MAX_POLL && g_pollRun; i++) {
      SipNwkPollEntry entry;
      {
        std::lock_guard<std::mutex> guard(g_lock);
        entry = g_poll[i];
      }
      if (!entry.callback || !FD_ISSET(entry.socket, &readable)) continue;
      run_callback(entry.socket, entry.callback,
                   [&] { return g_poll[i].callback == entry.callback && g_poll[i].socket == entry.socket; });
    }
    for (int i = 0; i < kMaxTcp && g_pollRun; i++) {
      SOCKET socket;
      {
        std::lock_guard<std::mutex> guard(g_lock);
        socket = g_tcp[i].used && !g_tcp[i].closing ? g_tcp[i].socket : INVALID_SOCKET;
      }
      if (socket == INVALID_SOCKET || !FD_ISSET(socket, &readable)) continue;
      run_callback(socket, RVB_AsyncSelect_Callback, [&] { return g_tcp[i].used && g_tcp[i].socket == socket; });
    }
  }
  g_pollThreadId = 0;
  return 0;
}

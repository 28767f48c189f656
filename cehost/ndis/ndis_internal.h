// The NDIS stand-in's own state: the miniport drivers, the adapter instances with their NDIS
// thread (hang checks, timers, rebinds), the bound protocols and the packets they keep. One
// lock guards it all and is never held while a handler of the miniport or a protocol runs.
#pragma once
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cehost/ndis.h"
#include "ndis_ce.h"
#include "windows.h"

namespace cehost::ndis::detail {

// A protocol as the stand-in calls it; no call comes with the stand-in's lock held.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void on_bind() = 0;
  // The sink gives its kept packets back (return_packet) before it returns.
  virtual void on_unbind() = 0;
  // true: the sink keeps the packet; it called hold_packet before it made the packet
  // reachable by another thread.
  virtual bool on_receive(PNDIS_PACKET packet, bool mayKeep) = 0;
  virtual void on_status(NDIS_STATUS code, const void* buffer, UINT size) = 0;
  virtual void on_status_complete() = 0;
  virtual void on_send_complete(PNDIS_PACKET packet, NDIS_STATUS status) = 0;
  virtual void on_send_resources() = 0;
  // The adapter's device power changes (1 = D0, 4 = D3): told before the miniport goes to a
  // low-power state and after it is back in D0, as NDIS tells its protocols.
  virtual void on_power(ULONG) {}
};

struct Driver {
  std::u16string name;
  bool registered = false;  // NdisMRegisterMiniport done, NdisTerminateWrapper not yet
  NDIS_MINIPORT_CHARACTERISTICS chars{};
  uint32_t entries = 0;
  // The miniport's library, held while it is registered: its handlers point into it, and an
  // adapter that failed to initialise leaves the registration behind after the library's
  // other users let it go.
  HMODULE module = 0;
};

struct Adapter;

struct Timer {
  Adapter* adapter = nullptr;
  PNDIS_TIMER_FUNCTION function = nullptr;
  PVOID context = nullptr;
  bool armed = false;
  uint64_t due = 0;     // device ms
  uint32_t period = 0;  // 0: one shot
  bool running = false;
};

struct Adapter {
  std::u16string instance;
  std::shared_ptr<Driver> driver;
  HMODULE module = 0;
  AdapterState state = AdapterState::Absent;
  NDIS_STATUS initStatus = NDIS_STATUS_SUCCESS;
  NDIS_HANDLE context = nullptr;
  bool attributesSet = false;
  UINT hangSeconds = 2;
  ULONG attributeFlags = 0;
  // The NDIS thread.
  HANDLE thread = 0;
  HANDLE wake = 0;  // auto-reset
  DWORD threadId = 0;
  bool stopThread = false;
  uint64_t hangDue = 0;
  bool rebindPending = false;
  // Handlers under way: a request (query, set, reset), a send, a hang check.
  bool requestBusy = false;
  bool requestCompleted = false;
  NDIS_STATUS requestStatus = NDIS_STATUS_SUCCESS;
  bool sendBusy = false;
  bool hangBusy = false;
  std::vector<std::shared_ptr<Sink>> bindings;
  uint32_t registrations = 0;
  uint32_t hangChecks = 0;
  uint32_t resets = 0;
  uint32_t timerRuns = 0;  // timer callbacks that have returned
};

struct Kept {
  Adapter* adapter = nullptr;
  uint32_t refs = 0;
};

struct State {
  std::mutex lock;
  std::condition_variable changed;  // any change a waiter above may wait for
  std::vector<std::shared_ptr<Driver>> drivers;
  // Records live for the whole process (an adapter handle is its record's address), so a
  // late call with a stale handle finds an adapter that is not running.
  std::vector<std::shared_ptr<Adapter>> adapters;
  std::map<PNDIS_MINIPORT_TIMER, Timer> timers;
  std::vector<std::pair<std::u16string, std::shared_ptr<Sink>>> protocols;
  std::map<PNDIS_PACKET, Kept> kept;
  struct Send {
    Adapter* adapter = nullptr;
    std::shared_ptr<Sink> sink;
  };
  std::map<PNDIS_PACKET, Send> sends;  // pended by the miniport
  std::vector<NDIS_MEDIUM> media{NdisMedium802_3, NdisMedium802_5};
};
State& state();

// Under the lock: the adapter of a handle given to the miniport, or nullptr.
Adapter* adapter_of(NDIS_HANDLE handle);
Adapter* find_adapter(std::u16string_view instance);
std::u16string text_of(const NDIS_STRING* text);
std::string utf8_of(const std::u16string& text);

// The NDIS thread of an adapter: started before MiniportInitialize, stopped after halt.
bool start_ndis_thread(Adapter* adapter);
void stop_ndis_thread(Adapter* adapter);
// Under the lock: runs the earliest due timer of the adapter (the lock is let go around the
// callback). Returns true when one ran; otherwise *nextDue is the earliest due time.
bool run_due_timer(Adapter* adapter, std::unique_lock<std::mutex>& lock, uint64_t now, uint64_t* nextDue);
// Under the lock: forgets the adapter's timers (after its halt); returns how many were armed.
uint32_t drop_timers(Adapter* adapter);

// Under the lock: the user-mode I/O protocol of `instance` is among the protocols, so it binds
// whenever the adapter runs (uio_service.cpp).
void ensure_uio_protocol(const std::u16string& instance);

// The protocol side.
void attach(const std::u16string& instance, const std::shared_ptr<Sink>& sink);
void detach(const std::shared_ptr<Sink>& sink);
NDIS_STATUS request(const Sink* sink, bool set, NDIS_OID oid, void* buffer, ULONG length, ULONG* done,
                    ULONG* needed);
// PENDING: on_send_complete follows, at the latest with ADAPTER_REMOVED once the adapter halted.
NDIS_STATUS send(const std::shared_ptr<Sink>& sink, PNDIS_PACKET packet);
void hold_packet(PNDIS_PACKET packet);
void return_packet(PNDIS_PACKET packet);

}  // namespace cehost::ndis::detail

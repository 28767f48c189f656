// Miniport timers on the device clock. Each adapter's timers run one at a time on its NDIS
// thread; a callback may block that thread (and the hang check behind it) while it waits.
#include "cehost/host.h"
#include "ndis_internal.h"

namespace cehost::ndis::detail {

bool run_due_timer(Adapter* a, std::unique_lock<std::mutex>& lock, uint64_t now, uint64_t* nextDue) {
  auto& s = state();
  PNDIS_MINIPORT_TIMER earliest = nullptr;
  uint64_t due = UINT64_MAX;
  for (auto& [record, t] : s.timers)
    if (t.adapter == a && t.armed && t.due < due) {
      due = t.due;
      earliest = record;
    }
  if (!earliest || due > now) {
    if (due < *nextDue) *nextDue = due;
    return false;
  }
  Timer& t = s.timers[earliest];
  if (t.period) {
    // A clock stepped past several periods fires once, then keeps the period from now.
    t.due += t.period;
    if (t.due <= now) t.due = now + t.period;
  } else {
    t.armed = false;
  }
  t.running = true;
  PNDIS_TIMER_FUNCTION function = t.function;
  PVOID context = t.context;
  lock.unlock();
  function(nullptr, context, nullptr, nullptr);
  lock.lock();
  auto it = s.timers.find(earliest);
  if (it != s.timers.end()) it->second.running = false;
  ++a->timerRuns;
  s.changed.notify_all();
  return true;
}

uint32_t drop_timers(Adapter* a) {
  auto& s = state();
  uint32_t armed = 0;
  for (auto it = s.timers.begin(); it != s.timers.end();) {
    if (it->second.adapter == a) {
      armed += it->second.armed;
      it = s.timers.erase(it);
    } else {
      ++it;
    }
  }
  return armed;
}

namespace {

void arm(PNDIS_MINIPORT_TIMER record, UINT delay, UINT period) {
  if (!record) return;
  auto& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  auto it = s.timers.find(record);
  if (it == s.timers.end()) return;  // never initialised, or its adapter has gone
  Timer& t = it->second;
  t.armed = true;
  t.due = clock_ms() + delay;
  t.period = period;
  if (t.adapter->wake) SetEvent(t.adapter->wake);
}

}  // namespace
}  // namespace cehost::ndis::detail

using namespace cehost::ndis::detail;

extern "C" {

void NdisMInitializeTimer(PNDIS_MINIPORT_TIMER record, NDIS_HANDLE adapterHandle,
                          PNDIS_TIMER_FUNCTION function, PVOID context) {
  if (!record || !function) return;
  auto& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  Adapter* a = adapter_of(adapterHandle);
  if (!a) return;
  record->Function = function;
  record->Context = context;
  record->Adapter = adapterHandle;
  // Initialising a timer again disarms it; a callback of it that runs now still ends normally.
  bool running = s.timers.count(record) && s.timers[record].running;
  Timer& t = s.timers[record];
  t = Timer{};
  t.running = running;
  t.adapter = a;
  t.function = function;
  t.context = context;
}

void NdisSetTimer(PNDIS_TIMER timer, UINT delay) { arm(timer, delay, 0); }

void NdisMSetTimer(PNDIS_MINIPORT_TIMER timer, UINT delay) { arm(timer, delay, 0); }

void NdisMSetPeriodicTimer(PNDIS_MINIPORT_TIMER timer, UINT period) {
  arm(timer, period, period ? period : 1);
}

void NdisMCancelTimer(PNDIS_MINIPORT_TIMER record, PBOOLEAN cancelled) {
  auto& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  auto it = s.timers.find(record);
  BOOLEAN was = 0;
  if (it != s.timers.end()) {
    was = it->second.armed;
    it->second.armed = false;
  }
  if (cancelled) *cancelled = was;
}

}  // extern "C"

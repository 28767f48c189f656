// Between the miniport and the bound protocols: OID requests one at a time, sends, and the
// indications (status, received packets, completions). The stand-in's lock is let go before
// any handler or protocol is called, so a handler may wait for a thread that indicates.
#include <algorithm>
#include <cstring>

#include "cehost/device.h"
#include "ndis_internal.h"

namespace cehost::ndis::detail {

namespace {

constexpr NDIS_OID kOidPnpSetPower = OID_PNP_SET_POWER;
constexpr ULONG kPowerD0 = 1;

std::vector<std::shared_ptr<Sink>> bindings_of(NDIS_HANDLE handle) {
  std::lock_guard<std::mutex> guard(state().lock);
  Adapter* a = adapter_of(handle);
  if (!a || (a->state != AdapterState::Running && a->state != AdapterState::Initializing)) return {};
  return a->bindings;
}

// Under the lock: the running adapter that `sink` is bound to.
Adapter* bound_adapter(const Sink* sink) {
  for (auto& a : state().adapters)
    if (a->state == AdapterState::Running &&
        std::any_of(a->bindings.begin(), a->bindings.end(), [&](auto& b) { return b.get() == sink; }))
      return a.get();
  return nullptr;
}

}  // namespace

void attach(const std::u16string& instance, const std::shared_ptr<Sink>& sink) {
  bool bindNow = false;
  {
    std::lock_guard<std::mutex> guard(state().lock);
    state().protocols.emplace_back(instance, sink);
    Adapter* a = find_adapter(instance);
    if (a && a->state == AdapterState::Running) {
      a->bindings.push_back(sink);
      bindNow = true;
    }
  }
  if (bindNow) sink->on_bind();
}

void detach(const std::shared_ptr<Sink>& sink) {
  bool wasBound = false;
  {
    auto& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    auto& p = s.protocols;
    p.erase(std::remove_if(p.begin(), p.end(), [&](auto& e) { return e.second == sink; }), p.end());
    for (auto& a : s.adapters) {
      auto it = std::find(a->bindings.begin(), a->bindings.end(), sink);
      if (it != a->bindings.end()) {
        a->bindings.erase(it);
        wasBound = true;
      }
    }
  }
  if (wasBound) sink->on_unbind();
}

NDIS_STATUS request(const Sink* sink, bool set, NDIS_OID oid, void* buffer, ULONG length, ULONG* done,
                    ULONG* needed) {
  auto& s = state();
  std::unique_lock<std::mutex> lock(s.lock);
  Adapter* a = bound_adapter(sink);
  if (!a) return NDIS_STATUS_ADAPTER_REMOVED;
  s.changed.wait(lock, [&] { return !a->requestBusy || a->state != AdapterState::Running; });
  if (a->state != AdapterState::Running) return NDIS_STATUS_ADAPTER_REMOVED;
  a->requestBusy = true;
  a->requestCompleted = false;
  NDIS_HANDLE context = a->context;
  auto query = a->driver->chars.QueryInformationHandler;
  auto setter = a->driver->chars.SetInformationHandler;
  // A device power change reaches the bound protocols: a low-power state before the miniport
  // goes there, D0 once it is back (the request runs alone, so the order holds).
  ULONG power = 0;
  std::vector<std::shared_ptr<Sink>> told;
  if (set && oid == kOidPnpSetPower && buffer && length >= sizeof power) {
    memcpy(&power, buffer, sizeof power);
    told = a->bindings;
  }
  lock.unlock();
  if (power && power != kPowerD0)
    for (auto& b : told) b->on_power(power);
  NDIS_STATUS rc = set ? setter(context, oid, buffer, length, done, needed)
                       : query(context, oid, buffer, length, done, needed);
  lock.lock();
  if (rc == NDIS_STATUS_PENDING) {
    // The miniport completes it later; an adapter that halts first ends the wait.
    s.changed.wait(lock, [&] { return a->requestCompleted || a->state != AdapterState::Running; });
    rc = a->requestCompleted ? a->requestStatus : NDIS_STATUS_ADAPTER_REMOVED;
  }
  a->requestBusy = false;
  s.changed.notify_all();
  lock.unlock();
  // Back in D0; a refused low-power state leaves the adapter there too.
  if (power && (power == kPowerD0) == (rc == NDIS_STATUS_SUCCESS))
    for (auto& b : told) b->on_power(kPowerD0);
  return rc;
}

NDIS_STATUS send(const std::shared_ptr<Sink>& sink, PNDIS_PACKET packet) {
  auto& s = state();
  std::unique_lock<std::mutex> lock(s.lock);
  Adapter* a = bound_adapter(sink.get());
  if (!a) return NDIS_STATUS_ADAPTER_REMOVED;
  s.changed.wait(lock, [&] { return !a->sendBusy || a->state != AdapterState::Running; });
  if (a->state != AdapterState::Running) return NDIS_STATUS_ADAPTER_REMOVED;
  a->sendBusy = true;
  s.sends[packet] = State::Send{a, sink};
  NDIS_HANDLE context = a->context;
  auto handler = a->driver->chars.SendHandler;
  lock.unlock();
  NDIS_STATUS rc = handler(context, packet, 0);
  lock.lock();
  if (rc != NDIS_STATUS_PENDING) s.sends.erase(packet);
  a->sendBusy = false;
  s.changed.notify_all();
  return rc;
}

void hold_packet(PNDIS_PACKET packet) {
  std::lock_guard<std::mutex> guard(state().lock);
  auto it = state().kept.find(packet);
  if (it != state().kept.end()) ++it->second.refs;
}

void return_packet(PNDIS_PACKET packet) {
  auto& s = state();
  W_RETURN_PACKET_HANDLER handler = nullptr;
  NDIS_HANDLE context = nullptr;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.kept.find(packet);
    if (it == s.kept.end() || --it->second.refs > 0) return;
    Adapter* a = it->second.adapter;
    s.kept.erase(it);
    // A packet given back while its indication is still under way is the miniport's again
    // when the indication returns; only a packet reported as kept comes back this way.
    if (NDIS_GET_PACKET_STATUS(packet) != NDIS_STATUS_PENDING) return;
    handler = a->driver ? a->driver->chars.ReturnPacketHandler : nullptr;
    context = a->context;
  }
  if (handler) handler(context, packet);
}

}  // namespace cehost::ndis::detail

using namespace cehost::ndis;
using namespace cehost::ndis::detail;

extern "C" {

void NdisMIndicateStatus(NDIS_HANDLE adapterHandle, NDIS_STATUS code, PVOID buffer, UINT size) {
  for (auto& sink : bindings_of(adapterHandle)) sink->on_status(code, buffer, buffer ? size : 0);
}

void NdisMIndicateStatusComplete(NDIS_HANDLE adapterHandle) {
  for (auto& sink : bindings_of(adapterHandle)) sink->on_status_complete();
}

void NdisMIndicateReceivePacket(NDIS_HANDLE adapterHandle, PPNDIS_PACKET packets, UINT count) {
  if (!packets) return;
  auto sinks = bindings_of(adapterHandle);
  auto& s = state();
  for (UINT i = 0; i < count; ++i) {
    PNDIS_PACKET packet = packets[i];
    if (!packet) continue;
    bool mayKeep = NDIS_GET_PACKET_STATUS(packet) == NDIS_STATUS_SUCCESS;
    if (mayKeep) {
      // The indication holds the packet itself until every protocol has seen it.
      std::lock_guard<std::mutex> guard(s.lock);
      Adapter* a = adapter_of(adapterHandle);
      if (!a) return;
      s.kept[packet] = Kept{a, 1};
    }
    for (auto& sink : sinks) sink->on_receive(packet, mayKeep);
    if (!mayKeep) continue;
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.kept.find(packet);
    if (it == s.kept.end()) continue;
    if (--it->second.refs == 0) s.kept.erase(it);  // nobody kept it, or all gave it back at once
    else NDIS_SET_PACKET_STATUS(packet, NDIS_STATUS_PENDING);
  }
}

void NdisMSendComplete(NDIS_HANDLE, PNDIS_PACKET packet, NDIS_STATUS status) {
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard<std::mutex> guard(state().lock);
    auto it = state().sends.find(packet);
    if (it == state().sends.end()) return;
    sink = it->second.sink;
    state().sends.erase(it);
  }
  sink->on_send_complete(packet, status);
}

void NdisMSendResourcesAvailable(NDIS_HANDLE adapterHandle) {
  for (auto& sink : bindings_of(adapterHandle)) sink->on_send_resources();
}

static void complete_request(NDIS_HANDLE adapterHandle, NDIS_STATUS status) {
  auto& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  Adapter* a = adapter_of(adapterHandle);
  if (!a || !a->requestBusy) return;
  a->requestCompleted = true;
  a->requestStatus = status;
  s.changed.notify_all();
}

void NdisMQueryInformationComplete(NDIS_HANDLE adapterHandle, NDIS_STATUS status) {
  complete_request(adapterHandle, status);
}

void NdisMSetInformationComplete(NDIS_HANDLE adapterHandle, NDIS_STATUS status) {
  complete_request(adapterHandle, status);
}

}  // extern "C"

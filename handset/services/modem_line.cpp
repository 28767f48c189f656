#include "modem_line.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace zeft {

struct ModemWaiter {
  DWORD cookie = 0;
  HRESULT awaited = 0;  // the request id an answer is awaited for; 0: none
  HANDLE answered = 0;  // auto-reset
  DWORD code = 0;
  size_t keep = 0;
  size_t kept = 0;      // bytes of the answer kept
  uint8_t bytes[kMaxModemAnswer];
};

namespace {

constexpr DWORD kRadioPort = 1;
constexpr size_t kMaxWaiters = 32;
constexpr size_t kImeiKeep = 16;

// The open records; the lock also orders a send against its answer, so the callback always
// sees the awaited id.
std::mutex g_lock;
ModemWaiter* g_waiters[kMaxWaiters] = {};
DWORD g_nextCookie = 0;

void deliver(DWORD code, HRESULT request, const void* data, DWORD size, DWORD cookie, size_t keepAtMost) {
  std::lock_guard<std::mutex> guard(g_lock);
  for (ModemWaiter* w : g_waiters) {
    if (!w || w->cookie != cookie || w->awaited != request || request <= 0) continue;
    w->awaited = 0;
    w->code = code;
    w->kept = data ? std::min({static_cast<size_t>(size), w->keep, keepAtMost}) : 0;
    if (w->kept) memcpy(w->bytes, data, w->kept);
    SetEvent(w->answered);
    return;
  }
}

void shared_answer(DWORD code, HRESULT request, const void* data, DWORD size, DWORD cookie) {
  deliver(code, request, data, size, cookie, kMaxModemAnswer);
}

// The IMEI's own callback keeps at most 16 bytes of its answer.
void imei_answer(DWORD code, HRESULT request, const void* data, DWORD size, DWORD cookie) {
  deliver(code, request, data, size, cookie, kImeiKeep);
}

}  // namespace

ModemLine::ModemLine(size_t keep, bool imeiCallback) {
  auto* waiter = new ModemWaiter;
  waiter->keep = std::min(keep, kMaxModemAnswer);
  waiter->answered = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  bool placed = false;
  if (waiter->answered) {
    std::lock_guard<std::mutex> guard(g_lock);
    for (ModemWaiter*& slot : g_waiters) {
      if (slot) continue;
      do waiter->cookie = ++g_nextCookie;
      while (waiter->cookie == 0);
      slot = waiter;
      placed = true;
      break;
    }
  }
  waiter_ = waiter;
  if (!placed) return;
  HRIL ril = 0;
  if (SUCCEEDED(RIL_Initialize(kRadioPort, imeiCallback ? imei_answer : shared_answer, nullptr, 0, waiter->cookie, &ril)))
    ril_ = ril;
}

ModemLine::~ModemLine() {
  if (ril_) RIL_Deinitialize(ril_);
  {
    std::lock_guard<std::mutex> guard(g_lock);
    for (ModemWaiter*& slot : g_waiters)
      if (slot == waiter_) slot = nullptr;
  }
  if (waiter_->answered) CloseHandle(waiter_->answered);
  delete waiter_;
}

HRESULT ModemLine::post_command(uint32_t command, uint32_t parameter) {
  const uint32_t words[3] = {kDevSpecificBlockSize, command, parameter};
  uint8_t block[kDevSpecificBlockSize];
  memcpy(block, words, sizeof block);
  return RIL_DevSpecific(ril_, block, sizeof block);
}

bool ModemLine::send(uint32_t command, uint32_t parameter) { return ok() && post_command(command, parameter) > 0; }

template <typename Post>
Asked ModemLine::await(Post post, DWORD timeoutMs) {
  if (!ok()) return Asked::Refused;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    const HRESULT id = post();
    if (id <= 0) return Asked::Refused;
    waiter_->awaited = id;
  }
  const DWORD waited = WaitForSingleObject(waiter_->answered, timeoutMs);
  // The lock also makes what the callback stored visible here.
  std::lock_guard<std::mutex> guard(g_lock);
  if (waiter_->awaited != 0) {
    waiter_->awaited = 0;  // a late answer is not taken
    return Asked::TimedOut;
  }
  if (waited != WAIT_OBJECT_0) WaitForSingleObject(waiter_->answered, 0);  // answered just now
  return waiter_->code == RIL_RESULT_OK ? Asked::Answered : Asked::Error;
}

Asked ModemLine::ask(uint32_t command, uint32_t parameter, DWORD timeoutMs) {
  return await([&] { return post_command(command, parameter); }, timeoutMs);
}

Asked ModemLine::ask(Query query, DWORD timeoutMs) {
  return await(
      [&] {
        switch (query) {
          case Query::SystemInfo: return RIL_GetSystemInfo(ril_);
          case Query::SubscriberIdentity: return RIL_GetSubscriberIdentity(ril_);
          case Query::CellBroadcastConfig: return RIL_GetCellBroadcastConfig(ril_);
        }
        return HRESULT{E_INVALIDARG};
      },
      timeoutMs);
}

const uint8_t* ModemLine::answer() const { return waiter_->bytes; }
size_t ModemLine::answer_size() const { return waiter_->kept; }

}  // namespace zeft

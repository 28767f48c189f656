// Second process of the registry notification benchmark: when "Ping" (16 bytes: the round's
// number and the writer's CLOCK_MONOTONIC nanoseconds just before its write) changes, it
// writes to "Pong" the round's number and how many nanoseconds passed until its callback ran;
// the number makes every answer a change, also when two latencies are equal. Round 0 ends it.
// With arguments it answers nothing and watches not "Ping" but the values they name: first the
// value it sets to 1 once its watches are in place, then the values it watches (a process of
// the device that watches something else, or the watcher of a write the benchmark times);
// it ends when "End" changes.
#include <time.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "cehost/host.h"

#include "windows.h"

namespace {

const WCHAR kKey[] = u"Software\\Bench";
std::atomic<bool> g_done{false};
bool g_answers = true;  // only the echo without arguments answers
HANDLE g_ended = 0;

uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

void on_ping(HREGNOTIFY, DWORD, const PBYTE data, const UINT size) {
  const uint64_t seen = now_ns();
  uint64_t ping[2] = {};  // round, sent
  if (data == nullptr || size != sizeof ping) return;
  memcpy(ping, data, sizeof ping);
  if (ping[0] == 0) {
    g_done = true;
    SetEvent(g_ended);
    return;
  }
  const uint64_t pong[2] = {ping[0], seen - ping[1]};
  HKEY key;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, 0, nullptr, &key, nullptr) != 0) return;
  RegSetValueExW(key, u"Pong", 0, REG_BINARY, reinterpret_cast<const BYTE*>(pong), sizeof pong);
  RegCloseKey(key);
}

void on_other(HREGNOTIFY, DWORD, const PBYTE, const UINT) {}

void on_end(HREGNOTIFY, DWORD, const PBYTE, const UINT) {
  g_done = true;
  SetEvent(g_ended);
}

}  // namespace

int main(int argc, char** argv) {
  g_answers = argc <= 1;
  g_ended = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HREGNOTIFY watch = 0;
  if (RegistryNotifyCallback(HKEY_CURRENT_USER, kKey, g_answers ? u"Ping" : u"End", g_answers ? on_ping : on_end, 0,
                             nullptr, &watch) != S_OK)
    return 1;
  std::vector<HREGNOTIFY> others;
  for (int i = 2; i < argc; ++i) {
    HREGNOTIFY other = 0;
    if (RegistryNotifyCallback(HKEY_CURRENT_USER, kKey, cehost::to_utf16(argv[i]).c_str(), on_other, 0, nullptr,
                               &other) != S_OK)
      return 1;
    others.push_back(other);
  }
  // Tells the benchmark that the watch is in place.
  const DWORD ready = 1;
  RegistrySetDWORD(HKEY_CURRENT_USER, kKey, argc > 1 ? cehost::to_utf16(argv[1]).c_str() : u"Ready", ready);
  while (!g_done) WaitForSingleObject(g_ended, 1000);
  for (HREGNOTIFY other : others) RegistryCloseNotification(other);
  RegistryCloseNotification(watch);
  CloseHandle(g_ended);
  return 0;
}

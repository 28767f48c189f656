#include "blinkers.h"

#include <atomic>
#include <mutex>

#include "lights.h"
#include "zeft_svcs.h"

namespace zeft {
namespace {

// What a blinker does: each cycle switches `first`, waits, then `second`, waits.
struct BlinkPattern {
  void (*first)();
  DWORD firstMs;
  void (*second)();
  DWORD secondMs;
  void (*off)();  // the output off, once the blinker has stopped
  LPTHREAD_START_ROUTINE procedure;
};

struct Blinker {
  std::atomic<bool> running{false};
  HANDLE stop = 0;  // manual reset, set while the blinker is told to stop
  HANDLE thread = 0;
  std::mutex transition;  // one start or stop at a time
};

void key_light_d0() { set_power(kKeyLight, D0); }
void key_light_d4() { set_power(kKeyLight, D4); }

const BlinkPattern kPatterns[kBlinkerCount] = {
    {ZeftBacklightOff, 1000, ZeftBacklightOn, 2000, ZeftBacklightOff, ZeftBacklightBlink},
    {key_light_d0, 2000, key_light_d4, 1000, key_light_d4, ZeftKeyLightBlink},
    {ZeftVibOn, 2000, ZeftVibOff, 1000, ZeftVibOff, ZeftVibBlink},
};
Blinker g_blinkers[kBlinkerCount];

// Waits `ms` unless the blinker is stopped; false when it is.
bool pause(Blinker& b, DWORD ms) {
  if (b.stop && WaitForSingleObject(b.stop, ms) != WAIT_TIMEOUT) return false;
  return b.running.load();
}

DWORD blink(Blinker& b) {
  const BlinkPattern& pattern = kPatterns[&b - g_blinkers];
  while (b.running.load()) {
    pattern.first();
    if (!pause(b, pattern.firstMs)) break;
    pattern.second();
    if (!pause(b, pattern.secondMs)) break;
  }
  return 0;
}

}  // namespace

void blinker_start(BlinkerId id) {
  Blinker& b = g_blinkers[id];
  std::lock_guard<std::mutex> guard(b.transition);
  if (b.running.load()) return;
  if (!b.stop) b.stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!b.stop) return;
  ResetEvent(b.stop);
  b.running.store(true);
  b.thread = CreateThread(nullptr, 0, kPatterns[id].procedure, nullptr, 0, nullptr);
  if (!b.thread) b.running.store(false);
}

bool blinker_stop(BlinkerId id) {
  Blinker& b = g_blinkers[id];
  std::lock_guard<std::mutex> guard(b.transition);
  if (!b.running.exchange(false)) return false;
  SetEvent(b.stop);
  WaitForSingleObject(b.thread, INFINITE);
  CloseHandle(b.thread);
  b.thread = 0;
  return true;
}

void blinkers_release() {
  for (unsigned id = 0; id < kBlinkerCount; ++id) {
    blinker_stop(static_cast<BlinkerId>(id));
    Blinker& b = g_blinkers[id];
    std::lock_guard<std::mutex> guard(b.transition);
    if (b.stop) CloseHandle(b.stop);
    b.stop = 0;
  }
}

// Off while the blinker runs: stop and join it, then the output off; otherwise only off.
static void blinker_off(BlinkerId id) {
  blinker_stop(id);
  kPatterns[id].off();
}

}  // namespace zeft

using namespace zeft;

DWORD WINAPI ZeftBacklightBlink(LPVOID) { return blink(g_blinkers[kBlinkBacklight]); }
DWORD WINAPI ZeftKeyLightBlink(LPVOID) { return blink(g_blinkers[kBlinkKeyLight]); }
DWORD WINAPI ZeftVibBlink(LPVOID) { return blink(g_blinkers[kBlinkVibrator]); }

void ZeftBacklightBlinkOn() { blinker_start(kBlinkBacklight); }
void ZeftKeyLightBlinkOn() { blinker_start(kBlinkKeyLight); }
void ZeftVibBlinkOn() { blinker_start(kBlinkVibrator); }
void ZeftBacklightBlinkOff() { blinker_off(kBlinkBacklight); }
void ZeftKeyLightBlinkOff() { blinker_off(kBlinkKeyLight); }
void ZeftVibBlinkOff() { blinker_off(kBlinkVibrator); }

void ZeftRelaseBaseBand() {
  blinker_stop(kBlinkBacklight);
  ZeftBacklightOn();
  blinker_stop(kBlinkKeyLight);
  set_power(kKeyLight, D0);
  blinker_stop(kBlinkVibrator);
  ZeftVibOff();
  set_power(kBacklight, PwrDeviceUnspecified);
  set_power(kKeyLight, PwrDeviceUnspecified);
  set_power(kDisplay, PwrDeviceUnspecified);
}

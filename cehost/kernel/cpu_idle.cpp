// The processor's idle time: it grows with the device clock, less the busy share that the
// device's platform sets (`cehost-sim cpu busy PERCENT`). The share is kept with the idle
// time and tick it was set at, so a change never moves the idle time already counted.
#include <stdio.h>

#include "cehost/device.h"
#include "cehost/host.h"
#include "windows.h"

namespace {

const char kCpuSetting[] = "cpu.busy";

struct CpuShare {
  uint64_t busy = 0;    // percent, 0 to 100
  uint64_t idleMs = 0;  // idle time when the share was set
  uint64_t tickMs = 0;  // device milliseconds when it was set
};

CpuShare read_share() {
  CpuShare share;
  const std::string text = cehost::device::setting(kCpuSetting, "");
  unsigned long long busy = 0, idle = 0, tick = 0;
  if (sscanf(text.c_str(), "%llu %llu %llu", &busy, &idle, &tick) == 3 && busy <= 100) {
    share.busy = busy;
    share.idleMs = idle;
    share.tickMs = tick;
  }
  return share;
}

uint64_t idle_at(const CpuShare& share, uint64_t nowMs) {
  const uint64_t since = nowMs > share.tickMs ? nowMs - share.tickMs : 0;
  return share.idleMs + since * (100 - share.busy) / 100;
}

}  // namespace

bool cehost::set_cpu_busy(uint32_t percent) {
  if (percent > 100) return false;
  const uint64_t now = clock_ms();
  const uint64_t idle = idle_at(read_share(), now);
  char text[80];
  snprintf(text, sizeof text, "%u %llu %llu", percent, static_cast<unsigned long long>(idle),
           static_cast<unsigned long long>(now));
  if (!device::set_setting(kCpuSetting, text)) return false;
  device::journal("cpu busy %u", percent);
  return true;
}

extern "C" DWORD GetIdleTime(void) { return static_cast<DWORD>(idle_at(read_share(), cehost::clock_ms())); }

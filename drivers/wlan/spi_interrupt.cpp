// The module's interrupt: a thread of the driver waits for it, acknowledges it and hands it
// to the owner, whose callback serves it on this thread or passes it on to its own.
#include "spi_context.h"
#include "wlan_result.h"

namespace {

DWORD WINAPI interrupt_thread(LPVOID) {
  SpiContext& spi = Spi();
  while (!spi.stopInterrupt && BoardMapped(&spi) && spi.moduleSysIntr) {
    // No time-out: SpiClose sets the stop flag and the event to end the wait.
    if (WaitForSingleObject(spi.moduleEvent, INFINITE) != WAIT_OBJECT_0) break;
    if (spi.stopInterrupt) continue;
    OsInterruptDone(spi.moduleSysIntr);
    if (spi.callbacks.interrupt) spi.callbacks.interrupt(spi.owner);
  }
  return 0;
}

}  // namespace

uint32_t SpiStartInterrupt() {
  SpiContext& spi = Spi();
  if (!spi.open || spi.interruptThread) return kRvResources;
  spi.stopInterrupt = 0;
  if (!BoardRequestInterrupt(kModuleIrq, &spi.moduleSysIntr, &spi.moduleEvent)) return kRvResources;
  spi.interruptThread = OsThreadCreate(interrupt_thread, nullptr, "WlanInterrupt");
  if (!spi.interruptThread) {
    BoardReleaseInterrupt(&spi.moduleSysIntr, &spi.moduleEvent);
    return kRvResources;
  }
  OsThreadSetPriority(spi.interruptThread, kInterruptThreadPriority);
  return kRvSuccess;
}

void SpiInterruptDone() {
  SpiContext& spi = Spi();
  if (spi.moduleSysIntr) OsInterruptDone(spi.moduleSysIntr);
  if (spi.callbacks.interrupt) spi.callbacks.interrupt(spi.owner);
}

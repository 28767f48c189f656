#include "system_hold.h"

#include <cstdint>

#include "lights.h"
#include "zeft_svcs.h"

namespace zeft {
namespace {

// A single level: a second hold while held, or a release while not held, does nothing.
uint16_t g_holdCount = 0;
HANDLE g_backlightRequirement = 0;  // 0: not held
HANDLE g_displayRequirement = 0;

HANDLE require_d0(const WCHAR* device) {
  return SetPowerRequirement(const_cast<WCHAR*>(device), D0, POWER_NAME, nullptr, 0);
}

void release(HANDLE* requirement) {
  if (*requirement) ReleasePowerRequirement(*requirement);
  *requirement = 0;
}

}  // namespace

void system_hold_release() {
  g_holdCount = 0;
  release(&g_backlightRequirement);
  release(&g_displayRequirement);
}

}  // namespace zeft

using namespace zeft;

void ZeftMaintainSystemOn() {
  if (g_holdCount != 0) return;
  g_holdCount = 1;
  if (!g_backlightRequirement) g_backlightRequirement = require_d0(kBacklight);
  if (!g_displayRequirement) g_displayRequirement = require_d0(kDisplay);
}

void ZeftReleaseSystemOn() {
  if (g_holdCount != 1) return;
  system_hold_release();
}

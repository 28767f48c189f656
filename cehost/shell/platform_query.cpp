// The platform query the keypad asks before the long Pound starts the screen lock: its answer
// is the device setting platform.query239 (default 1), and every query is journaled.
#include "cehost/device.h"
#include "windows.h"

extern "C" DWORD CeHostPlatformQuery(DWORD argument) {
  const uint32_t answer = cehost::device::setting_u32("platform.query239", 1);
  cehost::device::journal("platform query 239 (%u) answers %u", argument, answer);
  return answer;
}

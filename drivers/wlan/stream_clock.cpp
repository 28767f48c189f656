// The device clock at the driver's start: the module's firmware wants a plausible date, but a
// clock that the handset already set (from the network or the user) must not go back to 2007.
#include "stream_clock.h"

#include "windows.h"

namespace {
constexpr WORD kFirstSetYear = 2007;
// 2007-09-20 was a Thursday.
constexpr SYSTEMTIME kStartTime = {2007, 9, 4, 20, 12, 0, 0, 0};
}  // namespace

bool StreamSetClockWhenUnset() {
  SYSTEMTIME now{};
  GetSystemTime(&now);
  if (now.wYear >= kFirstSetYear) return false;
  return SetSystemTime(&kStartTime) != FALSE;
}

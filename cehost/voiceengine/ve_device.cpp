#include "ve_device.h"

#include <sys/random.h>

#include <windows.h>
#include <winsock2.h>

namespace ve {

namespace {
constexpr uint64_t kFileTimeTo1900 = 94354848000000000ULL;  // 100 ns units from 1601 to 1900
}

std::string device_address() { return cehost::own_address(); }

uint64_t device_ntp_now() {
  SYSTEMTIME st;
  GetSystemTime(&st);
  FILETIME ft;
  SystemTimeToFileTime(&st, &ft);
  const uint64_t since1601 = static_cast<uint64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime;
  const uint64_t since1900 = since1601 - kFileTimeTo1900;
  const uint64_t seconds = since1900 / 10000000ULL;
  const uint64_t fraction = ((since1900 % 10000000ULL) << 32) / 10000000ULL;
  return seconds << 32 | fraction;
}

uint32_t random32() {
  uint32_t value = 0;
  while (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
  }
  return value;
}

}  // namespace ve

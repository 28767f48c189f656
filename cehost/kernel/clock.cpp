#include <sched.h>
#include <string.h>
#include <time.h>

#include "cehost/device.h"
#include "kernel_internal.h"
#include "windows.h"

namespace cehost::detail {

uint64_t real_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

uint64_t real_ms() { return real_us() / 1000u; }

namespace {

struct ClockReading {
  uint64_t anchorReal;
  uint64_t anchorVirtual;
  double rate;
  int64_t wallShift;
};

double rate_of(uint64_t bits) {
  double rate;
  memcpy(&rate, &bits, sizeof rate);
  return rate;
}

uint64_t bits_of(double rate) {
  uint64_t bits;
  memcpy(&bits, &rate, sizeof bits);
  return bits;
}

ClockReading read_clock() {
  SharedClock& c = shared().clock;
  for (;;) {
    const uint32_t before = c.seq.load(std::memory_order_acquire);
    if (before & 1) {
      sched_yield();
      continue;
    }
    // Acquire loads keep the second look at seq after them: a field written after seq went
    // odd brings that odd seq along.
    ClockReading r{c.anchorReal.load(std::memory_order_acquire), c.anchorVirtual.load(std::memory_order_acquire),
                   rate_of(c.rateBits.load(std::memory_order_acquire)), c.wallShift.load(std::memory_order_acquire)};
    if (c.seq.load(std::memory_order_relaxed) == before) return r;
  }
}

// Device microseconds at host monotonic microsecond `real`.
uint64_t virtual_at(const ClockReading& r, uint64_t real) {
  // A host clock behind the anchor (the anchor of another boot) counts as no time passed.
  const uint64_t elapsed = real > r.anchorReal ? real - r.anchorReal : 0;
  return r.anchorVirtual + static_cast<uint64_t>(static_cast<double>(elapsed) * r.rate);
}

// Changes the clock: `change` gets the reading re-anchored at this moment and edits it.
template <typename Change>
void write_clock(Change change) {
  {
    SharedLock lock;
    SharedClock& c = shared().clock;
    ClockReading r = read_clock();
    const uint64_t now = real_us();
    r.anchorVirtual = virtual_at(r, now);
    r.anchorReal = now;
    change(r);
    // Release stores: a reader that sees a new field sees the odd seq written before it.
    c.seq.fetch_add(1, std::memory_order_acq_rel);
    c.anchorReal.store(r.anchorReal, std::memory_order_release);
    c.anchorVirtual.store(r.anchorVirtual, std::memory_order_release);
    c.rateBits.store(bits_of(r.rate), std::memory_order_release);
    c.wallShift.store(r.wallShift, std::memory_order_release);
    c.seq.fetch_add(1, std::memory_order_release);
  }
  wake_all();
}

}  // namespace

void clock_attach(Shared& s, bool fresh) {
  SharedClock& c = s.clock;
  const uint64_t now = real_us();
  if (!fresh && now >= c.anchorReal.load(std::memory_order_relaxed)) return;
  c.seq.fetch_add(1, std::memory_order_acq_rel);
  if (fresh) {
    // The device's tick starts where the host's monotonic clock stands, at rate 1.
    c.anchorVirtual.store(now, std::memory_order_relaxed);
    c.rateBits.store(bits_of(1.0), std::memory_order_relaxed);
    c.wallShift.store(0, std::memory_order_relaxed);
  }
  c.anchorReal.store(now, std::memory_order_relaxed);
  c.seq.fetch_add(1, std::memory_order_release);
}

}  // namespace cehost::detail

namespace cehost {

using detail::read_clock;
using detail::real_us;

uint64_t clock_us() { return detail::virtual_at(read_clock(), real_us()); }

uint64_t clock_ms() { return clock_us() / 1000u; }

void clock_set_tick(uint32_t tick) {
  detail::write_clock([&](detail::ClockReading& r) {
    // Only the tick count moves; the device's date and time stay where they were.
    const uint64_t tickUs = static_cast<uint64_t>(tick) * 1000u;
    r.wallShift += (static_cast<int64_t>(r.anchorVirtual) - static_cast<int64_t>(tickUs)) / 1000;
    r.anchorVirtual = tickUs;
  });
}

void clock_advance(uint32_t ms) {
  detail::write_clock([&](detail::ClockReading& r) { r.anchorVirtual += static_cast<uint64_t>(ms) * 1000u; });
}

void clock_set_rate(double rate) {
  if (!(rate > 0)) return;
  detail::write_clock([&](detail::ClockReading& r) { r.rate = rate; });
}

double clock_rate() { return read_clock().rate; }

uint64_t clock_real_ms(uint64_t virtualMs) {
  double rate = clock_rate();
  return static_cast<uint64_t>(virtualMs / rate);
}

uint64_t clock_real_us(uint64_t virtualUs) { return static_cast<uint64_t>(virtualUs / clock_rate()); }

// Wall-clock milliseconds since 1970 as the device sees it (shifted and scaled with the clock).
static int64_t device_epoch_ms() {
  timespec rt;
  clock_gettime(CLOCK_REALTIME, &rt);
  const int64_t realNow = static_cast<int64_t>(rt.tv_sec) * 1000 + rt.tv_nsec / 1000000;
  const detail::ClockReading r = read_clock();
  const uint64_t mono = real_us();
  const int64_t shift =
      (static_cast<int64_t>(detail::virtual_at(r, mono)) - static_cast<int64_t>(mono)) / 1000 + r.wallShift;
  return realNow + shift;
}

void clock_set_wall(int64_t epochMs) {
  const int64_t now = device_epoch_ms();
  detail::write_clock([&](detail::ClockReading& r) { r.wallShift += epochMs - now; });
}

}  // namespace cehost

namespace {
// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void fill_systemtime(const struct tm& t, int ms, LPSYSTEMTIME st) {
  st->wYear = static_cast<WORD>(t.tm_year + 1900);
  st->wMonth = static_cast<WORD>(t.tm_mon + 1);
  st->wDayOfWeek = static_cast<WORD>(t.tm_wday);
  st->wDay = static_cast<WORD>(t.tm_mday);
  st->wHour = static_cast<WORD>(t.tm_hour);
  st->wMinute = static_cast<WORD>(t.tm_min);
  st->wSecond = static_cast<WORD>(t.tm_sec);
  st->wMilliseconds = static_cast<WORD>(ms);
}

constexpr int64_t kFileTimeEpochShift = 11644473600LL;  // seconds from 1601 to 1970
}  // namespace

extern "C" {

DWORD GetTickCount(void) { return static_cast<DWORD>(cehost::clock_ms()); }

void GetSystemTime(LPSYSTEMTIME st) {
  if (!st) return;
  int64_t ms = cehost::device_epoch_ms();
  time_t secs = static_cast<time_t>(ms / 1000);
  struct tm t;
  gmtime_r(&secs, &t);
  fill_systemtime(t, static_cast<int>(ms % 1000), st);
}

void GetLocalTime(LPSYSTEMTIME st) {
  if (!st) return;
  int64_t ms = cehost::device_epoch_ms();
  time_t secs = static_cast<time_t>(ms / 1000);
  struct tm t;
  localtime_r(&secs, &t);
  fill_systemtime(t, static_cast<int>(ms % 1000), st);
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME ft) {
  if (!st || !ft || st->wMonth < 1 || st->wMonth > 12 || st->wDay < 1 || st->wDay > 31 ||
      st->wHour > 23 || st->wMinute > 59 || st->wSecond > 59 || st->wMilliseconds > 999 ||
      st->wYear < 1601) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int64_t days = days_from_civil(st->wYear, st->wMonth, st->wDay);
  int64_t secs = days * 86400 + st->wHour * 3600 + st->wMinute * 60 + st->wSecond + kFileTimeEpochShift;
  uint64_t ticks = static_cast<uint64_t>(secs) * 10000000ULL + st->wMilliseconds * 10000ULL;
  ft->dwLowDateTime = static_cast<DWORD>(ticks);
  ft->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* ft, LPSYSTEMTIME st) {
  if (!ft || !st) return FALSE;
  uint64_t ticks = (static_cast<uint64_t>(ft->dwHighDateTime) << 32) | ft->dwLowDateTime;
  int64_t secs = static_cast<int64_t>(ticks / 10000000ULL) - kFileTimeEpochShift;
  time_t t = static_cast<time_t>(secs);
  struct tm tmv;
  if (!gmtime_r(&t, &tmv)) return FALSE;
  fill_systemtime(tmv, static_cast<int>((ticks / 10000ULL) % 1000), st);
  return TRUE;
}

// Moves the device's date and time (UTC), never the host's; the tick count runs on.
BOOL SetSystemTime(const SYSTEMTIME* st) {
  FILETIME ft;
  if (!st || !SystemTimeToFileTime(st, &ft)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  const int64_t epochMs = static_cast<int64_t>(ticks / 10000ULL) - kFileTimeEpochShift * 1000;
  cehost::clock_set_wall(epochMs);
  cehost::device::journal("SetSystemTime %04u-%02u-%02uT%02u:%02u:%02u", st->wYear, st->wMonth, st->wDay,
                          st->wHour, st->wMinute, st->wSecond);
  cehost::detail::set_time_change_events();
  return TRUE;
}

// Sleeps in device time: a stepped or faster clock ends the sleep as soon as enough device
// time has passed.
void Sleep(DWORD milliseconds) {
  if (milliseconds == 0) {
    sched_yield();
    return;
  }
  // Microseconds, so that a short sleep at a fast clock takes its share of a millisecond.
  uint64_t deadline = cehost::clock_us() + static_cast<uint64_t>(milliseconds) * 1000u;
  for (;;) {
    uint32_t observed = cehost::detail::shared().seq.load(std::memory_order_acquire);
    uint64_t now = cehost::clock_us();
    if (now >= deadline) return;
    // A step or a new rate of the clock moves the word and ends this sleep early.
    uint64_t left = cehost::clock_real_us(deadline - now);
    cehost::detail::wait_change_us(observed, left < 1 ? 1 : left);
  }
}

}  // extern "C"

/*
 * Checks the thin platform layer: sleeping, date and tick, mutexes, events and threads. The sleep,
 * date and tick tests set the host's device clock, which the process shares, and compare results
 * with the value they set. The sleep test stops that clock, moves it by hand while a second thread
 * sleeps, and puts the rate back to 1.0 at its end.
 */
#include "qel_platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "cehost/host.h"
#include "proc_counts.h"
#include "thread_marks.h"

TEST(QelPlatform, SleepRoundsMicrosecondsDownToMilliseconds) {
  // The device clock is held still: a sleep of no whole millisecond returns at once.
  cehost::clock_set_rate(1e-9);
  std::atomic<bool> shortDone{false};
  std::thread shortSleep([&] {
    qel_sleep_us(999);
    shortDone = true;
  });
  EXPECT_TRUE(imstest::eventually([&] { return shortDone.load(); }, 10000)) << "999 us is no whole millisecond";
  // If the check above failed, the sleeper is still blocked; one millisecond frees it so that
  // join() returns.
  if (!shortDone) cehost::clock_advance(1);
  shortSleep.join();

  // Stepped 1 ms at a time, 5000 us takes 5 ms of device time. Each step waits until the
  // sleeper woke, looked at the clock and is blocked again, so it sees every step alone.
  std::atomic<bool> fiveDone{false};
  std::atomic<uint64_t> slept{0};
  std::atomic<long> fiveTid{0};
  std::thread five([&] {
    fiveTid = static_cast<long>(gettid());
    uint64_t before = cehost::clock_ms();
    qel_sleep_us(5000);
    slept = cehost::clock_ms() - before;
    fiveDone = true;
  });
  bool seen = imstest::eventually([&] { return fiveTid != 0 && imstest::thread_in_futex_wait(fiveTid); });
  EXPECT_TRUE(seen) << "the sleeper never slept";
  for (int step = 0; seen && step < 10 && !fiveDone; ++step) {
    // Read before the clock moves. Read afterwards, it could already include the wake-up, and the
    // wait for a further switch would miss this step.
    const long long switches = imstest::thread_switches(fiveTid);
    cehost::clock_advance(1);
    seen = imstest::blocked_again(fiveTid, switches, [&] { return fiveDone.load(); });
    EXPECT_TRUE(seen) << "step " << step;
  }
  if (!fiveDone) cehost::clock_advance(10);  // a failed run's sleeper ends too
  five.join();
  EXPECT_EQ(slept.load(), 5u);
  cehost::clock_set_rate(1.0);
}

TEST(QelPlatform, DateTimeFieldsCountFromZero) {
  cehost::clock_set_wall(1704630896000LL);  // Sunday 7 January 2024, 12:34:56 UTC
  QelDateTime dt{};
  qel_get_date_time(&dt);
  // The year counts from 1900, so 2024 is 124. Month and weekday start at 0, while the day of the
  // month starts at 1.
  EXPECT_EQ(dt.year, 124);
  EXPECT_EQ(dt.month, 0);
  EXPECT_EQ(dt.day, 7);
  EXPECT_EQ(dt.weekday, 0);
  EXPECT_EQ(dt.hour, 12);
  EXPECT_EQ(dt.minute, 34);
  EXPECT_EQ(dt.second, 56);
}

TEST(QelPlatform, LocalTimeIsLowWordOfFileTime) {
  SYSTEMTIME st;
  FILETIME ft;
  GetLocalTime(&st);
  ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
  uint32_t t = qel_get_local_time();
  // 100 ns units: both readings lie within a second of each other.
  EXPECT_LT(t - ft.dwLowDateTime, 10000000u);
}

TEST(QelPlatform, TickCountFollowsThePlatform) {
  // The top bit is set, so a signed reading would show, and the 5000 ms of leeway still fit before
  // the wrap.
  cehost::clock_set_tick(0xFFFF0000u);
  uint32_t tick = qel_get_tick_count();
  EXPECT_GE(tick, 0xFFFF0000u);
  EXPECT_LT(tick, 0xFFFF0000u + 5000u);
}

TEST(QelPlatform, MutexLockUnlockAndFailedField) {
  HANDLE m = 0;
  ASSERT_EQ(qel_mutex_create(&m), 0);
  EXPECT_EQ(qel_mutex_lock(&m), 1);
  EXPECT_EQ(qel_mutex_lock(&m), 1);  // recursive
  EXPECT_EQ(qel_mutex_unlock(&m), 0);
  EXPECT_EQ(qel_mutex_unlock(&m), 0);
  EXPECT_EQ(qel_mutex_destroy(&m), 0);
  HANDLE failed = INVALID_HANDLE_VALUE;
  // Lock reports success as 1 and failure as 0, the reverse of the other mutex calls here.
  EXPECT_EQ(qel_mutex_lock(&failed), 0);
}

TEST(QelPlatform, EventWrappers) {
  // A manual-reset event, not set at first. The wait does not clear it, so the later timeout is
  // the work of qel_event_reset.
  HANDLE e = qel_event_create(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(e, 0u);
  EXPECT_EQ(qel_event_set(e), 0);
  EXPECT_EQ(qel_event_wait(e), 0);
  EXPECT_EQ(qel_event_reset(e), 0);
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
  EXPECT_EQ(qel_event_close(e), 0);
  EXPECT_EQ(qel_event_set(e), -1);
  EXPECT_EQ(qel_event_wait(e), -1);
}

namespace {
DWORD WINAPI close_own_id(LPVOID param) {
  // The identifier is stored before the thread closes itself. The variable lives on the test's
  // stack and is not touched after this.
  static_cast<std::atomic<uint32_t>*>(param)->store(qel_thread_get_current_id());
  qel_thread_close(qel_thread_get_current_id());
  return 0;
}
}  // namespace

TEST(QelPlatform, ThreadCreateReturnsTheIdentifierTheThreadSees) {
  std::atomic<uint32_t> inside{0};
  uint32_t id = qel_thread_create("t", 0, 0, 0, 0, close_own_id, &inside);
  ASSERT_NE(id, 0u);
  // An identifier is never 0 here, as checked above, so 0 can stand for not yet started.
  EXPECT_TRUE(imstest::eventually([&] { return inside.load() != 0; }));
  EXPECT_EQ(inside.load(), id);
  EXPECT_EQ(qel_thread_start(), 0);
  EXPECT_EQ(qel_thread_create("t", 0, 0, 0, 0, nullptr, nullptr), 0u);
}

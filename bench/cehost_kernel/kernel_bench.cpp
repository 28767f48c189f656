// Kernel objects: a SetEvent/ResetEvent pair alone, and the same pair while 32 threads wait
// on other events (a change must wake only the threads that wait on that object). Beside them
// what waits cost in real time: a 2 ms wait at a clock running 100 times fast is a share of a
// millisecond (20 us of device time's worth), not a whole one; a 10 s wait at that rate takes
// 100 ms; a thread that waits without a time-out wakes only when its object changes.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "bench_device.h"
#include "bench_run.h"
#include "cehost/host.h"
#include "proc_counts.h"
#include "windows.h"

namespace {

// `count` threads, each blocked on an event of its own until the end.
class Sleepers {
 public:
  explicit Sleepers(int count) {
    for (int i = 0; i < count; ++i) events_.push_back(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    for (HANDLE event : events_) {
      threads_.emplace_back([this, event] {
        while (!stop_.load()) WaitForSingleObject(event, INFINITE);
      });
    }
  }
  ~Sleepers() {
    stop_.store(true);
    for (HANDLE event : events_) SetEvent(event);
    for (auto& thread : threads_) thread.join();
    for (HANDLE event : events_) CloseHandle(event);
  }

 private:
  std::vector<HANDLE> events_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
};

void BM_SetResetPair(benchmark::State& state) {
  Sleepers sleepers(static_cast<int>(state.range(0)));
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  for (auto _ : state) {
    SetEvent(event);
    ResetEvent(event);
  }
  CloseHandle(event);
}

// A mutex taken and released by one thread, with nobody else interested.
void BM_MutexTakeRelease(benchmark::State& state) {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
  for (auto _ : state) {
    WaitForSingleObject(mutex, INFINITE);
    ReleaseMutex(mutex);
  }
  CloseHandle(mutex);
}

}  // namespace

// Timed waits at a clock running 100 times fast: arg 0 a Sleep, 1 a wait on an event that
// stays unset; arg 2 the device time in ms.
void BM_TimedWaitAtAFastClock(benchmark::State& state) {
  cehost::clock_set_rate(100.0);
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  const DWORD ms = static_cast<DWORD>(state.range(1));
  for (auto _ : state) {
    if (state.range(0) == 0) {
      Sleep(ms);
    } else if (WaitForSingleObject(event, ms) != WAIT_TIMEOUT) {
      state.SkipWithError("the wait ended before its time-out");
      break;
    }
  }
  cehost::clock_set_rate(1.0);
  CloseHandle(event);
}

// A thread waiting on an event without a time-out, for a second of real time: the times the
// host switched it in (counter wakeups; 0-2 expected, ten would be a poll every 100 ms).
void BM_UntimedWaitWakeups(benchmark::State& state) {
  for (auto _ : state) {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::atomic<long> tid{0};
    std::thread thread([&] {
      tid = static_cast<long>(gettid());
      WaitForSingleObject(event, INFINITE);
    });
    while (tid.load() == 0 || !imstest::thread_in_futex_wait(tid)) std::this_thread::yield();
    const long long before = imstest::thread_switches(tid);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    state.counters["wakeups"] = static_cast<double>(imstest::thread_switches(tid) - before);
    SetEvent(event);
    thread.join();
    CloseHandle(event);
  }
}

BENCHMARK(BM_SetResetPair)->ArgName("waiting_on_other_events")->Arg(0)->Arg(32)->UseRealTime();
BENCHMARK(BM_TimedWaitAtAFastClock)->ArgNames({"event", "device_ms"})->Args({0, 2})->Args({1, 2})->Args({1, 10000})->UseRealTime();
BENCHMARK(BM_UntimedWaitWakeups)->Iterations(1)->UseRealTime();
BENCHMARK(BM_MutexTakeRelease)->UseRealTime();

int main(int argc, char** argv) {
  return imsbench::run_benchmarks(argc, argv, "bench_cehost_kernel",
                                  {"BM_SetResetPair/waiting_on_other_events:32/real_time",
                                   "SetEvent/ResetEvent pair, 32 threads waiting on other events",
                                   "BM_SetResetPair/waiting_on_other_events:0/real_time", "with none waiting", 0,
                                   true});
}

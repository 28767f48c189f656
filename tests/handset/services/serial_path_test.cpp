// The serial-path request: its value reaches the consumer as event data, the answer is the
// consumer's set of the event, and a stop ends the waits.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cehost/host.h"
#include "device_helpers.h"
#include "held_clock.h"
#include "serial_path.h"

namespace {

using zeft::SerialPathResult;

// The modem side: takes one request, and answers it after `answerMs` (never when negative).
class Consumer {
 public:
  explicit Consumer(int answerMs) {
    event_ = CreateEventW(nullptr, FALSE, FALSE, zeft::kSerialPathEvent);
    thread_ = std::thread([this, answerMs] {
      if (WaitForSingleObject(event_, 20000) != WAIT_OBJECT_0) return;
      seen_ = GetEventData(event_);
      if (answerMs < 0) return;
      Sleep(static_cast<DWORD>(answerMs));
      SetEvent(event_);
    });
    EXPECT_TRUE(imstest::eventually([this] { return cehost::waiting_threads(event_) != 0; }));
  }
  ~Consumer() {
    thread_.join();
    CloseHandle(event_);
  }
  DWORD seen() {
    thread_.join();
    thread_ = std::thread([] {});
    return seen_;
  }

 private:
  HANDLE event_ = 0;
  std::thread thread_;
  std::atomic<DWORD> seen_{0};
};

TEST(SerialPath, TheRequestReachesTheConsumerAndItsAnswerIsAwaited) {
  const struct {
    DWORD request;
    int answerMs;
    SerialPathResult result;
  } cases[] = {
      {zeft::kSerialPathSleep, 100, SerialPathResult::Answered},
      {zeft::kSerialPathWake, 100, SerialPathResult::Answered},
      {zeft::kSerialPathWake, 1000, SerialPathResult::Answered},   // after the 500 ms settle
      {zeft::kSerialPathSleep, -1, SerialPathResult::NotAnswered},  // 5 s go by
  };
  for (const auto& c : cases) {
    Consumer consumer(c.answerMs);
    const DWORD start = GetTickCount();
    EXPECT_EQ(zeft::request_serial_path(c.request), c.result) << c.request << " " << c.answerMs;
    const DWORD took = GetTickCount() - start;
    EXPECT_EQ(consumer.seen(), c.request);
    EXPECT_GE(took, zeft::kSerialPathSettleMs);
    if (c.result == SerialPathResult::NotAnswered) {
      EXPECT_GE(took, zeft::kSerialPathSettleMs + zeft::kSerialPathAnswerMs);
    }
  }
}

TEST(SerialPath, AStopEndsTheWaits) {
  HANDLE stop = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  Consumer consumer(-1);
  // With the device clock held still, neither the settle nor the answer's wait can run out:
  // only the stop can end them.
  bool ended = false;
  EXPECT_EQ(imstest::on_held_clock([&] { return zeft::request_serial_path(zeft::kSerialPathWake, stop); }, &ended),
            SerialPathResult::Stopped);
  EXPECT_TRUE(ended) << "the settle ran on though the stop was set";
  EXPECT_EQ(consumer.seen(), zeft::kSerialPathWake) << "the request went before the stop was seen";
  CloseHandle(stop);
}

}  // namespace

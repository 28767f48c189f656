// What the message interface would be to the bus layer, for the bus and boot tests: it keeps
// the frames and counts the calls, and opens the bus over a block pool of its own.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "block_pool.h"
#include "cehost/host.h"
#include "cehost/wlansim.h"
#include "spi_bus.h"
#include "spi_lines.h"

namespace wlantest {

struct Owner {
  std::mutex lock;
  std::vector<std::vector<uint8_t>> frames;
  std::atomic<int> sendCompletes{0};
  std::atomic<int> interrupts{0};
  std::atomic<int> wakes{0};
  std::atomic<bool> dataWanted{true};

  std::condition_variable interrupted;

  // Waits for the interrupt callback to have run more than `seen` times; false after `realMs`.
  bool wait_interrupts(int seen, uint32_t realMs = 20000) {
    std::unique_lock<std::mutex> guard(lock);
    return interrupted.wait_for(guard, std::chrono::milliseconds(realMs), [&] { return interrupts.load() > seen; });
  }

  std::vector<std::vector<uint8_t>> take() {
    std::lock_guard<std::mutex> guard(lock);
    auto out = std::move(frames);
    frames.clear();
    return out;
  }

  static const SpiCallbacks* callbacks() {
    static const SpiCallbacks table = {
        [](void* o) { ++static_cast<Owner*>(o)->sendCompletes; },
        [](void* o, const uint8_t* frame, uint32_t length) {
          auto* owner = static_cast<Owner*>(o);
          std::lock_guard<std::mutex> guard(owner->lock);
          owner->frames.emplace_back(frame, frame + length);
        },
        [](void* o) {
          auto* owner = static_cast<Owner*>(o);
          std::lock_guard<std::mutex> guard(owner->lock);
          ++owner->interrupts;
          owner->interrupted.notify_all();
        },
        [](void* o) { return static_cast<Owner*>(o)->dataWanted.load(); },
        [](void* o) { ++static_cast<Owner*>(o)->wakes; },
    };
    return &table;
  }
};

// A fresh simulated module and the bus layer open over it, powered.
class BusFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cehost::wlansim::reset());
    SpiSetLineOptions(1, 0, 1, 0);
    open();
  }
  void TearDown() override { close(); }

  void open() {
    cehost::clock_set_rate(1.0);
    ASSERT_EQ(BlockPoolCreate(&pool_), 0u);
    spi_ = SpiCreate(&owner_, Owner::callbacks(), &pool_);
    ASSERT_NE(spi_, nullptr);
    ChipPowerOn();
    // The bus waits 5 ms for a DMA interrupt and 6 ms for the bus lock, on the device clock;
    // slowed down, a host under load cannot stretch a delivery past them.
    if (slowClock_) cehost::clock_set_rate(kSlowClockRate);
  }
  void close() {
    cehost::clock_set_rate(1.0);
    SpiClose(spi_);
    spi_ = nullptr;
    BlockPoolDestroy(&pool_);
  }
  cehost::wlansim::Status status() {
    cehost::wlansim::Status s;
    EXPECT_TRUE(cehost::wlansim::status(&s));
    return s;
  }
  uint8_t read(uint32_t reg) {
    uint8_t value = 0xEE;
    EXPECT_EQ(ChipReadRegister(reg, &value), 0u);
    return value;
  }

  static constexpr double kSlowClockRate = 0.05;  // device ms per real ms
  bool slowClock_ = false;
  Owner owner_;
  BlockPool pool_{};
  SpiContext* spi_ = nullptr;
};

}  // namespace wlantest

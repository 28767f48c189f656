// The bus layer against the simulated board and module: register and length I/O, frames each
// way by programmed I/O and DMA, the receive buffers (shortage, reserve, the 2048 bound, the
// deferred queue), DMA completion by interrupt, the bus lock, the power lines and the
// interrupt thread.
#include <gtest/gtest.h>

#include <thread>

#include "cehost/ndis.h"
#include "held_clock.h"
#include "proc_counts.h"
#include "spi_context.h"
#include "stderr_capture.h"
#include "wlan_test_owner.h"
#include "windows.h"

namespace {

using cehost::wlansim::Fault;
using wlantest::BusFixture;

std::vector<uint8_t> frame_of(size_t length, uint8_t type, uint8_t seed = 0) {
  std::vector<uint8_t> f(length);
  for (size_t i = 0; i < length; ++i) f[i] = static_cast<uint8_t>(seed + 3 * i);
  f[0] = type;
  return f;
}

// A pool block holding the frame spread to 16-bit elements, as the DMA path sends it.
void* spread(BlockPool* pool, const std::vector<uint8_t>& frame) {
  void* block = nullptr;
  EXPECT_EQ(BlockAlloc(pool, static_cast<uint32_t>(2 * frame.size()), 0, &block), 0u);
  auto* elements = static_cast<uint8_t*>(block);
  for (size_t i = 0; i < frame.size(); ++i) {
    elements[2 * i] = frame[i];
    elements[2 * i + 1] = 0;
  }
  return block;
}

void* copy_to_pool(BlockPool* pool, const std::vector<uint8_t>& frame) {
  void* block = nullptr;
  EXPECT_EQ(BlockAlloc(pool, static_cast<uint32_t>(frame.size()), 0, &block), 0u);
  memcpy(block, frame.data(), frame.size());
  return block;
}

class SpiBusTest : public BusFixture {
 protected:
  void SetUp() override {
    slowClock_ = true;
    BusFixture::SetUp();
  }
};

TEST_F(SpiBusTest, RegistersReadAndWriteOverTheBus) {
  EXPECT_TRUE(status().powered);
  EXPECT_EQ(read(kRegBootState), 0x24);
  EXPECT_EQ(ChipWriteRegister(kRegScratch, 0x5A), 0u);
  EXPECT_EQ(status().registers[kRegScratch] & 0xFF, 0x5A);
  EXPECT_EQ(read(kRegBootState), 0x24);
  EXPECT_EQ(SpiBusBusy(), 0u);
}

TEST_F(SpiBusTest, LengthsEachWay) {
  ASSERT_TRUE(cehost::wlansim::preset_firmware_running());
  auto offered = frame_of(37, 0x20);
  ASSERT_TRUE(cehost::wlansim::queue_frame_to_host(offered.data(), offered.size()));
  ASSERT_EQ(SpiAcquireBus(7), 0u);
  EXPECT_EQ(ChipReadLengthHeld(), 37u);
  // The length read makes the next 37 bytes the frame.
  std::vector<uint8_t> clocked;
  for (size_t i = 0; i < offered.size(); ++i) clocked.push_back(SpiExchangeByte(0));
  SpiReleaseBus();
  EXPECT_EQ(clocked, offered);
  auto sent = frame_of(20, 0x05);
  ASSERT_EQ(SpiSendFrame(static_cast<uint32_t>(sent.size()), copy_to_pool(&pool_, sent), kSpiSendPio), 0u);
  std::vector<uint8_t> taken;
  ASSERT_TRUE(cehost::wlansim::take_frame_from_host(&taken));
  EXPECT_EQ(taken, sent);
}

TEST_F(SpiBusTest, FramesEachWayByProgrammedIoAndDma) {
  ASSERT_TRUE(cehost::wlansim::preset_firmware_running());
  const size_t lengths[] = {1, 14, 1500, 2048};
  for (size_t length : lengths) {
    SCOPED_TRACE(length);
    auto out = frame_of(length, 0x05, static_cast<uint8_t>(length));
    ASSERT_EQ(SpiSendFrame(static_cast<uint32_t>(length), copy_to_pool(&pool_, out), kSpiSendPio), 0u);
    ASSERT_EQ(SpiSendFrame(static_cast<uint32_t>(length), spread(&pool_, out), kSpiSendDma), 0u);
    for (int i = 0; i < 2; ++i) {
      std::vector<uint8_t> taken;
      ASSERT_TRUE(cehost::wlansim::take_frame_from_host(&taken));
      EXPECT_EQ(taken, out);
    }
    auto in = frame_of(length, 0x12, static_cast<uint8_t>(length + 1));
    ASSERT_TRUE(cehost::wlansim::queue_frame_to_host(in.data(), in.size()));
    ASSERT_EQ(SpiReceiveFrame(), 0u);
    auto frames = owner_.take();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], in);
  }
  EXPECT_EQ(owner_.sendCompletes.load(), 8);
  EXPECT_EQ(SpiFreeBuffers(), kReceiveBuffers - 1);
  // Every pool block went back: class 4 holds only the dummy and the receive buffers.
  EXPECT_EQ(BlockFreeCount(&pool_, 4), 60u - 1 - kReceiveBuffers);
}

TEST_F(SpiBusTest, DataFramesGoToTheDeferredQueueOnlyWhenWanted) {
  ASSERT_TRUE(cehost::wlansim::preset_firmware_running());
  auto data = frame_of(300, kDataFrameType, 7);
  // Not bound to NDIS packets: a data frame is handed over like any other.
  ASSERT_TRUE(cehost::wlansim::queue_frame_to_host(data.data(), data.size()));
  ASSERT_EQ(SpiReceiveFrame(), 0u);
  EXPECT_EQ(owner_.take().size(), 1u);

  SpiSetBuffersBound(true);
  ASSERT_TRUE(cehost::wlansim::queue_frame_to_host(data.data(), data.size()));
  ASSERT_EQ(SpiReceiveFrame(), 0u);
  EXPECT_TRUE(owner_.take().empty());
  EXPECT_EQ(SpiFreeBuffers(), kReceiveBuffers - 2);
  EXPECT_GE(owner_.wakes.load(), 1);
  SpiReceiveBuffer* deferred = SpiTakeDeferred();
  ASSERT_NE(deferred, nullptr);
  EXPECT_EQ(deferred->length, 300u);
  for (size_t i = 0; i < data.size(); ++i) ASSERT_EQ(deferred->data[2 * i], data[i]) << i;
  EXPECT_EQ(SpiTakeDeferred(), nullptr);
  SpiRecycleBuffer(deferred);
  EXPECT_EQ(SpiFreeBuffers(), kReceiveBuffers - 1);

  // Not associated or not powered: the frame is dropped and its buffer stays in service.
  owner_.dataWanted = false;
  ASSERT_TRUE(cehost::wlansim::queue_frame_to_host(data.data(), data.size()));
  ASSERT_EQ(SpiReceiveFrame(), 0u);
  EXPECT_EQ(SpiTakeDeferred(), nullptr);
  EXPECT_TRUE(owner_.take().empty());
  EXPECT_EQ(SpiFreeBuffers(), kReceiveBuffers - 1);
  // Other frames are still handed over.
  auto other = frame_of(40, 0x81);
  ASSERT_TRUE(cehost::wlansim::queue_frame_to_host(other.data(), other.size()));
  ASSERT_EQ(SpiReceiveFrame(), 0u);
  EXPECT_EQ(owner_.take().size(), 1u);
  SpiSetBuffersBound(false);
}

TEST_F(SpiBusTest, ShortageRefusesNineReadsThenDropsThroughTheReserve) {
  ASSERT_TRUE(cehost::wlansim::preset_firmware_running());
  SpiSetBuffersBound(true);
  auto data = frame_of(100, kDataFrameType);
  std::vector<SpiReceiveBuffer*> held;
  for (uint32_t i = 0; i < kReceiveBuffers - 1; ++i) {
    ASSERT_TRUE(cehost::wlansim::queue_frame_to_host(data.data(), data.size()));
    ASSERT_EQ(SpiReceiveFrame(), 0u);
    held.push_back(SpiTakeDeferred());
    ASSERT_NE(held.back(), nullptr);
  }
  EXPECT_EQ(SpiFreeBuffers(), 0u);
  ASSERT_TRUE(cehost::wlansim::queue_frame_to_host(data.data(), data.size()));
  int wakes = owner_.wakes.load();
  for (int i = 1; i <= 9; ++i) {
    EXPECT_EQ(SpiReceiveFrame(), 5u) << i;
    EXPECT_EQ(status().framesToHostWaiting, 1u) << i;  // the frame stays in the module
  }
  EXPECT_EQ(owner_.wakes.load(), wakes + 9);
  // The tenth read and every further one while the queue stays empty drop through the reserve.
  EXPECT_EQ(SpiReceiveFrame(), 0u);
  EXPECT_EQ(status().framesToHostWaiting, 0u);
  ASSERT_TRUE(cehost::wlansim::queue_frame_to_host(data.data(), data.size()));
  EXPECT_EQ(SpiReceiveFrame(), 0u);
  EXPECT_EQ(status().framesToHostWaiting, 0u);
  EXPECT_EQ(SpiTakeDeferred(), nullptr);
  // A free buffer again: the frame is taken and the count starts over.
  SpiRecycleBuffer(held.back());
  held.pop_back();
  ASSERT_TRUE(cehost::wlansim::queue_frame_to_host(data.data(), data.size()));
  EXPECT_EQ(SpiReceiveFrame(), 0u);
  SpiReceiveBuffer* taken = SpiTakeDeferred();
  ASSERT_NE(taken, nullptr);
  held.push_back(taken);
  ASSERT_TRUE(cehost::wlansim::queue_frame_to_host(data.data(), data.size()));
  EXPECT_EQ(SpiReceiveFrame(), 5u);
  for (auto* b : held) SpiRecycleBuffer(b);
  EXPECT_EQ(SpiReceiveFrame(), 0u);
  SpiRecycleBuffer(SpiTakeDeferred());
  EXPECT_EQ(SpiFreeBuffers(), kReceiveBuffers - 1);
  SpiSetBuffersBound(false);
}

TEST_F(SpiBusTest, LengthsBeyondTheBufferAreRefusedAndTheBufferRecycled) {
  ASSERT_TRUE(cehost::wlansim::preset_firmware_running());
  struct Case {
    uint32_t length;
    uint32_t result;
  };
  const Case cases[] = {{0, 6}, {2049, 6}, {4095, 6}, {4096, 6}, {65535, 6}, {2048, 0}};
  auto data = frame_of(64, 0x33);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    ASSERT_TRUE(cehost::wlansim::queue_frame_to_host(data.data(), data.size()));
    ASSERT_TRUE(cehost::wlansim::arm_fault(Fault::CorruptLength, 0, 1, c.length));
    std::string err = imstest::debug_output_of([&] { EXPECT_EQ(SpiReceiveFrame(), c.result); });
    if (c.result) {
      EXPECT_NE(err.find("length " + std::to_string(c.length) + " out of range"), std::string::npos) << err;
      EXPECT_TRUE(owner_.take().empty());
    } else {
      EXPECT_EQ(owner_.take().size(), 1u);
    }
    EXPECT_EQ(SpiFreeBuffers(), kReceiveBuffers - 1);
    EXPECT_EQ(SpiBusBusy(), 0u);
  }
}

TEST_F(SpiBusTest, DmaCompletesByInterruptAndAStalledTransferTimesOut) {
  ASSERT_TRUE(cehost::wlansim::preset_firmware_running());
  auto data = frame_of(500, 0x44);
  ASSERT_TRUE(cehost::wlansim::queue_frame_to_host(data.data(), data.size()));
  // The interrupt ended the wait, not its 5 ms: the receive succeeds with the clock held still.
  bool ended = false;
  EXPECT_EQ(imstest::on_held_clock([] { return SpiReceiveFrame(); }, &ended), 0u);
  EXPECT_TRUE(ended) << "the DMA wait ran on without the interrupt";
  EXPECT_EQ(owner_.take().size(), 1u);

  ASSERT_TRUE(cehost::wlansim::queue_frame_to_host(data.data(), data.size()));
  ASSERT_TRUE(cehost::wlansim::arm_fault(Fault::DmaStall, 0, 1));
  auto start = GetTickCount();
  EXPECT_EQ(SpiReceiveFrame(), 6u);
  EXPECT_GE(GetTickCount() - start, 5u);
  EXPECT_TRUE(owner_.take().empty());
  EXPECT_EQ(SpiFreeBuffers(), kReceiveBuffers - 1);
  // The channels work again afterwards.
  ASSERT_TRUE(cehost::wlansim::queue_frame_to_host(data.data(), data.size()));
  EXPECT_EQ(SpiReceiveFrame(), 0u);
  EXPECT_EQ(owner_.take().size(), 1u);

  // A stalled send still completes (the frame is lost, as on the wire).
  ASSERT_TRUE(cehost::wlansim::arm_fault(Fault::DmaStall, 0, 1));
  int completes = owner_.sendCompletes.load();
  EXPECT_EQ(SpiSendFrame(500, spread(&pool_, data), kSpiSendDma), 0u);
  EXPECT_EQ(owner_.sendCompletes.load(), completes + 1);
  // The module still waits for the bytes that never came; a power cycle brings it back.
  ChipPowerCycle(spi_);
  ASSERT_TRUE(cehost::wlansim::preset_firmware_running());
  EXPECT_EQ(SpiSendFrame(500, spread(&pool_, data), kSpiSendDma), 0u);
  std::vector<uint8_t> taken;
  ASSERT_TRUE(cehost::wlansim::take_frame_from_host(&taken));
  EXPECT_EQ(taken, data);
}

TEST_F(SpiBusTest, ThreeThreadsNeverInterleaveTransactions) {
  constexpr int kRounds = 1500;
  std::atomic<int> wrong{0}, busy{0};
  auto reader = [&] {
    for (int i = 0; i < kRounds; ++i) {
      uint8_t value = 0;
      uint32_t rc = ChipReadRegister(kRegBootState, &value);
      if (rc != 0) ++busy;
      else if (value != 0x24) ++wrong;
    }
  };
  auto writer = [&] {
    for (int i = 0; i < kRounds; ++i)
      if (ChipWriteRegister(kRegScratch, static_cast<uint8_t>(i)) != 0) ++busy;
  };
  std::thread a(reader), b(reader), c(writer);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(wrong.load(), 0);
  // A caller may give up (6) when a loaded host stalls the holder past the lock's six waits;
  // what no caller may see is another's bytes.
  EXPECT_LT(busy.load(), 3 * kRounds);
  RecordProperty("busy", busy.load());
  EXPECT_EQ(status().protocolErrors, 0u);
  EXPECT_EQ(read(kRegBootState), 0x24);
}

TEST_F(SpiBusTest, TheResetLineIsLeftAloneWhenNotUsed) {
  close();
  ASSERT_TRUE(cehost::wlansim::reset());
  SpiSetLineOptions(1, 0, 0, 0);
  open();
  EXPECT_TRUE(status().enableLine);
  EXPECT_FALSE(status().resetReleased);
  EXPECT_FALSE(status().powered);
  close();
  ASSERT_TRUE(cehost::wlansim::reset());
  ASSERT_TRUE(cehost::wlansim::set_wiring(true, false));  // a board without the reset line
  open();
  EXPECT_TRUE(status().powered);
  EXPECT_EQ(read(kRegBootState), 0x24);
  SpiSetLineOptions(1, 0, 1, 0);
}

TEST_F(SpiBusTest, ClosingPowersOffAndDisablesTheDevice) {
  close();
  EXPECT_FALSE(status().powered);
  EXPECT_EQ(SpiDeviceDisabled(), 1u);
  uint8_t value = 0x77;
  EXPECT_EQ(ChipReadRegister(kRegBootState, &value), 6u);
  EXPECT_EQ(value, 0x77);
  EXPECT_EQ(ChipWriteRegister(kRegScratch, 1), 6u);
  size_t before = cehost::ndis::live_allocations();
  void* heap = nullptr;
  ASSERT_EQ(BlockAlloc(&pool_, 100, 1, &heap), 0u);
  EXPECT_EQ(SpiSendFrame(100, heap, kSpiSendPio), 6u);  // the buffer is taken and freed
  EXPECT_EQ(cehost::ndis::live_allocations(), before);
  open();
  EXPECT_EQ(read(kRegBootState), 0x24);
}

TEST_F(SpiBusTest, InterruptThreadForwardsTheModuleInterruptAndEndsAtClose) {
  ASSERT_EQ(SpiStartInterrupt(), 0u);
  ASSERT_TRUE(cehost::wlansim::preset_firmware_running());
  ASSERT_EQ(ChipWriteRegister(kRegInterruptCause, 0xF0), 0u);
  auto data = frame_of(60, 0x21);
  ASSERT_TRUE(cehost::wlansim::queue_frame_to_host(data.data(), data.size()));
  EXPECT_TRUE(owner_.wait_interrupts(0));
  EXPECT_EQ(SpiReceiveFrame(), 0u);
  int seen = owner_.interrupts.load();
  SpiInterruptDone();
  EXPECT_EQ(owner_.interrupts.load(), seen + 1);
  // Waits without a time-out for the interrupt thread, which it tells to end: its return is the
  // thread's end (a thread that never ends hangs the test, and its time-out tells).
  close();
  open();
}

TEST_F(SpiBusTest, TwentyOpenCloseCyclesLeaveNothingBehind) {
  ASSERT_EQ(SpiStartInterrupt(), 0u);
  close();
  int threads = imstest::settled_thread_count();
  int descriptors = imstest::open_descriptors();
  size_t blocks = cehost::ndis::live_allocations();
  for (int i = 0; i < 20; ++i) {
    open();
    ASSERT_EQ(SpiStartInterrupt(), 0u);
    ASSERT_EQ(read(kRegBootState), 0x24);
    close();
  }
  EXPECT_EQ(imstest::settled_thread_count(), threads);
  EXPECT_EQ(imstest::open_descriptors(), descriptors);
  EXPECT_EQ(cehost::ndis::live_allocations(), blocks);
  open();
}

}  // namespace

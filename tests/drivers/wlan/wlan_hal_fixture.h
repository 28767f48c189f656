// The message interface open over a fresh simulated module, with an adapter around it, for
// the tests of the interface and of the connection code above it.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "cehost/host.h"
#include "cehost/wlansim.h"
#include "hal.h"
#include "spi_lines.h"
#include "wlan_adapter.h"

namespace wlantest {

namespace sim = cehost::wlansim;

template <typename F>
bool eventually(F ready, uint32_t realMs = 10000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMs);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// An open message interface over a fresh module, started (host command 1 answered).
class HalFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim::reset());
    if (firmwareRunning_) {
      SpiSetLineOptions(0, 0, 0, 0);
      ASSERT_TRUE(sim::set_wiring(false, false));
      ASSERT_TRUE(sim::preset_firmware_running());
    } else {
      SpiSetLineOptions(1, 0, 1, 0);
    }
    adapter_ = AdapterCreate();
    ASSERT_NE(adapter_, nullptr);
    SetDefaultParameters(&adapter_->params);
    adapter_->powered = kDeviceD0;
    NdisInitializeEvent(&adapter_->confirmEvent);
    NdisInitializeEvent(&adapter_->connectEvent);
    NdisInitializeEvent(&adapter_->deauthEvent);
    NdisInitializeEvent(&adapter_->powerModeEvent);
    adapter_->firmwareReadyEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_EQ(HalOpen(adapter_, &adapter_->params, HandleHalEvent), 0u);
    hal_ = adapter_->hal;
    HalSetConfirmCallback(hal_, HandleConfirm);
    hal_->state = kHalClosed;
    if (startInSetUp_) {
      ASSERT_EQ(HalSendHostCommand(hal_, 1), 0u);
      ASSERT_EQ(WaitForSingleObject(adapter_->firmwareReadyEvent, 5000), WAIT_OBJECT_0);
      ASSERT_EQ(hal_->state, kHalIdle);
      ASSERT_TRUE(eventually([&] { return status().started; }));
    }
    NDIS_STATUS st;
    NdisAllocatePacketPoolEx(&st, &packetPool_, 32, 0, 16);
    NdisAllocateBufferPool(&st, &bufferPool_, 32);
  }
  void TearDown() override {
    for (auto* p : packets_) {
      PNDIS_BUFFER b = nullptr;
      NdisUnchainBufferAtFront(p, &b);
      if (b) NdisFreeBuffer(b);
      NdisFreePacket(p);
    }
    NdisFreePacketPool(packetPool_);
    NdisFreeBufferPool(bufferPool_);
    HalClose(hal_);
    CloseHandle(adapter_->firmwareReadyEvent);
    NdisFreeEvent(&adapter_->confirmEvent);
    NdisFreeEvent(&adapter_->connectEvent);
    NdisFreeEvent(&adapter_->deauthEvent);
    NdisFreeEvent(&adapter_->powerModeEvent);
    AdapterDestroy(adapter_);
    sim::clear_faults();
  }
  sim::Status status() {
    sim::Status s;
    EXPECT_TRUE(sim::status(&s));
    return s;
  }
  // Queues an Ethernet frame of `tag` payload bytes with an 802.1p priority.
  uint32_t queue_frame(uint32_t priority, uint8_t tag) {
    std::vector<uint8_t> frame(64, tag);
    memcpy(frame.data(), sim::kAirGatewayMac, 6);
    memcpy(frame.data() + 6, sim::kModuleMac, 6);
    frame[12] = 0x88;
    frame[13] = 0xB5;
    return queue_bytes(frame, priority);
  }
  // Queues this Ethernet frame with an 802.1p priority.
  uint32_t queue_bytes(const std::vector<uint8_t>& frame, uint32_t priority) {
    auto* bytes = new uint8_t[frame.size()];
    storage_.emplace_back(bytes);
    memcpy(bytes, frame.data(), frame.size());
    NDIS_STATUS st;
    PNDIS_PACKET packet;
    PNDIS_BUFFER buffer;
    NdisAllocatePacket(&st, &packet, packetPool_);
    NdisAllocateBuffer(&st, &buffer, bufferPool_, bytes, static_cast<UINT>(frame.size()));
    NdisChainBufferAtBack(packet, buffer);
    packets_.push_back(packet);
    return HalQueueDataFrame(hal_, packet, priority, static_cast<uint32_t>(frame.size()));
  }
  std::vector<std::vector<uint8_t>> taken() {
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> f;
    while (sim::take_frame_from_host(&f)) out.push_back(f);
    return out;
  }
  // Returns once the interface thread has gone round at least once after the call: it takes
  // one frame from the module a round, and looks at its transmit queues in the round of the
  // first; the second one's arrival marks the end of that round. What it would have sent then
  // has gone.
  bool went_round() {
    static const uint8_t kIgnored[16] = {kMsgUnused};
    uint32_t before = hal_->framesReceived;
    for (int i = 0; i < 2; ++i)
      if (!sim::queue_frame_to_host(kIgnored, sizeof(kIgnored))) return false;
    return eventually([&] { return hal_->framesReceived >= before + 2; });
  }
  bool mask_seen(uint8_t mask) {
    return eventually([&] { return hal_->queueFullMask == mask; });
  }

  // Set before SetUp: a board without the enable and reset lines whose module still runs the
  // firmware of an earlier load, so the interface opens without a download (register 17 reads
  // 0x42), for tests of what lies above the boot; the boot and adapter tests download it.
  bool firmwareRunning_ = false;
  // Cleared before SetUp: the interface opens but the module is not yet told to start.
  bool startInSetUp_ = true;
  WlanAdapter* adapter_ = nullptr;
  HalContext* hal_ = nullptr;
  NDIS_HANDLE packetPool_ = nullptr, bufferPool_ = nullptr;
  std::vector<PNDIS_PACKET> packets_;
  std::vector<std::unique_ptr<uint8_t[]>> storage_;
};

}  // namespace wlantest

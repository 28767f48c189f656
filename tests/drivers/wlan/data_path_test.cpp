// The frame formats at the module boundary: received data messages turned into frames for
// NDIS (Ethernet II, or 802.3 with its LLC header), the multicast filter, and outgoing frames
// with their SNAP header and the EAPOL gate.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "wlan_adapter.h"

namespace {

class DataPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    adapter_ = AdapterCreate();
    ASSERT_NE(adapter_, nullptr);
    SetDefaultParameters(&adapter_->params);
    NDIS_STATUS st;
    NdisAllocatePacketPoolEx(&st, &adapter_->packetPool, 4, 0, 16);
    NdisAllocateBufferPool(&st, &adapter_->bufferPool, 8);
    NdisAllocatePacket(&st, &adapter_->packets[0], adapter_->packetPool);
    NdisAllocateBuffer(&st, &adapter_->buffers[0], adapter_->bufferPool, message_, kReceiveNdisBytes);
    uint32_t zero = 0;
    memcpy(adapter_->packets[0]->MiniportReserved, &zero, 4);
  }
  void TearDown() override {
    PNDIS_BUFFER b = nullptr;
    NdisUnchainBufferAtFront(adapter_->packets[0], &b);
    NdisFreePacket(adapter_->packets[0]);
    NdisFreeBuffer(adapter_->buffers[0]);
    NdisFreePacketPool(adapter_->packetPool);
    NdisFreeBufferPool(adapter_->bufferPool);
    for (auto* p : sendPackets_) {
      PNDIS_BUFFER sb = nullptr;
      do {
        NdisUnchainBufferAtFront(p, &sb);
        if (sb) NdisFreeBuffer(sb);
      } while (sb);
      NdisFreePacket(p);
    }
    if (sendPool_) NdisFreePacketPool(sendPool_);
    if (sendBuffers_) NdisFreeBufferPool(sendBuffers_);
    AdapterDestroy(adapter_);
  }

  // A type-12 message of `length` bytes: destination, source, SNAP with `type`, payload.
  uint32_t received(uint32_t length, uint16_t type, bool snap = true, const uint8_t* dst = kUnicast) {
    memset(message_, 0, sizeof(message_));
    message_[0] = kMsgDataIn;
    memcpy(message_ + 14, dst, 6);
    memcpy(message_ + 20, kSource, 6);
    if (snap) {
      const uint8_t llc[6] = {0xAA, 0xAA, 0x03, 0, 0, 0};
      memcpy(message_ + 28, llc, 6);
    } else {
      const uint8_t llc[3] = {0x42, 0x42, 0x03};  // spanning tree
      memcpy(message_ + 28, llc, 3);
    }
    message_[34] = static_cast<uint8_t>(type >> 8);
    message_[35] = static_cast<uint8_t>(type);
    for (uint32_t i = 36; i < length && i < sizeof(message_); ++i) message_[i] = static_cast<uint8_t>(i);
    return length;
  }
  std::vector<uint8_t> bytes_of(PNDIS_PACKET p) {
    std::vector<uint8_t> out;
    for (PNDIS_BUFFER b = p->Private.Head; b; b = b->Next) {
      auto* v = static_cast<uint8_t*>(b->VirtualAddress);
      out.insert(out.end(), v, v + b->Length);
    }
    return out;
  }
  PNDIS_PACKET convert(uint32_t length) { return ConvertReceivedFrame(adapter_, 0, message_, length); }

  uint32_t build(const std::vector<uint8_t>& frame, HalQueueEntry** entry, uint32_t priority = 0) {
    NDIS_STATUS st;
    if (!sendPool_) {
      NdisAllocatePacketPoolEx(&st, &sendPool_, 8, 0, 16);
      NdisAllocateBufferPool(&st, &sendBuffers_, 16);
    }
    frames_.push_back(frame);
    auto& f = frames_.back();
    PNDIS_PACKET p;
    NdisAllocatePacket(&st, &p, sendPool_);
    sendPackets_.push_back(p);
    // Header and payload in two buffers, as a transport sends them.
    PNDIS_BUFFER head, rest;
    NdisAllocateBuffer(&st, &head, sendBuffers_, f.data(), 14);
    NdisChainBufferAtBack(p, head);
    if (f.size() > 14) {
      NdisAllocateBuffer(&st, &rest, sendBuffers_, f.data() + 14, static_cast<UINT>(f.size() - 14));
      NdisChainBufferAtBack(p, rest);
    }
    return BuildTransmitFrame(adapter_, p, priority, static_cast<uint32_t>(f.size()), entry);
  }
  // The finished message compacted from its 16-bit elements.
  static std::vector<uint8_t> compacted(const HalQueueEntry* e) {
    std::vector<uint8_t> out;
    for (uint32_t i = 0; i < e->length; ++i) {
      out.push_back(e->message[2 * i]);
      EXPECT_EQ(e->message[2 * i + 1], 0);
    }
    return out;
  }
  void release(HalQueueEntry* e) {
    BlockFree(&adapter_->pool, e->message, kTransmitBlockBytes, 0);
    BlockFree(&adapter_->pool, e, sizeof(*e), 0);
  }
  static std::vector<uint8_t> frame(uint16_t type, size_t payload, uint8_t fill = 0x5A) {
    std::vector<uint8_t> f = {2, 0x50, 0, 0, 0, 1, 2, 0x1B, 0xE8, 0x4A, 0x70, 0x31,
                              static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type)};
    f.resize(14 + payload, fill);
    return f;
  }

  static constexpr uint8_t kUnicast[6] = {0x02, 0x1B, 0xE8, 0x4A, 0x70, 0x31};
  static constexpr uint8_t kSource[6] = {0x02, 0x50, 0, 0, 0, 1};
  WlanAdapter* adapter_ = nullptr;
  uint8_t message_[4096];
  NDIS_HANDLE sendPool_ = nullptr, sendBuffers_ = nullptr;
  std::vector<PNDIS_PACKET> sendPackets_;
  std::vector<std::vector<uint8_t>> frames_;
};

TEST_F(DataPathTest, ReceivedMessagesBecomeFramesOfTheRightForm) {
  struct Case {
    const char* name;
    uint32_t length;
    uint16_t type;
    bool snap;
    bool indicated;
    uint32_t bytes;      // indicated
    uint16_t typeAt12;   // the type or length field of the frame
  } cases[] = {
      {"IPv4 as Ethernet II", 36 + 64, 0x0800, true, true, 64 + 14, 0x0800},
      {"IPX with its LLC header", 36 + 64, 0x8137, true, true, 64 + 22, 0},
      {"AARP with its LLC header", 36 + 64, 0x80F3, true, true, 64 + 22, 0},
      {"over 1558 bytes cut to a 1530-byte payload", 2000, 0x0800, true, true, 1536, 0x0800},
      {"IPX never beyond the NDIS buffer", 2000, 0x8137, true, true, kReceiveNdisBytes, 0},
      {"no SNAP: an 802.3 frame, not a made-up type", 36 + 64, 0x0800, false, true, 64 + 22, 0},
      {"shorter than its header", 35, 0x0800, true, false, 0, 0},
      {"only a module header", 12, 0x0800, true, false, 0, 0},
  };
  for (const Case& c : cases) {
    uint32_t length = received(c.length, c.type, c.snap);
    PNDIS_PACKET p = convert(length);
    ASSERT_EQ(p != nullptr, c.indicated) << c.name;
    if (!p) continue;
    std::vector<uint8_t> f = bytes_of(p);
    EXPECT_EQ(f.size(), c.bytes) << c.name;
    EXPECT_EQ(NDIS_GET_PACKET_HEADER_SIZE(p), 14u) << c.name;
    EXPECT_EQ(memcmp(f.data(), kUnicast, 6), 0) << c.name;
    EXPECT_EQ(memcmp(f.data() + 6, kSource, 6), 0) << c.name;
    if (c.typeAt12) {
      EXPECT_EQ(f[12] << 8 | f[13], c.typeAt12) << c.name;
      EXPECT_EQ(f[14], 36) << c.name;  // the payload follows the type
    } else {
      EXPECT_EQ(f[14], c.snap ? 0xAA : 0x42) << c.name;  // the LLC header follows the length
    }
    PNDIS_BUFFER b = nullptr;
    NdisUnchainBufferAtFront(p, &b);
  }
  EXPECT_EQ(adapter_->directedReceived, 6u);
}

TEST_F(DataPathTest, MulticastNeedsTheList) {
  const uint8_t broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const uint8_t group[6] = {0x01, 0x00, 0x5E, 0, 0, 1};
  EXPECT_EQ(AcceptMulticast(adapter_, kUnicast), 1u);
  EXPECT_EQ(AcceptMulticast(adapter_, broadcast), 1u);
  EXPECT_EQ(AcceptMulticast(adapter_, group), 0u);
  memcpy(adapter_->multicast[0], group, 6);
  adapter_->multicastCount = 1;
  EXPECT_EQ(AcceptMulticast(adapter_, group), 1u);
}

TEST_F(DataPathTest, OutgoingFramesCarrySnapForEthernetTypes) {
  HalQueueEntry* e = nullptr;
  ASSERT_EQ(build(frame(0x0800, 100), &e, 5), 0u);
  auto m = compacted(e);
  ASSERT_EQ(m.size(), 4u + 14 + 8 + 100);
  EXPECT_EQ(m[0], kMsgData);
  EXPECT_EQ(m[1], 5);
  EXPECT_EQ(m[2] | m[3] << 8, 108);
  EXPECT_EQ(m[16], 0x08);
  const uint8_t snap[8] = {0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00};
  EXPECT_EQ(memcmp(m.data() + 18, snap, 8), 0);
  EXPECT_EQ(m[26], 0x5A);
  EXPECT_EQ(e->dataFrame, 1u);
  release(e);
  // An 802.3 length field: no SNAP added.
  ASSERT_EQ(build(frame(100, 100), &e), 0u);
  m = compacted(e);
  EXPECT_EQ(m.size(), 4u + 14 + 100);
  EXPECT_EQ(m[2] | m[3] << 8, 100);
  release(e);
  // Too long for the medium, or shorter than a header: not sent.
  EXPECT_EQ(build(frame(0x0800, 1501), &e), 6u);
  EXPECT_EQ(build(std::vector<uint8_t>(10, 0), &e), 6u);
}

TEST_F(DataPathTest, OnlyEapolPassesBeforeThePortIsAuthorized) {
  adapter_->params.AuthenticationType = 6;  // WPA2
  HalQueueEntry* e = nullptr;
  EXPECT_EQ(build(frame(0x0800, 60), &e), 6u);
  ASSERT_EQ(build(frame(0x888E, 60), &e), 0u);
  release(e);
  adapter_->portAuthorized = 1;
  ASSERT_EQ(build(frame(0x0800, 60), &e), 0u);
  release(e);
  // During countermeasures an EAPOL-Key frame with the Error bit is the MIC failure report.
  adapter_->countermeasures = 1;
  EXPECT_EQ(build(frame(0x0800, 60), &e), 6u);
  auto report = frame(0x888E, 60, 0);
  report[15] = 3;     // EAPOL-Key
  report[18] = 254;   // descriptor type
  report[19] = 0x04;  // Key Information: Error
  ASSERT_EQ(build(report, &e), 0u);
  EXPECT_EQ(e->micReport, 1u);
  release(e);
  // It counts as sent once it leaves for the module.
  EXPECT_EQ(adapter_->micReportSent, 0u);
  ASSERT_EQ(build(frame(0x888E, 60), &e), 0u);
  EXPECT_EQ(e->micReport, 0u);
  release(e);
}

}  // namespace

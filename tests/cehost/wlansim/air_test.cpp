// Data frames through the simulated module to the air behind it and back: ARP, ICMP echo and
// UDP echo at the air's fixed addresses, the received message layout, and what goes unanswered.
#include <gtest/gtest.h>

#include <cstring>

#include "air.h"
#include "cehost/wlansim.h"
#include "air_frames.h"
#include "module_host.h"

using namespace wlansimtest;

namespace {

using Bytes = std::vector<uint8_t>;

// Starts a module, completes its start handshake and associates it, so that a test body begins
// with the link up. A test hands an Ethernet frame to exchange_frame(), which wraps it as a data
// message, sends it and at once collects whatever the module has for the host. An empty result
// means that nothing answered, which the tests for silence rely on. The counters in m->fw then
// tell a frame the air ignored from one the module dropped.
struct AirHost : ModuleHost {
  AirHost() {
    power();
    EXPECT_TRUE(module_preset_running(m.get(), j.get(), env));
    write(kRegBootPort, kHostStart);
    EXPECT_EQ(read(kRegMailbox), kMailboxStarted);
    write(kRegScratch, kStartAck);
    Effects fx;
    EXPECT_TRUE(firmware_set_associated(m.get(), j.get(), env, true, &fx));
    // The values are discarded: these reads take what the start and the association left behind,
    // so that a later exact comparison of the cause register sees the bits of its own frame.
    read(kRegEvent);
    read(kRegCause);
  }
  Bytes exchange_frame(const Bytes& frame) {
    Bytes sent = data_message(frame);
    send_frame(sent.data(), sent.size());
    return receive_frame();
  }
};

}  // namespace

TEST(WlanAir, ArpIsAnsweredForTheAirsAddressesOnly) {
  struct Case {
    Bytes ip, mac;
  } cases[] = {{kGatewayIp, kGatewayMac}, {kEchoIp, kEchoMac}, {{192, 168, 50, 3}, {}}, {kStationIp, {}}};
  for (const Case& c : cases) {
    AirHost h;
    Bytes got = h.exchange_frame(arp_request(c.ip));
    if (c.mac.empty()) {
      EXPECT_TRUE(got.empty()) << int(c.ip[3]);
      continue;
    }
    // 36 bytes come before the payload in a received message, and an ARP body is 28. ethernet_of()
    // turns this into a 42-byte frame, with the ARP body from offset 14: opcode at 20, sender at
    // 22 and 28, target at 32 and 38.
    ASSERT_EQ(got.size(), 36u + 28);
    Bytes f = ethernet_of(got);
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 6), kStation);
    EXPECT_EQ(Bytes(f.begin() + 6, f.begin() + 12), c.mac);
    EXPECT_EQ(be16(&f[12]), 0x0806);
    EXPECT_EQ(be16(&f[20]), 2) << "a reply";
    EXPECT_EQ(Bytes(f.begin() + 22, f.begin() + 28), c.mac);
    EXPECT_EQ(Bytes(f.begin() + 28, f.begin() + 32), c.ip);
    EXPECT_EQ(Bytes(f.begin() + 32, f.begin() + 38), kStation);
    EXPECT_EQ(Bytes(f.begin() + 38, f.begin() + 42), kStationIp);
  }
}

TEST(WlanAir, ReceivedMessageCarriesRssiBssidAndSnap) {
  AirHost h;
  h.m->fw.rssi = -71;
  Bytes request = ping(kGatewayMac, kGatewayIp, 1);
  Bytes got = h.exchange_frame(request);
  // The 14-byte Ethernet header of the request gives way to the 36 bytes that precede the payload
  // in a received message.
  ASSERT_EQ(got.size(), request.size() - 14 + 36);
  EXPECT_EQ(got[0], kMsgReceived);
  EXPECT_EQ(got[1], 0);
  // Little-endian, unlike the 802.3 length at offset 26. A 64-byte ARP reply would carry 50 here
  // and 36 there, the latter being 8 SNAP bytes and 28 of ARP.
  EXPECT_EQ(got[2] | got[3] << 8, got.size() - 14) << "bytes from offset 14 on";
  int32_t rssi;
  memcpy(&rssi, &got[4], 4);
  EXPECT_EQ(rssi, -71);
  EXPECT_EQ(Bytes(got.begin() + 8, got.begin() + 14), Bytes(kAirBssid, kAirBssid + 6));
  EXPECT_EQ(be16(&got[26]), got.size() - 28) << "802.3 length: SNAP and payload";
  EXPECT_EQ(Bytes(got.begin() + 28, got.begin() + 36), Bytes({0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00}));
}

TEST(WlanAir, EchoRepliesAreValidAndMirrorTheRequest) {
  // The unanswered cases each get one thing wrong, such as a valid MAC paired with the other
  // host's IP. 1472 bytes of ping data with 8 of ICMP and 20 of IP header fill a 1500-byte packet.
  struct Case {
    const char* name;
    Bytes frame;
    bool answered;
  } cases[] = {
      {"ping gateway", ping(kGatewayMac, kGatewayIp, 7), true},
      {"ping echo host 1472 bytes", ping(kEchoMac, kEchoIp, 8, 1472), true},
      {"udp echo", udp(kEchoMac, kEchoIp, kAirUdpEchoPort, Bytes(200, 0x33)), true},
      {"udp to the gateway", udp(kGatewayMac, kGatewayIp, kAirUdpEchoPort, Bytes(8, 1)), false},
      {"udp to another port", udp(kEchoMac, kEchoIp, 9, Bytes(8, 1)), false},
      {"ping nobody", ping(kGatewayMac, {192, 168, 50, 99}, 9), false},
      {"ping to the wrong station's address", ping(kEchoMac, kGatewayIp, 9), false},
  };
  for (const Case& c : cases) {
    AirHost h;
    Bytes got = h.exchange_frame(c.frame);
    if (!c.answered) {
      EXPECT_TRUE(got.empty()) << c.name;
      // The frame did reach the air, so the silence is the air's decision and not a drop in the
      // module.
      EXPECT_EQ(h.m->fw.dataToAir, 1u) << c.name;
      continue;
    }
    ASSERT_FALSE(got.empty()) << c.name;
    Bytes f = ethernet_of(got);
    ASSERT_EQ(f.size(), c.frame.size()) << c.name;
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 6), kStation) << c.name;
    EXPECT_EQ(Bytes(f.begin() + 6, f.begin() + 12), Bytes(c.frame.begin(), c.frame.begin() + 6)) << c.name;
    const uint8_t* ip = &f[14];
    // A ones' complement sum taken over data that includes its own checksum field comes to 0xFFFF
    // when the checksum is right.
    EXPECT_EQ(internet_sum(ip, 20), 0xFFFFu) << c.name << ": header checksum";
    EXPECT_EQ(Bytes(ip + 12, ip + 16), Bytes(&c.frame[30], &c.frame[34])) << c.name << ": source = request's destination";
    EXPECT_EQ(Bytes(ip + 16, ip + 20), kStationIp) << c.name;
    const uint8_t* body = ip + 20;
    uint32_t bodySize = static_cast<uint32_t>(f.size() - 34);
    if (ip[9] == 1) {
      EXPECT_EQ(body[0], 0) << c.name << ": echo reply";
      EXPECT_EQ(internet_sum(body, bodySize), 0xFFFFu) << c.name;
      // Identifier, sequence number and data must come back unchanged. The four bytes before them
      // are left out because type and checksum differ in a reply; 38 is 14 + 20 + 4.
      EXPECT_EQ(Bytes(body + 4, body + bodySize), Bytes(&c.frame[38], &c.frame[38] + bodySize - 4)) << c.name;
    } else {
      EXPECT_EQ(be16(body), kAirUdpEchoPort) << c.name;
      EXPECT_EQ(be16(body + 2), 0x9C40) << c.name;
      EXPECT_EQ(Bytes(body + 8, body + bodySize), Bytes(&c.frame[42], &c.frame[42] + bodySize - 8)) << c.name;
    }
    EXPECT_EQ(h.m->fw.dataFromAir, 1u) << c.name;
  }
}

TEST(WlanAir, CorruptOrUnassociatedFramesGoUnanswered) {
  AirHost h;
  Bytes bad = ping(kGatewayMac, kGatewayIp, 1);
  bad[24] ^= 1;  // the IP header checksum no longer holds
  EXPECT_TRUE(h.exchange_frame(bad).empty());
  Bytes badIcmp = ping(kGatewayMac, kGatewayIp, 1);
  // Offset 40 lies in the ICMP sequence number (14 + 20 + 6), so the IP header stays valid and the
  // ICMP checksum alone fails.
  badIcmp[40] ^= 1;
  EXPECT_TRUE(h.exchange_frame(badIcmp).empty());
  Bytes ipx = ethernet(kGatewayMac, 0x8137, Bytes(30, 0));
  EXPECT_TRUE(h.exchange_frame(ipx).empty());
  // A type field below 0x0600 is an 802.3 length, so this frame names no protocol by EtherType.
  Bytes dot3 = ethernet(kGatewayMac, 46, Bytes(46, 0));
  EXPECT_TRUE(h.exchange_frame(dot3).empty());
  EXPECT_EQ(h.m->protocolErrors, 0u);

  Effects fx;
  // The same host goes on without its association. The drop count of 1 below also shows that the
  // four frames before were not counted as dropped.
  ASSERT_TRUE(firmware_set_associated(h.m.get(), h.j.get(), h.env, false, &fx));
  EXPECT_TRUE(h.exchange_frame(ping(kGatewayMac, kGatewayIp, 2)).empty());
  EXPECT_EQ(h.m->fw.dataDropped, 1u) << "not associated: the frame never reaches the air";
}

TEST(WlanAir, ManyFramesEachTakenAndAnsweredInOrder) {
  AirHost h;
  for (uint16_t seq = 0; seq < 1000; seq++) {
    int irqs = h.irqs;
    Bytes m = data_message(ping(kEchoMac, kEchoIp, seq, 172));
    h.write(kRegCause, 0xF0);
    h.send_frame(m.data(), m.size());
    ASSERT_GT(h.irqs, irqs);
    // Both bits are set by the time send_frame() returns: the module has taken the frame and the
    // reply is already waiting.
    ASSERT_EQ(h.read(kRegCause), kCauseTransmit | kCauseReceive) << seq;
    Bytes got = h.receive_frame();
    // The sequence number sits 6 bytes into the ICMP header, after 36 bytes of message and 20 of
    // IP header.
    ASSERT_EQ(be16(&got[36 + 20 + 6]), seq);
  }
  EXPECT_EQ(h.m->fw.dataToAir, 1000u);
  EXPECT_EQ(h.m->fw.dataFromAir, 1000u);
  EXPECT_EQ(h.m->framesDropped, 0u);
}

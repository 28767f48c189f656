// Data frames through the simulated module to the air behind it and back: ARP, ICMP echo and
// UDP echo at the air's fixed addresses, the received message layout, and what goes unanswered.
#include <gtest/gtest.h>

#include <cstring>

#include "air.h"
#include "cehost/wlansim.h"
#include "module_host.h"

using namespace wlansimtest;

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kStation = {0x02, 0x1B, 0xE8, 0x4A, 0x70, 0x31};
const Bytes kStationIp = {192, 168, 50, 10};
const Bytes kBroadcast(6, 0xFF);
const Bytes kGatewayMac(kAirGatewayMac, kAirGatewayMac + 6), kEchoMac(kAirEchoMac, kAirEchoMac + 6);
const Bytes kGatewayIp(kAirGatewayIp, kAirGatewayIp + 4), kEchoIp(kAirEchoIp, kAirEchoIp + 4);

void put16(Bytes* b, size_t at, uint16_t v) {
  (*b)[at] = static_cast<uint8_t>(v >> 8);
  (*b)[at + 1] = static_cast<uint8_t>(v);
}
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes ethernet(const Bytes& dst, uint16_t type, const Bytes& payload) {
  Bytes f = cat({dst, kStation, {0, 0}, payload});
  put16(&f, 12, type);
  return f;
}
Bytes arp_request(const Bytes& target) {
  return ethernet(kBroadcast, 0x0806, cat({{0, 1, 0x08, 0, 6, 4, 0, 1}, kStation, kStationIp, Bytes(6, 0), target}));
}
Bytes ipv4(const Bytes& dstMac, const Bytes& dstIp, uint8_t proto, const Bytes& body) {
  Bytes ip = cat({{0x45, 0, 0, 0, 0x12, 0x34, 0x40, 0, 64, proto, 0, 0}, kStationIp, dstIp, body});
  put16(&ip, 2, static_cast<uint16_t>(ip.size()));
  put16(&ip, 10, static_cast<uint16_t>(~internet_sum(ip.data(), 20)));
  return ethernet(dstMac, 0x0800, ip);
}
Bytes ping(const Bytes& dstMac, const Bytes& dstIp, uint16_t seq, size_t data = 32) {
  Bytes icmp = cat({{8, 0, 0, 0, 0x77, 0x01, 0, 0}, Bytes(data, 0x5A)});
  put16(&icmp, 6, seq);
  put16(&icmp, 2, static_cast<uint16_t>(~internet_sum(icmp.data(), static_cast<uint32_t>(icmp.size()))));
  return ipv4(dstMac, dstIp, 1, icmp);
}
Bytes udp(const Bytes& dstMac, const Bytes& dstIp, uint16_t port, const Bytes& data) {
  Bytes u = cat({{0x9C, 0x40, 0, 0, 0, 0, 0, 0}, data});
  put16(&u, 2, port);
  put16(&u, 4, static_cast<uint16_t>(u.size()));
  return ipv4(dstMac, dstIp, 17, u);
}
// The host's data message: type 5, priority, length after the MAC header, MAC header, SNAP.
Bytes data_message(const Bytes& frame, uint8_t priority = 0) {
  uint16_t type = be16(frame.data() + 12);
  Bytes m = {kMsgData, priority, 0, 0};
  m.insert(m.end(), frame.begin(), frame.begin() + 14);
  if (type > 1500) {
    Bytes snap = {0xAA, 0xAA, 0x03, 0, 0, 0, frame[12], frame[13]};
    m.insert(m.end(), snap.begin(), snap.end());
  }
  m.insert(m.end(), frame.begin() + 14, frame.end());
  uint16_t after = static_cast<uint16_t>(m.size() - 18);
  m[2] = static_cast<uint8_t>(after);
  m[3] = static_cast<uint8_t>(after >> 8);
  return m;
}
// The Ethernet II frame a received data message carries.
Bytes ethernet_of(const Bytes& message) {
  Bytes f(message.begin() + 14, message.begin() + 26);
  f.insert(f.end(), message.begin() + 34, message.end());
  return f;
}

struct AirHost : ModuleHost {
  AirHost() {
    power();
    EXPECT_TRUE(module_preset_running(m.get(), j.get(), env));
    write(kRegBootPort, kHostStart);
    EXPECT_EQ(read(kRegMailbox), kMailboxStarted);
    write(kRegScratch, kStartAck);
    Effects fx;
    EXPECT_TRUE(firmware_set_associated(m.get(), j.get(), env, true, &fx));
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
  ASSERT_EQ(got.size(), request.size() - 14 + 36);
  EXPECT_EQ(got[0], kMsgReceived);
  EXPECT_EQ(got[1], 0);
  EXPECT_EQ(got[2] | got[3] << 8, got.size() - 14) << "bytes from offset 14 on";
  int32_t rssi;
  memcpy(&rssi, &got[4], 4);
  EXPECT_EQ(rssi, -71);
  EXPECT_EQ(Bytes(got.begin() + 8, got.begin() + 14), Bytes(kAirBssid, kAirBssid + 6));
  EXPECT_EQ(be16(&got[26]), got.size() - 28) << "802.3 length: SNAP and payload";
  EXPECT_EQ(Bytes(got.begin() + 28, got.begin() + 36), Bytes({0xAA, 0xAA, 0x03, 0, 0, 0, 0x08, 0x00}));
}

TEST(WlanAir, EchoRepliesAreValidAndMirrorTheRequest) {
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
      EXPECT_EQ(h.m->fw.dataToAir, 1u) << c.name;
      continue;
    }
    ASSERT_FALSE(got.empty()) << c.name;
    Bytes f = ethernet_of(got);
    ASSERT_EQ(f.size(), c.frame.size()) << c.name;
    EXPECT_EQ(Bytes(f.begin(), f.begin() + 6), kStation) << c.name;
    EXPECT_EQ(Bytes(f.begin() + 6, f.begin() + 12), Bytes(c.frame.begin(), c.frame.begin() + 6)) << c.name;
    const uint8_t* ip = &f[14];
    EXPECT_EQ(internet_sum(ip, 20), 0xFFFFu) << c.name << ": header checksum";
    EXPECT_EQ(Bytes(ip + 12, ip + 16), Bytes(&c.frame[30], &c.frame[34])) << c.name << ": source = request's destination";
    EXPECT_EQ(Bytes(ip + 16, ip + 20), kStationIp) << c.name;
    const uint8_t* body = ip + 20;
    uint32_t bodySize = static_cast<uint32_t>(f.size() - 34);
    if (ip[9] == 1) {
      EXPECT_EQ(body[0], 0) << c.name << ": echo reply";
      EXPECT_EQ(internet_sum(body, bodySize), 0xFFFFu) << c.name;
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
  badIcmp[40] ^= 1;
  EXPECT_TRUE(h.exchange_frame(badIcmp).empty());
  Bytes ipx = ethernet(kGatewayMac, 0x8137, Bytes(30, 0));
  EXPECT_TRUE(h.exchange_frame(ipx).empty());
  Bytes dot3 = ethernet(kGatewayMac, 46, Bytes(46, 0));
  EXPECT_TRUE(h.exchange_frame(dot3).empty());
  EXPECT_EQ(h.m->protocolErrors, 0u);

  Effects fx;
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
    ASSERT_EQ(h.read(kRegCause), kCauseTransmit | kCauseReceive) << seq;
    Bytes got = h.receive_frame();
    ASSERT_EQ(be16(&got[36 + 20 + 6]), seq);
  }
  EXPECT_EQ(h.m->fw.dataToAir, 1000u);
  EXPECT_EQ(h.m->fw.dataFromAir, 1000u);
  EXPECT_EQ(h.m->framesDropped, 0u);
}

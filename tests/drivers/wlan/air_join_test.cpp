// Scan and join through the loaded driver against the simulated air: the BSS list an NDIS user
// reads, the open join and data through the air, WEP keys, and malformed beacons.
#include <gtest/gtest.h>

#include "wlan_air_fixture.h"

namespace {

namespace sim = cehost::wlansim;
using wlantest::AirFixture;
using wlantest::ListedBss;

const uint8_t kOpenBssid[6] = {0x02, 0x50, 0x00, 0x00, 0x01, 0x01};
const uint8_t kWpa2Bssid[6] = {0x02, 0x50, 0x00, 0x00, 0x01, 0x06};
const uint8_t kHiddenBssid[6] = {0x02, 0x50, 0x00, 0x00, 0x01, 0x0B};

sim::AirBss bss(const uint8_t bssid[6], const char* ssid, uint8_t channel, int32_t dBm) {
  sim::AirBss b;
  memcpy(b.bssid, bssid, 6);
  b.ssid = ssid;
  b.channel = channel;
  b.rssi = {{0, dBm}};
  return b;
}

std::vector<sim::AirBss> lab_air() {
  sim::AirBss open = bss(kOpenBssid, "lab-open", 1, -45);
  sim::AirBss wpa2 = bss(kWpa2Bssid, "lab-wpa2", 6, -60);
  wpa2.security = sim::AirSecurity::Wpa2Psk;
  wpa2.wmm = true;
  wpa2.passphrase = "correct horse battery";
  sim::AirBss hidden = bss(kHiddenBssid, "lab-hidden", 11, -70);
  hidden.hidden = true;
  return {open, wpa2, hidden};
}

const ListedBss* find(const std::vector<ListedBss>& list, const uint8_t bssid[6]) {
  for (const auto& b : list)
    if (memcmp(b.bssid, bssid, 6) == 0) return &b;
  return nullptr;
}

class AirJoin : public AirFixture {};

TEST_F(AirJoin, TheScanListsTheVisibleBssesInTheCountrysChannelOrder) {
  load_air(lab_air());
  bring_up();
  auto list = scan();
  ASSERT_EQ(list.size(), 2u);
  const ListedBss* open = find(list, kOpenBssid);
  const ListedBss* wpa2 = find(list, kWpa2Bssid);
  ASSERT_TRUE(open && wpa2);
  EXPECT_EQ(open->ssid, "lab-open");
  EXPECT_EQ(open->dsConfig, 2412000u);
  EXPECT_EQ(open->privacy, 0u);
  EXPECT_EQ(open->rssi, -45);
  EXPECT_TRUE(open->element(48).empty());
  EXPECT_EQ(wpa2->ssid, "lab-wpa2");
  EXPECT_EQ(wpa2->dsConfig, 2437000u);
  EXPECT_EQ(wpa2->privacy, 1u);
  EXPECT_EQ(wpa2->rssi, -60);
  EXPECT_FALSE(wpa2->element(48).empty());
  EXPECT_FALSE(wpa2->element(221, 2).empty()) << "the WMM parameter element";
  EXPECT_EQ(find(list, kHiddenBssid), nullptr);

  // Country 48 (the default): the module was asked for these channels in this order.
  sim::AirStatus a = air();
  const uint8_t order[] = {1, 5, 9, 13, 2, 3, 4, 6, 7, 8, 10, 11, 12};
  ASSERT_EQ(a.lastScanChannelCount, sizeof(order));
  for (size_t i = 0; i < sizeof(order); ++i) EXPECT_EQ(a.lastScanChannels[i], order[i]) << i;
  EXPECT_FALSE(a.lastScanDirected);
}

TEST_F(AirJoin, AnOpenJoinConnectsAndCarriesData) {
  load_air(lab_air());
  bring_up();
  ASSERT_EQ(scan().size(), 2u);
  forget_statuses();
  uint64_t start = cehost::clock_ms();
  ASSERT_EQ(join("lab-open"), NDIS_STATUS_SUCCESS);
  ASSERT_TRUE(wait_status(NDIS_STATUS_MEDIA_CONNECT));
  EXPECT_LE(cehost::clock_ms() - start, 4100u);
  EXPECT_TRUE(media_connected());
  std::vector<uint8_t> bssid;
  ASSERT_EQ(query(wlantest::kOidBssid, &bssid, 6), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(bssid, std::vector<uint8_t>(kOpenBssid, kOpenBssid + 6));
  EXPECT_EQ(query_word(wlantest::kOidLinkSpeed), 540000u);
  EXPECT_EQ(air().current, 0);
  for (uint16_t seq = 1; seq <= 3; ++seq) EXPECT_TRUE(ping(seq)) << seq;
  EXPECT_EQ(count_status(NDIS_STATUS_MEDIA_DISCONNECT), 0u);
}

}  // namespace

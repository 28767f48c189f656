// The BSS list and the scan and join messages, from descriptors built by hand: channel
// lists, the scan request, descriptor checks and conversion, replace and merge, join
// candidates, the security element and the join request.
#include <gtest/gtest.h>

#include <cstring>

#include "wlan_bss.h"
#include "wlan_bss_frames.h"

namespace {

using wlantest::Bss;

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

std::vector<uint8_t> convert(const Bss& b) {
  auto d = wlantest::descriptor(b);
  std::vector<uint8_t> out(2048, 0xEE);
  uint32_t n = ConvertDescriptor(d.data(), static_cast<uint32_t>(d.size()), out.data(), static_cast<uint32_t>(out.size()));
  out.resize(n);
  return out;
}

const NDIS_WLAN_BSSID_EX* record(const std::vector<uint8_t>& r) {
  return reinterpret_cast<const NDIS_WLAN_BSSID_EX*>(r.data());
}

// A list holding the given records.
struct List {
  uint8_t bytes[kBssListRoom] = {};
  uint32_t length = 0;
  void merge(const std::vector<Bss>& list) {
    std::vector<uint8_t> fresh(4, 0);
    uint32_t count = 0;
    for (const Bss& b : list) {
      auto r = convert(b);
      if (r.empty()) continue;
      fresh.insert(fresh.end(), r.begin(), r.end());
      ++count;
    }
    memcpy(fresh.data(), &count, 4);
    BssListMerge(bytes, &length, fresh.data(), static_cast<uint32_t>(fresh.size()));
  }
  uint32_t count() const {
    uint32_t c = 0;
    if (length >= 4) memcpy(&c, bytes, 4);
    return c;
  }
};

TEST(ScanRequest, ChannelsFollowTheCountryAndDwellTimesTheState) {
  struct Case {
    int32_t country;
    std::vector<uint8_t> channels;
  } cases[] = {
      {16, {1, 6, 11, 2, 3, 4, 5, 7, 8, 9, 10}},
      {0, {1, 6, 11, 2, 3, 4, 5, 7, 8, 9, 10}},
      {48, {1, 5, 9, 13, 2, 3, 4, 6, 7, 8, 10, 11, 12}},
      {49, {10, 11}},
      {50, {10, 11, 12, 13}},
      {64, {1, 5, 9, 13, 14, 2, 3, 4, 6, 7, 8, 10, 11, 12}},
  };
  for (const Case& c : cases) {
    const uint8_t* list = nullptr;
    uint32_t n = CountryChannels(c.country, &list);
    ASSERT_EQ(std::vector<uint8_t>(list, list + n), c.channels) << c.country;
    uint8_t request[kScanRequestBytes];
    BuildScanRequest(request, list, n, nullptr, 0, 0, false);
    EXPECT_EQ(request[0], 2);
    EXPECT_EQ(request[8], 0) << "broadcast";
    EXPECT_EQ(le16(request + 42), 1);
    for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(le16(request + 44 + 2 * i), c.channels[i]) << c.country;
    if (n < 14) {
      EXPECT_EQ(le16(request + 44 + 2 * n), 0);
      EXPECT_EQ(le16(request + 72), 40);
    } else {
      EXPECT_EQ(le16(request + 72), 0) << "the end entry of 14 channels lies on the minimum dwell time";
    }
    EXPECT_EQ(le16(request + 74), 80);
  }
  const uint8_t* list = nullptr;
  uint32_t n = CountryChannels(16, &list);
  uint8_t request[kScanRequestBytes];
  BuildScanRequest(request, list, n, reinterpret_cast<const uint8_t*>("lab-wpa2"), 8, 0, true);
  EXPECT_EQ(request[8], 8);
  EXPECT_EQ(memcmp(request + 9, "lab-wpa2", 8), 0);
  EXPECT_EQ(le16(request + 72), 10);
  EXPECT_EQ(le16(request + 74), 30);
  BuildScanRequest(request, list, n, nullptr, 0, 1, true);
  EXPECT_EQ(request[41], 1);
  EXPECT_EQ(le16(request + 72), 50);
  EXPECT_EQ(le16(request + 74), 200);
  EXPECT_EQ(ChannelFrequency(1), 2412000u);
  EXPECT_EQ(ChannelFrequency(14), 2484000u);
  EXPECT_EQ(FrequencyChannel(2437000, 1), 6u);
  EXPECT_EQ(FrequencyChannel(2400000, 1), 1u);
  EXPECT_EQ(FrequencyChannel(2400000, 0), 0u);
}

TEST(Descriptor, BecomesAnNdisRecord) {
  Bss open;
  auto r = convert(open);
  ASSERT_FALSE(r.empty());
  const NDIS_WLAN_BSSID_EX* x = record(r);
  EXPECT_EQ(x->Length % 4, 0u);
  EXPECT_EQ(x->Length, r.size());
  EXPECT_EQ(memcmp(x->MacAddress, open.bssid, 6), 0);
  EXPECT_EQ(x->Ssid.SsidLength, 8u);
  EXPECT_EQ(memcmp(x->Ssid.Ssid, "lab-open", 8), 0);
  EXPECT_EQ(x->Privacy, 0u);
  EXPECT_EQ(x->Rssi, -45);
  EXPECT_EQ(x->NetworkTypeInUse, Ndis802_11OFDM24);
  EXPECT_EQ(x->Configuration.Length, 32u);
  EXPECT_EQ(x->Configuration.BeaconPeriod, 100u);
  EXPECT_EQ(x->Configuration.DSConfig, 2412000u);
  EXPECT_EQ(x->Configuration.FHConfig.Length, 16u);
  EXPECT_EQ(x->InfrastructureMode, Ndis802_11Infrastructure);
  const uint8_t rates[12] = {0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24, 0x30, 0x48, 0x60, 0x6C};
  EXPECT_EQ(memcmp(x->SupportedRates, rates, 12), 0);
  EXPECT_EQ(x->IELength, 12u);
  EXPECT_EQ(x->IEs[0], 0x10);
  EXPECT_EQ(le16(x->IEs + 8), 100);
  EXPECT_EQ(le16(x->IEs + 10), 0x0001);

  Bss wpa2;
  wpa2.ssid = "lab-wpa2";
  wpa2.capability = 0x0011;
  wpa2.rssi = -60;
  wpa2.channel = 6;
  wpa2.rsn = wlantest::rsn_element();
  wpa2.wmm = wlantest::wmm_element();
  wpa2.rates = {0x82, 0x84, 0x8B, 0x96};
  wpa2.extRates = {};
  r = convert(wpa2);
  x = record(r);
  EXPECT_EQ(x->Privacy, 1u);
  EXPECT_EQ(x->NetworkTypeInUse, Ndis802_11DS);
  EXPECT_EQ(x->Configuration.DSConfig, 2437000u);
  ASSERT_NE(BssFindElement(x, 48), nullptr);
  EXPECT_EQ(memcmp(BssFindElement(x, 48), wpa2.rsn.data(), wpa2.rsn.size()), 0);
  EXPECT_NE(BssFindVendorElement(x, 2), nullptr);
  EXPECT_EQ(BssFindVendorElement(x, 1), nullptr) << "the WMM element is no WPA element";

  // Security elements only on a protected BSS; an unknown RSSI reads -200.
  Bss unprotected = wpa2;
  unprotected.capability = 0x0001;
  unprotected.rssi = -5;
  r = convert(unprotected);
  EXPECT_EQ(BssFindElement(record(r), 48), nullptr);
  EXPECT_EQ(record(r)->Rssi, -200);
}

TEST(Descriptor, MalformedOnesAreDropped) {
  struct Case {
    const char* name;
    void (*spoil)(Bss*);
  } cases[] = {
      {"descriptor length 0", [](Bss* b) { b->length = 0; }},
      {"descriptor shorter than its fixed layout", [](Bss* b) { b->length = 200; }},
      {"SSID of 40 bytes", [](Bss* b) { b->ssidLengthOverride = 40; }},
      {"10 supported rates", [](Bss* b) { b->rates.assign(10, 0x82); b->extRates.clear(); }},
      {"34 extended rates", [](Bss* b) { b->extRates.assign(34, 0x0C); }},
      {"WPA element of length 255", [](Bss* b) { b->capability = 0x11; b->wpa = wlantest::wpa_element(); b->wpa[1] = 255; }},
      {"WPA element past its slot", [](Bss* b) { b->capability = 0x11; b->wpa = wlantest::wpa_element(); b->wpa[1] = 50; }},
      {"RSN element past its slot", [](Bss* b) { b->capability = 0x11; b->rsn = wlantest::rsn_element(); b->rsn[1] = 49; }},
      {"WMM element past the descriptor", [](Bss* b) { b->wmm = wlantest::wmm_element(); b->length = 290; }},
  };
  for (const Case& c : cases) {
    Bss b;
    c.spoil(&b);
    EXPECT_TRUE(convert(b).empty()) << c.name;
  }
  Bss edge;  // elements filling their slots exactly are sound
  edge.capability = 0x11;
  edge.rsn = wlantest::rsn_element();
  edge.rsn[1] = 48;
  edge.rsn.resize(50, 0);
  EXPECT_FALSE(convert(edge).empty());
}

TEST(BssList, MergeUpdatesKnownBssesAndKeepsTheLimit) {
  List list;
  Bss a, b;
  b.bssid[5] = 0xB0;
  b.ssid = "other";
  list.merge({a, b});
  EXPECT_EQ(list.count(), 2u);
  a.rssi = -70;
  a.channel = 11;
  list.merge({a});
  EXPECT_EQ(list.count(), 2u);
  const NDIS_WLAN_BSSID_EX* x = BssListFind(list.bytes, list.length, a.bssid);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->Rssi, -70);
  EXPECT_EQ(x->Configuration.DSConfig, 2462000u);

  // New BSSes are appended only while the list stays within 7000 bytes.
  for (int i = 0; i < 60; ++i) {
    Bss n;
    n.bssid[4] = static_cast<uint8_t>(i + 1);
    list.merge({n});
  }
  EXPECT_LE(list.length, kBssListLimit);
  EXPECT_GT(list.length + convert(a).size(), kBssListLimit);

  BssListRemoveSsid(list.bytes, &list.length, reinterpret_cast<const uint8_t*>("lab-open"), 8);
  EXPECT_EQ(list.count(), 1u);
  EXPECT_NE(BssListFind(list.bytes, list.length, b.bssid), nullptr);
}

TEST(JoinCandidates, SplitByStrengthAndPrivacy) {
  List list;
  std::vector<Bss> bsses;
  const int32_t rssi[] = {-40, -45, -70, -55, -80};
  for (int i = 0; i < 5; ++i) {
    Bss b;
    b.bssid[5] = static_cast<uint8_t>(i);
    b.rssi = rssi[i];
    bsses.push_back(b);
  }
  Bss protectedOne;
  protectedOne.bssid[5] = 9;
  protectedOne.capability = 0x11;
  bsses.push_back(protectedOne);
  list.merge(bsses);
  JoinCandidate strong[kMaxCandidates], weak[kMaxCandidates];
  uint32_t ns = 0, nw = 0;
  CollectJoinCandidates(list.bytes, list.length, reinterpret_cast<const uint8_t*>("lab-open"), 8, 0, false, strong, &ns,
                        weak, &nw);
  EXPECT_EQ(ns, 2u);
  ASSERT_EQ(nw, 3u);
  EXPECT_EQ(weak[0].rssi, -80);
  EXPECT_EQ(weak[2].rssi, -55) << "the strongest weak one is taken from the end";
  EXPECT_EQ(strong[0].is11g, 1u);
  // A protected BSS without WPA or RSN element counts only with the connection-manager flag.
  CollectJoinCandidates(list.bytes, list.length, reinterpret_cast<const uint8_t*>("lab-open"), 8, 4, false, strong, &ns,
                        weak, &nw);
  EXPECT_EQ(ns + nw, 1u);

  Bss restricted;
  restricted.rates = {0x82, 0x84, 0x8B, 0x0C, 0x12, 0x00};
  restricted.rates.resize(6);
  restricted.extRates = {};
  EXPECT_EQ(CandidateFrom(record(convert(restricted))).restricted, 1u);
  Bss plainB;
  plainB.rates = {0x82, 0x84, 0x8B, 0x96};
  plainB.extRates = {};
  JoinCandidate c = CandidateFrom(record(convert(plainB)));
  EXPECT_EQ(c.is11g, 0u);
  EXPECT_EQ(c.restricted, 0u);
}

TEST(SecurityElement, OnePairwiseSuiteAndTheChosenAkm) {
  struct Case {
    const char* name;
    std::vector<uint8_t> element;
    bool rsn;
    uint8_t pairwise, akm;
    bool pmkid;
    std::vector<uint8_t> expected;  // empty: the join fails
  } cases[] = {
      {"RSN with two pairwise suites and both AKMs", wlantest::rsn_element({2, 4}, {1, 2}), true, 4, 2, false,
       wlantest::rsn_element({4}, {2})},
      {"RSN for 802.1X", wlantest::rsn_element({4}, {1, 2}), true, 4, 1, false, wlantest::rsn_element({4}, {1})},
      {"WPA with TKIP and AES offered", wlantest::wpa_element({2, 4}, {2}), false, 2, 2, false,
       wlantest::wpa_element({2}, {2})},
      {"WPA with three pairwise suites", wlantest::wpa_element({2, 4, 5}, {1, 2}), false, 4, 2, false,
       wlantest::wpa_element({4}, {2})},
      {"single suites kept as they are", wlantest::rsn_element({4}, {2}), true, 4, 2, false, wlantest::rsn_element({4}, {2})},
      {"missing AKM list", {48, 8, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0}, true, 4, 2, false, {}},
      {"element too long to send", wlantest::rsn_element({4}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), true, 4, 0, false, {}},
  };
  for (const Case& c : cases) {
    uint8_t out[kMaxSecurityElement];
    uint32_t n = BuildSecurityElement(c.element.data(), c.rsn, c.pairwise, c.akm, nullptr, out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.expected) << c.name;
    if (n) {
      EXPECT_EQ(out[1] + 2u, n) << c.name;
    }
  }
}

TEST(SecurityElement, PmkidOnlyWhenItFits) {
  const uint8_t pmkid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  uint8_t out[kMaxSecurityElement];
  auto withCaps = wlantest::rsn_element({4}, {2});
  uint32_t n = BuildSecurityElement(withCaps.data(), true, 4, 2, pmkid, out);
  ASSERT_EQ(n, withCaps.size() + 18);
  EXPECT_EQ(le16(out + withCaps.size()), 1);
  EXPECT_EQ(memcmp(out + withCaps.size() + 2, pmkid, 16), 0);

  auto noCaps = wlantest::rsn_element({4}, {2}, false);
  n = BuildSecurityElement(noCaps.data(), true, 4, 2, pmkid, out);
  ASSERT_EQ(n, noCaps.size() + 20) << "zero capabilities go before the PMKID";
  EXPECT_EQ(le16(out + noCaps.size()), 0);
  EXPECT_EQ(le16(out + noCaps.size() + 2), 1);

  auto big = wlantest::rsn_element({4}, {1, 2, 3, 4});  // 34 bytes: with a PMKID it would pass 50
  n = BuildSecurityElement(big.data(), true, 4, 0, pmkid, out);
  EXPECT_EQ(n, big.size()) << "the PMKID is left out";
}

TEST(JoinRequest, CarriesTheChosenBss) {
  uint8_t element[] = {48, 2, 1, 0};
  JoinRequest r{};
  r.rateCode = 72;
  r.channel = 6;
  r.ssid = reinterpret_cast<const uint8_t*>("lab-wpa2");
  r.ssidLength = 8;
  memcpy(r.bssid, "\x02\x50\x00\x00\x00\xA0", 6);
  r.privacy = 5;
  r.is11g = true;
  memcpy(r.mac, "\x02\x1B\xE8\x4A\x70\x31", 6);
  r.element = element;
  r.elementLength = sizeof(element);
  r.wmm = 3;
  r.beaconInterval = 100;
  uint8_t out[kJoinRequestBytes];
  BuildJoinRequest(r, out);
  uint32_t rate;
  memcpy(&rate, out, 4);
  EXPECT_EQ(rate, 72u);
  EXPECT_EQ(le16(out + 6), 6);
  EXPECT_EQ(le16(out + 8), 0);
  EXPECT_EQ(le16(out + 10), 1);
  EXPECT_EQ(le16(out + 12), 50);
  EXPECT_EQ(le16(out + 14), 300);
  EXPECT_EQ(le16(out + 16), 100);
  EXPECT_EQ(le16(out + 18), 15);
  EXPECT_EQ(out[20], 8);
  EXPECT_EQ(memcmp(out + 21, "lab-wpa2", 8), 0);
  EXPECT_EQ(memcmp(out + 53, r.bssid, 6), 0);
  EXPECT_EQ(out[61], 1);
  EXPECT_EQ(out[62], 5);
  EXPECT_EQ(out[66], 6);
  EXPECT_EQ(out[80], 1);
  EXPECT_EQ(out[81], 2);
  EXPECT_EQ(out[86], 1);
  EXPECT_EQ(out[88], 17);
  EXPECT_EQ(memcmp(out + 89, r.mac, 6), 0);
  EXPECT_EQ(out[95], 4);
  EXPECT_EQ(memcmp(out + 96, element, 4), 0);
  EXPECT_EQ(out[146], 3);
  EXPECT_EQ(out[147], 15);
  for (uint32_t i = 148; i < kJoinRequestBytes; ++i) ASSERT_EQ(out[i], 0) << i;
}

}  // namespace

namespace {

// A record with the given variable elements after the fixed 12 bytes.
std::vector<uint8_t> raw_record(uint8_t last, const char* ssid, const std::vector<uint8_t>& ies) {
  NDIS_WLAN_BSSID_EX r{};
  const uint8_t mac[6] = {0x02, 0x50, 0, 0, 0, last};
  memcpy(r.MacAddress, mac, 6);
  r.Ssid.SsidLength = static_cast<ULONG>(strlen(ssid));
  memcpy(r.Ssid.Ssid, ssid, r.Ssid.SsidLength);
  r.Privacy = 1;
  r.IELength = static_cast<ULONG>(12 + ies.size());
  r.Length = (kBssFixedBytes + r.IELength + 3) & ~3u;
  std::vector<uint8_t> out(r.Length, 0);
  memcpy(out.data(), &r, kBssFixedBytes);
  memcpy(out.data() + kBssFixedBytes + 12, ies.data(), ies.size());
  return out;
}

TEST(PmkidCandidates, OnlyFromRsnElementsLongEnoughForTheirSuites) {
  std::vector<uint8_t> list(4, 0);
  auto add = [&](const std::vector<uint8_t>& r) {
    list.insert(list.end(), r.begin(), r.end());
    ++list[0];
  };
  auto dot1x = wlantest::rsn_element({4}, {1});
  dot1x[dot1x.size() - 2] = 1;  // preauthentication
  add(raw_record(0xA0, "lab", dot1x));                               // the current BSS
  add(raw_record(0xA1, "lab", dot1x));                               // a candidate with preauthentication
  add(raw_record(0xA2, "lab", wlantest::rsn_element({2, 4}, {1})));  // two pairwise suites
  add(raw_record(0xA3, "lab", wlantest::rsn_element({4}, {2})));     // PSK: none
  add(raw_record(0xA4, "other", dot1x));                             // another SSID
  // A cut RSN element whose neighbour holds 00-0F-AC-01 where the AKM would be.
  add(raw_record(0xA5, "lab", {48, 8, 1, 0, 0x00, 0x0F, 0xAC, 4, 1, 0, 221, 8, 0, 0, 0, 0, 0x00, 0x0F, 0xAC, 1}));
  const uint8_t current[6] = {0x02, 0x50, 0, 0, 0, 0xA0};
  PMKID_CANDIDATE out[16];
  uint32_t n = CollectPmkidCandidates(list.data(), static_cast<uint32_t>(list.size()),
                                      reinterpret_cast<const uint8_t*>("lab"), 3, current, out, 16);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(out[0].BSSID[5], 0xA1);
  EXPECT_EQ(out[0].Flags, 1u);
  EXPECT_EQ(out[1].BSSID[5], 0xA2);
  EXPECT_EQ(out[1].Flags, 0u);
}

}  // namespace

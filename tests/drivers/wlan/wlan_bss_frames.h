// BSS descriptors and scan messages as the module reports them, built by hand for the tests.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace wlantest {

constexpr uint16_t kDescriptorBytes = 300;

struct Bss {
  uint8_t bssid[6] = {0x02, 0x50, 0x00, 0x00, 0x00, 0xA0};
  std::string ssid = "lab-open";
  uint8_t type = 0;
  int32_t rssi = -45;
  uint16_t beacon = 100;
  uint16_t channel = 1;
  uint16_t capability = 0x0001;  // bit 4: privacy
  std::vector<uint8_t> rates = {0x82, 0x84, 0x8B, 0x96, 0x0C, 0x12, 0x18, 0x24};
  std::vector<uint8_t> extRates = {0x30, 0x48, 0x60, 0x6C};
  std::vector<uint8_t> wpa, rsn, wmm;  // whole elements
  uint16_t length = kDescriptorBytes;
  int ssidLengthOverride = -1;
};

// WPA2-PSK CCMP (one pairwise suite, one AKM, capabilities 0).
inline std::vector<uint8_t> rsn_element(std::vector<uint8_t> pairwise = {4}, std::vector<uint8_t> akms = {2},
                                        bool caps = true) {
  std::vector<uint8_t> e = {48, 0, 1, 0, 0x00, 0x0F, 0xAC, 4};
  e.push_back(static_cast<uint8_t>(pairwise.size()));
  e.push_back(0);
  for (uint8_t p : pairwise) e.insert(e.end(), {0x00, 0x0F, 0xAC, p});
  e.push_back(static_cast<uint8_t>(akms.size()));
  e.push_back(0);
  for (uint8_t k : akms) e.insert(e.end(), {0x00, 0x0F, 0xAC, k});
  if (caps) e.insert(e.end(), {0, 0});
  e[1] = static_cast<uint8_t>(e.size() - 2);
  return e;
}

inline std::vector<uint8_t> wpa_element(std::vector<uint8_t> pairwise = {2}, std::vector<uint8_t> akms = {2},
                                        uint8_t group = 2) {
  std::vector<uint8_t> e = {221, 0, 0x00, 0x50, 0xF2, 1, 1, 0, 0x00, 0x50, 0xF2, group};
  e.push_back(static_cast<uint8_t>(pairwise.size()));
  e.push_back(0);
  for (uint8_t p : pairwise) e.insert(e.end(), {0x00, 0x50, 0xF2, p});
  e.push_back(static_cast<uint8_t>(akms.size()));
  e.push_back(0);
  for (uint8_t k : akms) e.insert(e.end(), {0x00, 0x50, 0xF2, k});
  e[1] = static_cast<uint8_t>(e.size() - 2);
  return e;
}

inline std::vector<uint8_t> wmm_element(bool uapsd = false) {
  std::vector<uint8_t> e = {221, 24, 0x00, 0x50, 0xF2, 2, 1, 1, static_cast<uint8_t>(uapsd ? 0x80 : 0), 0};
  e.resize(26, 0);
  return e;
}

inline std::vector<uint8_t> descriptor(const Bss& b) {
  std::vector<uint8_t> d(std::max<size_t>(b.length, 280), 0);
  memcpy(d.data(), b.bssid, 6);
  d[7] = static_cast<uint8_t>(b.ssidLengthOverride >= 0 ? b.ssidLengthOverride : b.ssid.size());
  memcpy(d.data() + 8, b.ssid.data(), std::min<size_t>(b.ssid.size(), 32));
  d[40] = b.type;
  memcpy(d.data() + 41, &b.rssi, 4);
  d[45] = static_cast<uint8_t>(b.length);
  d[46] = static_cast<uint8_t>(b.length >> 8);
  d[47] = static_cast<uint8_t>(b.beacon);
  d[48] = static_cast<uint8_t>(b.beacon >> 8);
  for (int i = 0; i < 8; ++i) d[50 + i] = static_cast<uint8_t>(0x10 + i);
  d[64] = static_cast<uint8_t>(b.channel);
  d[65] = static_cast<uint8_t>(b.channel >> 8);
  d[81] = static_cast<uint8_t>(b.capability);
  d[82] = static_cast<uint8_t>(b.capability >> 8);
  d[128] = static_cast<uint8_t>(b.rates.size());
  for (size_t i = 0; i < b.rates.size() && 129 + i < 138; ++i) d[129 + i] = b.rates[i];
  d[138] = static_cast<uint8_t>(b.extRates.size());
  for (size_t i = 0; i < b.extRates.size() && 139 + i < 172; ++i) d[139 + i] = b.extRates[i];
  auto put = [&](size_t at, const std::vector<uint8_t>& e) {
    for (size_t i = 0; i < e.size() && at + i < d.size(); ++i) d[at + i] = e[i];
  };
  put(172, b.wpa);
  put(223, b.rsn);
  put(273, b.wmm);
  d.resize(b.length >= 273 ? b.length : d.size());
  return d;
}

// The scan result as the message interface hands it on: byte 1 the count, descriptors from 2.
inline std::vector<uint8_t> scan_result(const std::vector<Bss>& list) {
  std::vector<uint8_t> r(2, 0);
  r[1] = static_cast<uint8_t>(list.size());
  for (const Bss& b : list) {
    auto d = descriptor(b);
    r.insert(r.end(), d.begin(), d.end());
  }
  return r;
}

// A type-17 message of kind 18 (partial) or 1 (last) carrying the descriptors.
inline std::vector<uint8_t> scan_message(uint8_t kind, const std::vector<Bss>& list) {
  std::vector<uint8_t> m(15, 0);
  m[0] = 17;
  m[11] = kind;
  m[14] = static_cast<uint8_t>(list.size());
  for (const Bss& b : list) {
    auto d = descriptor(b);
    m.insert(m.end(), d.begin(), d.end());
  }
  return m;
}

}  // namespace wlantest

// The BSS list and the scan and join messages (see wlan_bss.h).
#include "wlan_bss.h"

#include <algorithm>
#include <cstring>

namespace {

// Each table lists a country's channels in scan order, with widely spaced ones such as 1, 6 and 11
// first. BuildScanRequest keeps this order, so moving an entry changes when that channel is
// scanned.
constexpr uint8_t kChannelsDefault[] = {1, 6, 11, 2, 3, 4, 5, 7, 8, 9, 10};
constexpr uint8_t kChannels48[] = {1, 5, 9, 13, 2, 3, 4, 6, 7, 8, 10, 11, 12};
constexpr uint8_t kChannels49[] = {10, 11};
constexpr uint8_t kChannels50[] = {10, 11, 12, 13};
constexpr uint8_t kChannels64[] = {1, 5, 9, 13, 14, 2, 3, 4, 6, 7, 8, 10, 11, 12};

constexpr uint32_t kMaxPmkidRecords = 40;
constexpr uint8_t kOuiWpa[3] = {0x00, 0x50, 0xF2};
constexpr uint8_t kOuiRsn[3] = {0x00, 0x0F, 0xAC};
constexpr uint32_t kWpaSlot = kDescRsn - kDescWpa;  // 51
constexpr uint32_t kRsnSlot = kDescWmm - kDescRsn;  // 50
constexpr uint32_t kMaxRates = kDescExtCount - kDescRates;     // 9
constexpr uint32_t kMaxExtRates = kDescWpa - kDescExtRates;    // 33

// Assembles the value byte by byte, since descriptor fields may sit at odd offsets (the length is
// at 45) where a 16-bit load could be misaligned.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// Rates are in units of 500 kbit/s with bit 7 marking a basic rate, so the mask comes first. 0x82
// becomes 2 (1 Mbit/s, not OFDM) and 0x8C becomes 12 (6 Mbit/s, OFDM). Zero is an empty entry and
// doesn't count.
bool ofdm_rate(uint8_t rate) {
  uint8_t r = rate & 0x7F;
  return r != 0 && r != 2 && r != 4 && r != 11 && r != 22;
}

// An element in its slot: absent (id differs), or id, length and body inside `room`.
enum class Slot { Absent, Present, Bad };
// Absent and Bad must stay apart: ConvertDescriptor accepts a descriptor without the element but
// rejects one whose element overruns its slot. With 51 bytes of room, a length byte of 49 just
// fits (2 + 49) and 50 is Bad.
Slot slot_element(const uint8_t* e, uint32_t room, uint8_t id) {
  if (room < 2 || e[0] != id) return Slot::Absent;
  return 2u + e[1] <= room ? Slot::Present : Slot::Bad;
}

// Suite lists of a WPA or RSN element, bounds-checked.
struct Suites {
  uint32_t base;        // offset of the version
  uint32_t pairwiseAt;  // offset of the pairwise count
  // `pairwise` and `akm` are suite counts, while `pairwiseAt` and `akmAt` are where those counts
  // are stored; the 4-byte suites begin 2 bytes further on.
  uint32_t pairwise;
  uint32_t akmAt;
  uint32_t akm;
  uint32_t capsAt;      // offset of the capabilities; 0 when absent
  uint32_t total;
};

// The caller must make sure the 2 + e[1] bytes are readable. On false the later fields may be
// unset, so they must not be used. RSN example with length byte 20: total 22, pairwise count at 8,
// one suite, AKM count at 14, one suite, list end at 20, so capabilities are at 20. With length
// byte 18 the total is 20 and capsAt is 0.
bool parse_suites(const uint8_t* e, bool rsn, Suites* s) {
  s->total = 2u + e[1];
  s->base = rsn ? 2 : 6;
  s->pairwiseAt = s->base + 6;
  if (s->total < s->pairwiseAt + 2) return false;
  s->pairwise = le16(e + s->pairwiseAt);
  // The counts are at most 65535, so four times a count cannot overflow 32 bits, and the
  // comparisons with `total` hold for any input.
  s->akmAt = s->pairwiseAt + 2 + 4 * s->pairwise;
  if (s->pairwise == 0 || s->total < s->akmAt + 2) return false;
  s->akm = le16(e + s->akmAt);
  uint32_t after = s->akmAt + 2 + 4 * s->akm;
  if (s->akm == 0 || s->total < after) return false;
  s->capsAt = s->total >= after + 2 ? after : 0;
  return true;
}

}  // namespace

// The tables hold single bytes, so sizeof is also the channel count. The pointer refers to
// constant data that the caller must not free. Any country without a case gets the default table.
uint32_t CountryChannels(int32_t country, const uint8_t** channels) {
  switch (country) {
    case 48:
      *channels = kChannels48;
      return sizeof(kChannels48);
    case 49:
      *channels = kChannels49;
      return sizeof(kChannels49);
    case 50:
      *channels = kChannels50;
      return sizeof(kChannels50);
    case 64:
      *channels = kChannels64;
      return sizeof(kChannels64);
    default:
      *channels = kChannelsDefault;
      return sizeof(kChannelsDefault);
  }
}

// Channels 1 to 13 lie 5 MHz apart, so channel 6 gives 2407000 + 30000 = 2437000. Channel 14 lies
// off that grid and needs its own value.
uint32_t ChannelFrequency(uint32_t channel) {
  if (channel >= 1 && channel <= 13) return 2407000 + 5000 * channel;
  return channel == 14 ? 2484000 : 0;
}

// Inverse of ChannelFrequency: 2437000 gives 30000 / 5000 = 6. Values between channels return
// `unknown` instead of being rounded to a neighbour.
uint32_t FrequencyChannel(uint32_t khz, uint32_t unknown) {
  if (khz == 2484000) return 14;
  if (khz >= 2412000 && khz <= 2472000 && (khz - 2407000) % 5000 == 0) return (khz - 2407000) / 5000;
  return unknown;
}

void BuildScanRequest(uint8_t out[kScanRequestBytes], const uint8_t* channels, uint32_t count, const uint8_t* ssid,
                      uint32_t ssidLength, int32_t scanType, bool associated) {
  memset(out, 0, kScanRequestBytes);
  out[0] = 2;
  memset(out + 1, 0xFF, 6);
  if (ssid && ssidLength) {
    // The SSID field covers bytes 9 to 40; a longer name would run into the scan type at 41.
    ssidLength = std::min<uint32_t>(ssidLength, 32);
    out[8] = static_cast<uint8_t>(ssidLength);
    memcpy(out + 9, ssid, ssidLength);
  }
  out[41] = static_cast<uint8_t>(scanType);
  put16(out + 42, 1);
  // Dwell times first: with 14 channels the end entry falls on the minimum dwell time.
  put16(out + 72, scanType ? 50 : associated ? 10 : 40);
  put16(out + 74, scanType ? 200 : associated ? 30 : 80);
  // Channel entries start at 44 and take 2 bytes each, so 14 of them end at 71 and the closing
  // zero goes to 72. With 16 that zero would land at 76, past the end of the request.
  count = std::min<uint32_t>(count, 14);
  for (uint32_t i = 0; i < count; ++i) put16(out + 44 + 2 * i, channels[i]);
  put16(out + 44 + 2 * count, 0);
}

// A length of 6 covers OUI, type and version, and 10 adds the group suite. An element that ends
// before the group suite passes; one that names group suite type 0 under the WPA OUI does not.
bool WpaElementValid(const uint8_t* e, uint32_t room) {
  if (slot_element(e, room, 221) != Slot::Present || e[1] < 6) return false;
  if (memcmp(e + 2, kOuiWpa, 3) != 0 || e[5] != 1 || le16(e + 6) != 1) return false;
  if (e[1] >= 10 && memcmp(e + 8, kOuiWpa, 3) == 0 && e[11] == 0) return false;
  return true;
}

// Same checks as for WPA, but an RSN element has no OUI and type in front, so the version is at 2
// and the group suite at 4 to 7, which takes a length of 6.
bool RsnElementValid(const uint8_t* e, uint32_t room) {
  if (slot_element(e, room, 48) != Slot::Present || e[1] < 2) return false;
  if (le16(e + 2) != 1) return false;
  if (e[1] >= 6 && memcmp(e + 4, kOuiRsn, 3) == 0 && e[7] == 0) return false;
  return true;
}

// WMM shares id 221 and the OUI with WPA; type 2 tells them apart. Subtype 1 selects the parameter
// element, so a WMM information element (subtype 0) is not taken.
bool WmmParameterElement(const uint8_t* e, uint32_t room) {
  return slot_element(e, room, 221) == Slot::Present && e[1] >= 7 && memcmp(e + 2, kOuiWpa, 3) == 0 && e[5] == 2 &&
         e[6] == 1 && e[7] == 1;
}

// All checks and the size calculation come before the first write, so `out` is untouched when 0 is
// returned.
uint32_t ConvertDescriptor(const uint8_t* d, uint32_t size, uint8_t* out, uint32_t room) {
  // The fixed layout, the counts within their slots and every element within its slot.
  if (size < kDescWmm) return 0;
  // The WMM slot is last and open-ended: it runs from 273 to the descriptor's own length. A
  // descriptor of exactly 273 bytes has no room there and counts as having no WMM element.
  uint32_t own = le16(d + kDescLength);
  if (own < kDescWmm || own > size) return 0;
  if (d[kDescSsidLength] > 32 || d[kDescRateCount] > kMaxRates || d[kDescExtCount] > kMaxExtRates) return 0;
  if (slot_element(d + kDescWpa, kWpaSlot, 221) == Slot::Bad || slot_element(d + kDescRsn, kRsnSlot, 48) == Slot::Bad ||
      slot_element(d + kDescWmm, own - kDescWmm, 221) == Slot::Bad)
    return 0;

  // Bit 4 of the capability field is the privacy bit: 0x0411 >> 4 is 0x41, whose lowest bit is 1.
  uint32_t privacy = (le16(d + kDescCapability) >> 4) & 1;
  const uint8_t* elements[3] = {};
  uint32_t elementBytes = 0;
  // WPA and RSN elements are kept only when the privacy bit is set, WMM regardless of it. One that
  // fits its slot but fails its check is left out without rejecting the descriptor.
  if (privacy && WpaElementValid(d + kDescWpa, kWpaSlot)) elements[0] = d + kDescWpa;
  if (privacy && RsnElementValid(d + kDescRsn, kRsnSlot)) elements[1] = d + kDescRsn;
  if (WmmParameterElement(d + kDescWmm, own - kDescWmm)) elements[2] = d + kDescWmm;
  for (const uint8_t* e : elements)
    if (e) elementBytes += 2u + e[1];
  uint32_t ieLength = sizeof(NDIS_802_11_FIXED_IEs) + elementBytes;
  // Rounding up to a multiple of 4 keeps the next record aligned in a list. IELength keeps the
  // unrounded size, so element walks never see the padding.
  uint32_t length = (kBssFixedBytes + ieLength + 3) & ~3u;
  if (length > room) return 0;

  memset(out, 0, length);
  NDIS_WLAN_BSSID_EX r{};
  r.Length = length;
  memcpy(r.MacAddress, d, 6);
  r.Ssid.SsidLength = d[kDescSsidLength];
  memcpy(r.Ssid.Ssid, d + kDescSsid, r.Ssid.SsidLength);
  r.Privacy = privacy;
  int32_t rssi;
  memcpy(&rssi, d + kDescRssi, 4);
  // Readings outside -254 to -11 become -200. CollectJoinCandidates then files such a BSS as weak
  // and sorts it towards the front, behind no plausible stronger reading.
  r.Rssi = rssi >= -254 && rssi <= -11 ? rssi : -200;
  uint32_t rates = d[kDescRateCount], ext = d[kDescExtCount];
  bool ofdm = false;
  for (uint32_t i = 0; i < rates; ++i) ofdm |= ofdm_rate(d[kDescRates + i]);
  for (uint32_t i = 0; i < ext; ++i) ofdm |= ofdm_rate(d[kDescExtRates + i]);
  r.NetworkTypeInUse = ofdm ? Ndis802_11OFDM24 : Ndis802_11DS;
  r.Configuration.Length = sizeof(NDIS_802_11_CONFIGURATION);
  r.Configuration.BeaconPeriod = le16(d + kDescBeacon);
  r.Configuration.DSConfig = ChannelFrequency(le16(d + kDescChannel));
  r.Configuration.FHConfig.Length = sizeof(NDIS_802_11_CONFIGURATION_FH);
  r.InfrastructureMode = d[kDescType] == 0 ? Ndis802_11Infrastructure : Ndis802_11IBSS;
  uint32_t kept = std::min<uint32_t>(rates, sizeof(r.SupportedRates));
  memcpy(r.SupportedRates, d + kDescRates, kept);
  // Extended rates are added whole or not at all. When they don't fit the record has only the
  // basic list, yet the network type above has already taken both lists into account.
  if (rates + ext <= sizeof(r.SupportedRates)) memcpy(r.SupportedRates + rates, d + kDescExtRates, ext);
  r.IELength = ieLength;
  // Only the part before IEs is copied; the fixed and variable elements are written from that
  // offset on.
  memcpy(out, &r, kBssFixedBytes);
  uint8_t* ie = out + kBssFixedBytes;
  memcpy(ie, d + kDescTimestamp, 8);
  memcpy(ie + 8, d + kDescBeacon, 2);
  memcpy(ie + 10, d + kDescCapability, 2);
  ie += sizeof(NDIS_802_11_FIXED_IEs);
  for (const uint8_t* e : elements) {
    if (!e) continue;
    memcpy(ie, e, 2u + e[1]);
    ie += 2u + e[1];
  }
  return length;
}

// `room` must be at least 4 for the leading count. `ssid` is read only when `current` is given and
// that BSS hides its name.
uint32_t ConvertScanResult(const uint8_t* result, uint32_t length, const uint8_t* current, const uint8_t* ssid,
                           uint32_t ssidLength, uint8_t* fresh, uint32_t room, uint32_t* freshBytes) {
  uint32_t count = length >= 2 ? result[1] : 0, at = 2, converted = 0;
  *freshBytes = 4;
  for (uint32_t i = 0; i < count && i < 40 && at + kDescWmm <= length; ++i) {
    const uint8_t* d = result + at;
    uint32_t own = le16(d + kDescLength);
    // A wrong length leaves the start of the next descriptor unknown, so the walk ends and keeps
    // what it has converted so far.
    if (own < kDescWmm || at + own > length) break;
    // Advancing before the filters lets each `continue` below skip just this one descriptor.
    at += own;
    int32_t rssi;
    memcpy(&rssi, d + kDescRssi, 4);
    if (rssi > 10 || le16(d + kDescChannel) == 0) continue;
    // A name also counts as hidden when its first byte is below 32, which covers access points
    // that send a real length filled with zero bytes.
    bool hidden = d[kDescSsidLength] == 0 || d[kDescSsid] < 32;
    if (hidden && !(current && memcmp(d, current, 6) == 0)) continue;
    uint32_t size = ConvertDescriptor(d, own, fresh + *freshBytes, room - *freshBytes);
    // A failed conversion doesn't advance the write position, so the next record takes its place.
    if (!size) continue;
    if (hidden) {
      auto* r = reinterpret_cast<NDIS_WLAN_BSSID_EX*>(fresh + *freshBytes);
      r->Ssid.SsidLength = std::min<uint32_t>(ssidLength, 32);
      memcpy(r->Ssid.Ssid, ssid, r->Ssid.SsidLength);
    }
    *freshBytes += size;
    ++converted;
  }
  memcpy(fresh, &converted, 4);
  return converted;
}

uint32_t BuildAssociationInformation(const uint8_t* v, uint32_t length, const uint8_t bssid[6], uint8_t* out) {
  if (length < 1 || v[0] != 0) return 0;
  // Lengths from the module are clamped to the parts' room; a part too short for its fixed
  // fields is empty.
  uint32_t response = length >= 3 ? le16(v + 1) : 0;
  // The smallest of reported length, part room and bytes received wins. For the request below, a
  // reported 60 in a 300-byte value gives min(60, 259, 39) = 39, of which 35 are IEs.
  response = std::min({response, kAssocResponsePart, length > 3 ? length - 3 : 0u});
  uint32_t request = length >= 261 ? le16(v + 259) : 0;
  request = std::min({request, kAssocRequestPart, length > 261 ? length - 261 : 0u});
  NDIS_802_11_ASSOCIATION_INFORMATION info{};
  info.Length = sizeof(info);
  uint32_t requestIes = 0, responseIes = 0;
  if (request >= 4) {
    // The three low bits declare all three fixed fields of this part as present; they stay 0 when
    // the part is too short.
    info.AvailableRequestFixedIEs = 7;
    info.RequestFixedIEs.Capabilities = le16(v + 261);
    info.RequestFixedIEs.ListenInterval = le16(v + 263);
    memcpy(info.RequestFixedIEs.CurrentAPAddress, bssid, 6);
    requestIes = request - 4;
  }
  if (response >= 6) {
    info.AvailableResponseFixedIEs = 7;
    info.ResponseFixedIEs.Capabilities = le16(v + 3);
    info.ResponseFixedIEs.StatusCode = le16(v + 5);
    info.ResponseFixedIEs.AssociationId = le16(v + 7);
    responseIes = response - 6;
  }
  info.RequestIELength = requestIes;
  info.OffsetRequestIEs = sizeof(info);
  info.ResponseIELength = responseIes;
  // The response IEs follow the request IEs directly, so this offset moves with the request's
  // length and must match the copy below.
  info.OffsetResponseIEs = sizeof(info) + requestIes;
  memcpy(out, &info, sizeof(info));
  if (requestIes) memcpy(out + sizeof(info), v + 265, requestIes);
  if (responseIes) memcpy(out + sizeof(info) + requestIes, v + 9, responseIes);
  return sizeof(info) + requestIes + responseIes;
}

// Does no bounds check; a record with Length 0 would return itself, so the caller must check the
// length and the end of the list.
const NDIS_WLAN_BSSID_EX* BssNext(const NDIS_WLAN_BSSID_EX* record) {
  return reinterpret_cast<const NDIS_WLAN_BSSID_EX*>(reinterpret_cast<const uint8_t*>(record) + record->Length);
}

namespace {

// The first variable element of a record that `match` accepts, walking only whole elements.
template <typename F>
const uint8_t* find_element(const NDIS_WLAN_BSSID_EX* record, F match) {
  const uint8_t* ie = record->IEs;
  uint32_t at = sizeof(NDIS_802_11_FIXED_IEs);
  // An IELength below 12 skips the loop. `match` is called only on elements that lie wholly inside
  // the record, so it need only compare e[1] before reading the body.
  while (at + 2 <= record->IELength) {
    uint32_t total = 2u + ie[at + 1];
    if (at + total > record->IELength) return nullptr;
    if (match(ie + at)) return ie + at;
    at += total;
  }
  return nullptr;
}

}  // namespace

const uint8_t* BssFindElement(const NDIS_WLAN_BSSID_EX* record, uint8_t id) {
  return find_element(record, [id](const uint8_t* e) { return e[0] == id; });
}

const uint8_t* BssFindVendorElement(const NDIS_WLAN_BSSID_EX* record, uint8_t type) {
  return find_element(record, [type](const uint8_t* e) {
    return e[0] == 221 && e[1] >= 4 && memcmp(e + 2, kOuiWpa, 3) == 0 && e[5] == type;
  });
}

bool BssHasOfdm(const NDIS_WLAN_BSSID_EX* record) { return record->NetworkTypeInUse == Ndis802_11OFDM24; }

// The limit of 32 keeps memcmp inside the record's SSID array. The comparison is by exact bytes,
// and length 0 matches a record with an empty name.
bool BssSsidIs(const NDIS_WLAN_BSSID_EX* record, const uint8_t* ssid, uint32_t length) {
  return record->Ssid.SsidLength == length && length <= 32 && memcmp(record->Ssid.Ssid, ssid, length) == 0;
}

namespace {

// Walks the records of a list while each lies inside it.
template <typename F>
void for_each_record(const uint8_t* list, uint32_t bytes, F f) {
  if (bytes < 4) return;
  uint32_t count, at = 4;
  memcpy(&count, list, 4);
  for (uint32_t i = 0; i < count && at + kBssFixedBytes <= bytes; ++i) {
    auto* r = reinterpret_cast<const NDIS_WLAN_BSSID_EX*>(list + at);
    // The minimum length makes every fixed field readable and guarantees progress; a zero length
    // would otherwise hold the walk on one record. The callback returns false to stop early.
    if (r->Length < kBssFixedBytes || at + r->Length > bytes) return;
    if (!f(r, at)) return;
    at += r->Length;
  }
}

}  // namespace

// The result points into `list` and holds only until BssListRemoveSsid moves records. With
// duplicates the first one wins.
const NDIS_WLAN_BSSID_EX* BssListFind(const uint8_t* list, uint32_t bytes, const uint8_t bssid[6]) {
  const NDIS_WLAN_BSSID_EX* found = nullptr;
  for_each_record(list, bytes, [&](const NDIS_WLAN_BSSID_EX* r, uint32_t) {
    if (memcmp(r->MacAddress, bssid, 6) == 0) found = r;
    return found == nullptr;
  });
  return found;
}

void BssListMerge(uint8_t* list, uint32_t* bytes, const uint8_t* fresh, uint32_t freshBytes) {
  if (*bytes < 4) {
    memset(list, 0, 4);
    *bytes = 4;
  }
  for_each_record(fresh, freshBytes, [&](const NDIS_WLAN_BSSID_EX* r, uint32_t) {
    // The lookup uses the current *bytes and count, so a BSSID occurring twice in `fresh` is
    // appended once and then updated in place.
    auto* old = const_cast<NDIS_WLAN_BSSID_EX*>(BssListFind(list, *bytes, r->MacAddress));
    if (old) {
      old->Ssid = r->Ssid;
      old->Privacy = r->Privacy;
      old->Rssi = r->Rssi;
      old->NetworkTypeInUse = r->NetworkTypeInUse;
      old->Configuration = r->Configuration;
      old->InfrastructureMode = r->InfrastructureMode;
      memcpy(old->SupportedRates, r->SupportedRates, sizeof(r->SupportedRates));
      // The old record keeps its Length and variable elements, because a different size would mean
      // moving all records after it. Only the 12 fixed bytes are refreshed, and only when both
      // records have them.
      if (old->IELength >= sizeof(NDIS_802_11_FIXED_IEs) && r->IELength >= sizeof(NDIS_802_11_FIXED_IEs))
        memcpy(old->IEs, r->IEs, sizeof(NDIS_802_11_FIXED_IEs));
    } else if (*bytes + r->Length <= kBssListLimit) {
      // A record that would pass the limit is dropped, but the walk goes on, as a smaller one or
      // an update may still go in.
      memcpy(list + *bytes, r, r->Length);
      *bytes += r->Length;
      uint32_t count;
      memcpy(&count, list, 4);
      ++count;
      memcpy(list, &count, 4);
    }
    return true;
  });
}

// Compacts in place. With records of 200, 180 and 220 bytes at 4, 204 and 384, removing the second
// moves the third to 204 and leaves 424 bytes. A malformed record ends the walk and is cut off
// with everything after it.
void BssListRemoveSsid(uint8_t* list, uint32_t* bytes, const uint8_t* ssid, uint32_t length) {
  if (*bytes < 4) return;
  uint32_t count, kept = 0, write = 4;
  memcpy(&count, list, 4);
  uint32_t at = 4;
  for (uint32_t i = 0; i < count && at + kBssFixedBytes <= *bytes; ++i) {
    auto* r = reinterpret_cast<const NDIS_WLAN_BSSID_EX*>(list + at);
    // Read before the move, because memmove may overwrite the header that `r` points to.
    uint32_t size = r->Length;
    if (size < kBssFixedBytes || at + size > *bytes) break;
    if (!BssSsidIs(r, ssid, length)) {
      if (write != at) memmove(list + write, list + at, size);
      write += size;
      ++kept;
    }
    at += size;
  }
  memcpy(list, &kept, 4);
  *bytes = write;
}

uint32_t CollectPmkidCandidates(const uint8_t* list, uint32_t bytes, const uint8_t* ssid, uint32_t ssidLength,
                                const uint8_t current[6], PMKID_CANDIDATE* out, uint32_t room) {
  static const uint8_t k8021x[4] = {0x00, 0x0F, 0xAC, 0x01};
  uint32_t count = 0, seen = 0;
  for_each_record(list, bytes, [&](const NDIS_WLAN_BSSID_EX* r, uint32_t) {
    // `seen` counts every record walked, including those of other SSIDs, so the limit applies to
    // list position and not to matches.
    if (++seen > kMaxPmkidRecords || count >= room) return false;
    if (memcmp(r->MacAddress, current, 6) == 0 || !BssSsidIs(r, ssid, ssidLength)) return true;
    const uint8_t* e = BssFindElement(r, 48);
    if (!e) return true;
    // The suites are read only where the element has them.
    uint32_t total = 2u + e[1];
    if (total < 10) return true;
    uint32_t pairwise = le16(e + 8);
    // Here `akmAt` is the first AKM suite, not the count before it: 8 + 2 + 4 + 2 = 16 with one
    // pairwise suite, 20 with two. Other counts are skipped, and only the first AKM suite is
    // compared.
    uint32_t akmAt = pairwise == 1 ? 16 : pairwise == 2 ? 20 : 0;
    if (!akmAt || total < akmAt + 4 || memcmp(e + akmAt, k8021x, 4) != 0) return true;
    PMKID_CANDIDATE& c = out[count++];
    memcpy(c.BSSID, r->MacAddress, 6);
    c.Flags = total > akmAt + 4 && e[akmAt + 4] == 1 ? 1 : 0;
    return true;
  });
  return count;
}

JoinCandidate CandidateFrom(const NDIS_WLAN_BSSID_EX* r) {
  JoinCandidate c{};
  // A frequency that matches no channel falls back to channel 1.
  c.channel = static_cast<uint8_t>(FrequencyChannel(r->Configuration.DSConfig, 1));
  memcpy(c.bssid, r->MacAddress, 6);
  c.rssi = r->Rssi;
  c.is11g = BssHasOfdm(r) ? 1 : 0;
  const uint8_t* rate = r->SupportedRates;
  if (c.is11g) {
    // Rates of 1, 2, 5.5, 6 and 9 Mbit/s followed by an empty entry. The BSS is restricted only
    // when all six positions match in this order, basic-rate bits ignored.
    static const uint8_t kRestricted[6] = {2, 4, 11, 12, 18, 0};
    c.restricted = 1;
    for (int i = 0; i < 6; ++i)
      if ((rate[i] & 0x7F) != kRestricted[i]) c.restricted = 0;
  } else {
    // Restricted when the list neither starts with 1 Mbit/s nor has 2 Mbit/s second. 0x82, 0x84
    // gives 0; 0x8B, 0x96 masks to 0x0A, 0x16 and gives 1.
    c.restricted = (rate[0] & 0x7E) != 2 && (rate[1] & 0x7E) != 4 ? 1 : 0;
  }
  return c;
}

void CollectJoinCandidates(const uint8_t* list, uint32_t bytes, const uint8_t* ssid, uint32_t ssidLength,
                           uint8_t privacy, bool acceptUnmarked, JoinCandidate* strong, uint32_t* strongCount,
                           JoinCandidate* weak, uint32_t* weakCount) {
  *strongCount = *weakCount = 0;
  for_each_record(list, bytes, [&](const NDIS_WLAN_BSSID_EX* r, uint32_t) {
    if (!BssSsidIs(r, ssid, ssidLength)) return true;
    bool match = (privacy == 0) == (r->Privacy == 0);
    // Reached with a privacy record only when the request has none: it lets in a BSS that sets the
    // privacy bit but carries neither a WPA nor an RSN element.
    if (!match && acceptUnmarked && r->Privacy && !BssFindVendorElement(r, 1) && !BssFindElement(r, 48)) match = true;
    if (!match) return true;
    if (r->Rssi >= kStrongRssi) {
      // A full array drops further candidates without ending the walk, since the other array may
      // still have room.
      if (*strongCount < kMaxCandidates) strong[(*strongCount)++] = CandidateFrom(r);
    } else if (*weakCount < kMaxCandidates) {
      weak[(*weakCount)++] = CandidateFrom(r);
    }
    return true;
  });
  // Ascending order puts -90 before -60, so the strongest weak candidate is the last entry. Equal
  // values keep their list order.
  std::stable_sort(weak, weak + *weakCount, [](const JoinCandidate& x, const JoinCandidate& y) { return x.rssi < y.rssi; });
}

uint32_t BuildSecurityElement(const uint8_t* e, bool rsn, uint8_t pairwise, uint8_t akm, const uint8_t* pmkid,
                              uint8_t out[kMaxSecurityElement]) {
  Suites s;
  if (!e || !parse_suites(e, rsn, &s)) return 0;
  const uint8_t* oui = rsn ? kOuiRsn : kOuiWpa;
  // Sized for the longest source element (2 + 255) plus capabilities and a PMKID list (2 + 18), so
  // the limit can be checked once at the end.
  uint8_t buffer[2 + 255 + 20];
  uint32_t at = 0;
  buffer[at++] = e[0];
  buffer[at++] = 0;
  memcpy(buffer + at, e + 2, s.pairwiseAt - 2);  // OUI and type (WPA), version, group
  at += s.pairwiseAt - 2;
  // One pairwise suite when the AP offers several, and the AKM of the chosen authentication
  // mode only, so an AP offering both takes the join.
  auto suites = [&](uint32_t listAt, uint32_t count, uint8_t wanted) {
    // A single suite is copied as it is, even if it differs from `wanted`. With several, `wanted`
    // is written without checking that the AP lists it, so the caller must choose from the offered
    // ones.
    if (count > 1 && wanted) {
      put16(buffer + at, 1);
      memcpy(buffer + at + 2, oui, 3);
      buffer[at + 5] = wanted;
      at += 6;
    } else {
      memcpy(buffer + at, e + listAt, 2 + 4 * count);
      at += 2 + 4 * count;
    }
  };
  suites(s.pairwiseAt, s.pairwise, pairwise);
  suites(s.akmAt, s.akm, akm);
  // The test reserves 2 bytes for capabilities and 18 for the PMKID count and value. With one
  // pairwise and one AKM suite `at` is 20, so the element ends at 40 and its length byte is 38.
  // When it doesn't fit, the element is built without the PMKID.
  bool withPmkid = rsn && pmkid && at + 2 + 18 <= kMaxSecurityElement;
  if (s.capsAt) {
    memcpy(buffer + at, e + s.capsAt, 2);
    at += 2;
  } else if (withPmkid) {
    // The PMKID count is found by its position after the capabilities, so zero capabilities must
    // fill the gap when the AP sent none.
    put16(buffer + at, 0);
    at += 2;
  }
  if (withPmkid) {
    put16(buffer + at, 1);
    memcpy(buffer + at + 2, pmkid, 16);
    at += 18;
  }
  if (at > kMaxSecurityElement) return 0;
  buffer[1] = static_cast<uint8_t>(at - 2);
  memcpy(out, buffer, at);
  return at;
}

// Fields not set here stay zero from the initial clear. `ssid` and `element` may be null when
// their lengths are 0.
void BuildJoinRequest(const JoinRequest& r, uint8_t out[kJoinRequestBytes]) {
  memset(out, 0, kJoinRequestBytes);
  memcpy(out, &r.rateCode, 4);
  put16(out + 6, r.channel);
  put16(out + 8, r.adHoc ? r.channel : 0);
  put16(out + 10, 1);
  put16(out + 12, 50);
  put16(out + 14, 300);
  put16(out + 16, r.beaconInterval);
  put16(out + 18, 15);
  uint32_t ssidLength = std::min<uint32_t>(r.ssidLength, 32);
  out[20] = static_cast<uint8_t>(ssidLength);
  if (ssidLength) memcpy(out + 21, r.ssid, ssidLength);
  memcpy(out + 53, r.bssid, 6);
  out[59] = r.authAlgorithm;
  out[60] = r.adHoc ? 1 : 0;
  out[61] = 1;
  out[62] = r.privacy;
  out[63] = r.testMode ? 1 : 0;
  out[64] = r.adHoc ? 1 : 0;
  out[65] = r.wep ? 1 : 0;
  out[66] = r.channel;
  out[80] = 1;
  out[81] = r.is11g ? 2 : 1;
  out[85] = r.adHoc ? 1 : 0;
  // Set only for an infrastructure join to a BSS that is not restricted.
  out[86] = !r.adHoc && !r.restricted ? 1 : 0;
  out[88] = 17;
  memcpy(out + 89, r.mac, 6);
  // The element field covers bytes 96 to 145; the clamp to 50 keeps it clear of the WMM bytes at
  // 146 and 147.
  uint32_t elementLength = std::min<uint32_t>(r.elementLength, kMaxSecurityElement);
  out[95] = static_cast<uint8_t>(elementLength);
  if (elementLength) memcpy(out + 96, r.element, elementLength);
  out[146] = r.wmm;
  out[147] = r.wmm ? 15 : 0;
}

// The BSS list and the messages of a scan and a join: channel lists by country, the scan
// request, the module's BSS descriptors turned into NDIS_WLAN_BSSID_EX records, the list's
// replace and merge, join candidates, the security element and the join request. Pure
// functions over plain buffers; the connection code keeps the state.
#pragma once
#include <cstdint>

#include "ndis80211_ce.h"

constexpr uint32_t kBssListRoom = 7124;   // the list buffer
constexpr uint32_t kBssListLimit = 7000;  // what the list may hold
constexpr uint32_t kScanRequestBytes = 76;
constexpr uint32_t kJoinRequestBytes = 1400;
constexpr uint32_t kMaxSecurityElement = 50;
constexpr uint32_t kMaxCandidates = 30;
constexpr int32_t kStrongRssi = -50;
constexpr uint32_t kBssFixedBytes = offsetof(NDIS_WLAN_BSSID_EX, IEs);

// Descriptor layout (offsets in the module's BSS descriptor).
constexpr uint32_t kDescSsidLength = 7, kDescSsid = 8, kDescType = 40, kDescRssi = 41, kDescLength = 45,
                   kDescBeacon = 47, kDescTimestamp = 50, kDescChannel = 64, kDescCapability = 81,
                   kDescRateCount = 128, kDescRates = 129, kDescExtCount = 138, kDescExtRates = 139,
                   kDescWpa = 172, kDescRsn = 223, kDescWmm = 273;

// The channels of `country` in scan order.
uint32_t CountryChannels(int32_t country, const uint8_t** channels);
uint32_t ChannelFrequency(uint32_t channel);       // kHz; 0 for no channel
uint32_t FrequencyChannel(uint32_t khz, uint32_t unknown);

// The 76-byte scan request. `ssid` null or length 0: a broadcast scan.
void BuildScanRequest(uint8_t out[kScanRequestBytes], const uint8_t* channels, uint32_t count, const uint8_t* ssid,
                      uint32_t ssidLength, int32_t scanType, bool associated);

// Element checks as the scan conversion applies them (`e` the element, `room` the bytes it may use).
bool WpaElementValid(const uint8_t* e, uint32_t room);
bool RsnElementValid(const uint8_t* e, uint32_t room);
bool WmmParameterElement(const uint8_t* e, uint32_t room);

// One descriptor of `size` bytes turned into a record at `out` (room bytes): its length (a
// multiple of 4), or 0 when the descriptor is malformed or does not fit.
uint32_t ConvertDescriptor(const uint8_t* d, uint32_t size, uint8_t* out, uint32_t room);

// Room for the list made of one scan result (40 descriptors at most).
constexpr uint32_t kScanListBytes = 4 + 40 * (kBssFixedBytes + 12 + 51 + 50 + 256 + 4);
// The descriptors of a scan result (byte 1 the count, descriptors from byte 2, each at its own
// length) converted into a list at `fresh`: hidden SSIDs, implausible RSSIs, channel 0 and
// malformed descriptors are skipped, except that the current BSS (`current`, null when not
// associated) hiding its SSID gets `ssid`. The number converted; the list's bytes in *freshBytes.
uint32_t ConvertScanResult(const uint8_t* result, uint32_t length, const uint8_t* current, const uint8_t* ssid,
                           uint32_t ssidLength, uint8_t* fresh, uint32_t room, uint32_t* freshBytes);

// The association information record (NDIS_802_11_ASSOCIATION_INFORMATION, then the request
// and response IEs) from the module's MIB 117 value; its length, or 0 when the value does not
// report a valid association. `out` holds kAssocInfoBytes.
constexpr uint32_t kAssocRequestPart = 259;   // request body room in the module's answer (261..519)
constexpr uint32_t kAssocResponsePart = 256;  // response body room (3..258)
constexpr uint32_t kAssocInfoBytes = sizeof(NDIS_802_11_ASSOCIATION_INFORMATION) + kAssocRequestPart + kAssocResponsePart;
uint32_t BuildAssociationInformation(const uint8_t* value, uint32_t length, const uint8_t bssid[6], uint8_t* out);

// The record after `record` in a list; records are walked only while they lie in `bytes`.
const NDIS_WLAN_BSSID_EX* BssNext(const NDIS_WLAN_BSSID_EX* record);
// The first element with `id` in a record's variable IEs (after the 12 fixed bytes), or null.
const uint8_t* BssFindElement(const NDIS_WLAN_BSSID_EX* record, uint8_t id);
// The first element 221 with OUI 00-50-F2 and `type` (1 WPA, 2 WMM), or null.
const uint8_t* BssFindVendorElement(const NDIS_WLAN_BSSID_EX* record, uint8_t type);
bool BssHasOfdm(const NDIS_WLAN_BSSID_EX* record);
bool BssSsidIs(const NDIS_WLAN_BSSID_EX* record, const uint8_t* ssid, uint32_t length);

// The list: `list` points to the count, `bytes` the list's byte length (4 + records).
void BssListMerge(uint8_t* list, uint32_t* bytes, const uint8_t* fresh, uint32_t freshBytes);
void BssListRemoveSsid(uint8_t* list, uint32_t* bytes, const uint8_t* ssid, uint32_t length);
const NDIS_WLAN_BSSID_EX* BssListFind(const uint8_t* list, uint32_t bytes, const uint8_t bssid[6]);

// PMKID candidates: other BSSes of `ssid` among the first 40 records whose RSN element offers
// 802.1X; their number (at most `room`).
uint32_t CollectPmkidCandidates(const uint8_t* list, uint32_t bytes, const uint8_t* ssid, uint32_t ssidLength,
                                const uint8_t current[6], PMKID_CANDIDATE* out, uint32_t room);

struct JoinCandidate {
  uint8_t channel;
  uint8_t bssid[6];
  int32_t rssi;
  uint32_t is11g;
  uint32_t restricted;
};

// Candidates of `ssid` whose privacy matches; weak ones sorted weakest first.
void CollectJoinCandidates(const uint8_t* list, uint32_t bytes, const uint8_t* ssid, uint32_t ssidLength,
                           uint8_t privacy, bool acceptUnmarked, JoinCandidate* strong, uint32_t* strongCount,
                           JoinCandidate* weak, uint32_t* weakCount);
JoinCandidate CandidateFrom(const NDIS_WLAN_BSSID_EX* record);

// The security element for the join from the AP's element `e`: one pairwise suite (`pairwise`,
// the suite type 2 TKIP or 4 AES; 0 keeps the list), one AKM (`akm` 1 802.1X or 2 PSK; 0 keeps
// the list), and with `pmkid` a PMKID list of one when it fits. Its length, or 0 when it does not
// fit `kMaxSecurityElement` bytes or is malformed.
uint32_t BuildSecurityElement(const uint8_t* e, bool rsn, uint8_t pairwise, uint8_t akm, const uint8_t* pmkid,
                              uint8_t out[kMaxSecurityElement]);

struct JoinRequest {
  uint32_t rateCode;
  uint8_t channel;
  bool adHoc;
  const uint8_t* ssid;
  uint32_t ssidLength;
  uint8_t bssid[6];
  uint8_t authAlgorithm;
  uint8_t privacy;
  bool testMode;
  bool wep;
  bool is11g;
  bool restricted;
  uint8_t mac[6];
  const uint8_t* element;
  uint32_t elementLength;
  uint8_t wmm;
  uint16_t beaconInterval;
};
void BuildJoinRequest(const JoinRequest& r, uint8_t out[kJoinRequestBytes]);

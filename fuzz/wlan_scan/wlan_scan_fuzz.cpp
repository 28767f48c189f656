// Fuzz target of the WLAN driver's parsers of what the module reports: the input's first byte
// chooses a scan result (descriptors turned into the BSS list, merged, searched for join and
// PMKID candidates and security elements) or a MIB 117 value (the association information).
// Each works on a copy exactly as large as the input, so a read past its end is caught.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "wlan_bss.h"

namespace {

void scan_result(const uint8_t* result, uint32_t length) {
  std::unique_ptr<uint8_t[]> fresh(new uint8_t[kScanListBytes]);
  uint32_t freshBytes = 0;
  static const uint8_t kCurrent[6] = {0x02, 0x50, 0x00, 0x00, 0x00, 0xA0};
  static const uint8_t kSsid[] = "lab-wpa2";
  uint32_t converted = ConvertScanResult(result, length, kCurrent, kSsid, 8, fresh.get(), kScanListBytes, &freshBytes);
  if (freshBytes > kScanListBytes || converted > 40) abort();
  std::unique_ptr<uint8_t[]> list(new uint8_t[kBssListRoom]);
  uint32_t listBytes = 0;
  BssListMerge(list.get(), &listBytes, fresh.get(), freshBytes);
  BssListMerge(list.get(), &listBytes, fresh.get(), freshBytes);
  if (listBytes > kBssListLimit) abort();
  JoinCandidate strong[kMaxCandidates], weak[kMaxCandidates];
  uint32_t strongCount = 0, weakCount = 0;
  CollectJoinCandidates(list.get(), listBytes, kSsid, 8, 5, true, strong, &strongCount, weak, &weakCount);
  if (strongCount > kMaxCandidates || weakCount > kMaxCandidates) abort();
  PMKID_CANDIDATE candidates[16];
  if (CollectPmkidCandidates(list.get(), listBytes, kSsid, 8, kCurrent, candidates, 16) > 16) abort();
  // Every record's elements as a join would use them.
  uint32_t count = 0, at = 4;
  memcpy(&count, list.get(), 4);
  static const uint8_t kPmkid[16] = {};
  for (uint32_t i = 0; i < count && at < listBytes; ++i) {
    auto* r = reinterpret_cast<const NDIS_WLAN_BSSID_EX*>(list.get() + at);
    uint8_t element[kMaxSecurityElement];
    if (const uint8_t* e = BssFindElement(r, 48)) {
      if (BuildSecurityElement(e, true, 4, 2, kPmkid, element) > kMaxSecurityElement) abort();
    }
    if (const uint8_t* e = BssFindVendorElement(r, 1)) {
      if (BuildSecurityElement(e, false, 2, 2, nullptr, element) > kMaxSecurityElement) abort();
    }
    CandidateFrom(r);
    at += r->Length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 16384) return 0;
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size - 1 ? size - 1 : 1]);
  memcpy(copy.get(), data + 1, size - 1);
  uint32_t length = static_cast<uint32_t>(size - 1);
  if (data[0] & 1) {
    std::unique_ptr<uint8_t[]> record(new uint8_t[kAssocInfoBytes]);
    static const uint8_t kBssid[6] = {0x02, 0x50, 0x00, 0x00, 0x00, 0xA0};
    if (BuildAssociationInformation(copy.get(), length, kBssid, record.get()) > kAssocInfoBytes) abort();
  } else {
    scan_result(copy.get(), length);
  }
  return 0;
}

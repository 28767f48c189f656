// The supplicant's port into an adapter of this process: OID queries and sets and EAPOL frames
// through a transport bound to it, as an NDIS user reaches it (cehost-wlan join, the air tests,
// the join benchmark).
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

#include "cehost/ndis.h"
#include "cehost/wpa_supplicant.h"

namespace cehost::wlansim {

class DriverPort : public Supplicant::Port {
 public:
  DriverPort(cehost::ndis::TestProtocol& protocol, const uint8_t ownMac[6]) : protocol_(protocol) {
    memcpy(own_, ownMac, 6);
  }
  uint32_t query(uint32_t oid, std::vector<uint8_t>* value) override {
    value->assign(4096, 0);
    ULONG written = 0, needed = 0;
    NDIS_STATUS rc = protocol_.query(oid, value->data(), static_cast<ULONG>(value->size()), &written, &needed);
    value->resize(rc == NDIS_STATUS_SUCCESS ? written : 0);
    return rc;
  }
  uint32_t set(uint32_t oid, const std::vector<uint8_t>& value) override {
    ULONG read = 0, needed = 0;
    return protocol_.set(oid, value.data(), static_cast<ULONG>(value.size()), &read, &needed);
  }
  bool send_eapol(const uint8_t dst[6], const std::vector<uint8_t>& packet) override {
    std::vector<uint8_t> frame(dst, dst + 6);
    frame.insert(frame.end(), own_, own_ + 6);
    frame.push_back(kEtherTypeEapol >> 8);
    frame.push_back(kEtherTypeEapol & 0xFF);
    frame.insert(frame.end(), packet.begin(), packet.end());
    return protocol_.send(frame.data(), frame.size()) == NDIS_STATUS_SUCCESS;
  }

  // Hands the EAPOL frames among `frames` to the supplicant and returns the others; *fed counts
  // the EAPOL frames handed over.
  std::vector<cehost::ndis::TestProtocol::Frame> feed(Supplicant& supplicant,
                                                      std::vector<cehost::ndis::TestProtocol::Frame> frames,
                                                      uint32_t* fed = nullptr) {
    std::vector<cehost::ndis::TestProtocol::Frame> others;
    for (auto& f : frames) {
      if (is_eapol(f.bytes)) {
        supplicant.receive(*this, f.bytes.data() + 6, f.bytes.data() + 14, f.bytes.size() - 14);
        if (fed) ++*fed;
      } else {
        others.push_back(std::move(f));
      }
    }
    return others;
  }
  static bool is_eapol(const std::vector<uint8_t>& f) {
    return f.size() > 14 && (f[12] << 8 | f[13]) == kEtherTypeEapol;
  }

 private:
  cehost::ndis::TestProtocol& protocol_;
  uint8_t own_[6];
};

}  // namespace cehost::wlansim

// The handset's side of the WPA/WPA2 pre-shared-key handshakes (the 4-way handshake and the
// WPA group key handshake), for tests and the connection client. It reaches the adapter only
// through a port: OID queries and sets (as NDIS users do) and EAPOL frames sent to the access
// point. The passphrase is turned into the PSK at once and never kept, traced or journaled.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ndis_ce.h"

namespace cehost::wlansim {

// The adapter OIDs the supplicant uses.
constexpr uint32_t kOid80211Bssid = OID_802_11_BSSID;
constexpr uint32_t kOid80211AddKey = OID_802_11_ADD_KEY;
constexpr uint32_t kOid80211AssociationInformation = OID_802_11_ASSOCIATION_INFORMATION;
constexpr uint16_t kEtherTypeEapol = 0x888E;

class Supplicant {
 public:
  struct Port {
    virtual ~Port() = default;
    // An OID query or set on the adapter; the NDIS status (0 success).
    virtual uint32_t query(uint32_t oid, std::vector<uint8_t>* value) = 0;
    virtual uint32_t set(uint32_t oid, const std::vector<uint8_t>& value) = 0;
    // Sends one 802.1X packet (version, type, length, body) to `dst` with EtherType 0x888E.
    virtual bool send_eapol(const uint8_t dst[6], const std::vector<uint8_t>& packet) = 0;
  };

  enum class State : uint8_t {
    Idle,          // not configured or not started
    WaitMessage1,  // started: the access point's message 1 is awaited
    WaitMessage3,  // message 2 sent
    WaitGroup,     // WPA: message 4 sent, the group key message is awaited
    Done,          // keys installed
    Failed,        // a frame did not verify (see error()); a new start() begins again
  };

  // The PSK of `passphrase` (8..63 characters) for `ssid` and the handset's address; false when
  // either is out of range.
  bool configure(const std::string& passphrase, const std::string& ssid, const uint8_t ownMac[6]);
  // Starts a handshake for the link that just came up: reads the access point's address
  // (OID_802_11_BSSID) and the element the association request carried
  // (OID_802_11_ASSOCIATION_INFORMATION), which message 2 repeats. false when a query fails or
  // the request carries no WPA or RSN element.
  bool start(Port& port);
  // One EAPOL packet (after the EtherType) from `src`: answers it and installs the keys with
  // OID_802_11_ADD_KEY. false when the packet was not for this state or did not verify.
  bool receive(Port& port, const uint8_t src[6], const uint8_t* packet, size_t size);

  // A Michael MIC failure report to the access point (EAPOL-Key with Request, Error and MIC;
  // the pairwise bit for a failure under the pairwise key), the frame the countermeasures
  // begin with. false before the pairwise key is in place.
  bool report_mic_failure(Port& port, bool pairwise);

  State state() const { return state_; }
  const std::string& error() const { return error_; }
  bool rsn() const { return rsn_; }
  int descriptor_version() const { return version_; }
  // Messages 1 and 3 (or the group message) seen again with an old replay counter.
  uint32_t replays() const { return replays_; }

 private:
  bool fail(const std::string& why);
  bool on_message1(Port& port, const uint8_t* packet, size_t size);
  bool on_message3(Port& port, const uint8_t* packet, size_t size);
  bool on_group(Port& port, const uint8_t* packet, size_t size);
  bool send_key_frame(Port& port, uint16_t info, const std::vector<uint8_t>& data, bool withNonce, uint64_t replay);
  bool install_pairwise(Port& port);
  bool install_group(Port& port, const std::vector<uint8_t>& gtk, int index, const uint8_t* rsc);

  State state_ = State::Idle;
  std::string error_;
  bool configured_ = false;
  std::array<uint8_t, 32> pmk_{};
  std::string ssid_;
  uint8_t own_[6] = {};
  uint8_t ap_[6] = {};
  std::vector<uint8_t> requestElement_;
  bool rsn_ = false;
  int version_ = 0;
  uint64_t replay_ = 0;
  uint64_t requests_ = 0;  // the replay counter of the supplicant's own requests
  bool replaySeen_ = false;
  uint32_t replays_ = 0;
  std::array<uint8_t, 32> anonce_{}, snonce_{};
  std::array<uint8_t, 16> kck_{}, kek_{};
  std::vector<uint8_t> tk_;
  uint16_t keyLength_ = 0;
};

}  // namespace cehost::wlansim

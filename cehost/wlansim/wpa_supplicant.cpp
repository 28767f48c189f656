#include "cehost/wpa_supplicant.h"

#include <cstddef>
#include <cstring>

#include "eapol_key.h"
#include "ndis80211_ce.h"
#include "wpa_crypto.h"

namespace cehost::wlansim {

namespace {

using wpa::Bytes;
using wpa::EapolKey;

constexpr uint32_t kKeyTransmit = 0x80000000u, kKeyPairwise = 0x40000000u, kKeyRscPresent = 0x20000000u;
constexpr size_t kKeyMaterialAt = offsetof(NDIS_802_11_KEY, KeyMaterial);
constexpr uint8_t kWpaType[4] = {0x00, 0x50, 0xF2, 0x01};
constexpr uint8_t kGtkKde[4] = {0x00, 0x0F, 0xAC, 0x01};




// The key data of a protected message in the clear: AES key unwrap (version 2) or RC4 with
// the frame's IV (version 1).
bool open_key_data(int version, const std::array<uint8_t, 16>& kek, const EapolKey& k, Bytes* out) {
  if (version == wpa::kDescriptorAesSha1) return wpa::AesUnwrap(kek, k.data, *out);
  *out = wpa::Rc4KeyData(k.iv, kek, k.data);
  return true;
}

}  // namespace

bool Supplicant::configure(const std::string& passphrase, const std::string& ssid, const uint8_t ownMac[6]) {
  wpa::Pmk pmk{};
  if (!ownMac || !wpa::PskFromPassphrase(passphrase, Bytes(ssid.begin(), ssid.end()), pmk)) return false;
  pmk_ = pmk;
  wpa::WipeBytes(pmk.data(), pmk.size());
  ssid_ = ssid;
  memcpy(own_, ownMac, 6);
  configured_ = true;
  state_ = State::Idle;
  return true;
}

bool Supplicant::fail(const std::string& why) {
  error_ = why;
  state_ = State::Failed;
  return false;
}

bool Supplicant::start(Port& port) {
  if (!configured_) return fail("not configured");
  std::vector<uint8_t> value;
  if (port.query(kOid80211Bssid, &value) != 0 || value.size() < 6) return fail("OID_802_11_BSSID query failed");
  memcpy(ap_, value.data(), 6);
  if (port.query(kOid80211AssociationInformation, &value) != 0 || value.size() < sizeof(NDIS_802_11_ASSOCIATION_INFORMATION))
    return fail("OID_802_11_ASSOCIATION_INFORMATION query failed");
  NDIS_802_11_ASSOCIATION_INFORMATION info;
  memcpy(&info, value.data(), sizeof info);
  if (info.OffsetRequestIEs > value.size() || info.RequestIELength > value.size() - info.OffsetRequestIEs)
    return fail("the association information's request part lies outside it");
  const uint8_t* ies = value.data() + info.OffsetRequestIEs;
  size_t at = 0, length = 0;
  if (wpa::FindElement(ies, info.RequestIELength, 48, nullptr, &at, &length)) rsn_ = true;
  else if (wpa::FindElement(ies, info.RequestIELength, 221, kWpaType, &at, &length)) rsn_ = false;
  else return fail("the association request carries no WPA or RSN element");
  requestElement_.assign(ies + at, ies + at + length);
  replaySeen_ = false;
  replays_ = 0;
  requests_ = 0;
  error_.clear();
  state_ = State::WaitMessage1;
  return true;
}

bool Supplicant::send_key_frame(Port& port, uint16_t info, const std::vector<uint8_t>& data, bool withNonce,
                                uint64_t replay) {
  EapolKey k;
  k.version = rsn_ ? 2 : 1;
  k.descriptor = rsn_ ? wpa::kDescriptorRsn : wpa::kDescriptorWpa;
  k.info = static_cast<uint16_t>(version_ | info);
  k.keyLength = rsn_ ? 0 : keyLength_;
  k.replay = replay;
  if (withNonce) k.nonce = snonce_;
  k.data = data;
  Bytes packet = wpa::BuildEapolKey(k);
  if (!wpa::SignEapolKey(packet, version_, kck_)) return fail("unknown key descriptor version");
  return port.send_eapol(ap_, packet) || fail("the EAPOL frame could not be sent");
}

bool Supplicant::install_pairwise(Port& port) {
  std::vector<uint8_t> key(kKeyMaterialAt + tk_.size(), 0);
  NDIS_802_11_KEY head{};
  head.Length = static_cast<ULONG>(key.size());
  head.KeyIndex = kKeyTransmit | kKeyPairwise;
  head.KeyLength = static_cast<ULONG>(tk_.size());
  memcpy(head.BSSID, ap_, 6);
  memcpy(key.data(), &head, kKeyMaterialAt);
  memcpy(key.data() + kKeyMaterialAt, tk_.data(), tk_.size());
  uint32_t status = port.set(kOid80211AddKey, key);
  wpa::WipeBytes(key.data(), key.size());
  return status == 0 || fail("OID_802_11_ADD_KEY refused the pairwise key");
}

bool Supplicant::install_group(Port& port, const std::vector<uint8_t>& gtk, int index, const uint8_t* rsc) {
  std::vector<uint8_t> key(kKeyMaterialAt + gtk.size(), 0);
  NDIS_802_11_KEY head{};
  head.Length = static_cast<ULONG>(key.size());
  head.KeyIndex = kKeyRscPresent | static_cast<uint32_t>(index & 3);
  head.KeyLength = static_cast<ULONG>(gtk.size());
  memset(head.BSSID, 0xFF, 6);
  memcpy(&head.KeyRSC, rsc, 8);
  memcpy(key.data(), &head, kKeyMaterialAt);
  memcpy(key.data() + kKeyMaterialAt, gtk.data(), gtk.size());
  uint32_t status = port.set(kOid80211AddKey, key);
  wpa::WipeBytes(key.data(), key.size());
  return status == 0 || fail("OID_802_11_ADD_KEY refused the group key");
}

bool Supplicant::receive(Port& port, const uint8_t src[6], const uint8_t* packet, size_t size) {
  if (state_ == State::Idle || state_ == State::Failed) return false;
  EapolKey k;
  if (!wpa::ParseEapolKey(packet, size, &k)) return false;
  if (memcmp(src, ap_, 6) != 0) return false;
  if (k.descriptor != (rsn_ ? wpa::kDescriptorRsn : wpa::kDescriptorWpa)) return false;
  if (replaySeen_ && k.replay <= replay_) {
    replays_++;
    return false;
  }
  uint16_t info = k.info;
  if (!(info & wpa::kInfoAck) || (info & wpa::kInfoRequest)) return false;
  int version = info & wpa::kInfoVersionMask;
  if (version != wpa::kDescriptorRc4Md5 && version != wpa::kDescriptorAesSha1) return false;
  if ((info & wpa::kInfoPairwise) && !(info & wpa::kInfoMic)) return on_message1(port, packet, size);
  if ((info & wpa::kInfoPairwise) && (info & wpa::kInfoInstall)) return on_message3(port, packet, size);
  if (!(info & wpa::kInfoPairwise) && (info & wpa::kInfoMic) && (info & wpa::kInfoSecure)) return on_group(port, packet, size);
  return false;
}

bool Supplicant::on_message1(Port& port, const uint8_t* packet, size_t size) {
  EapolKey k;
  wpa::ParseEapolKey(packet, size, &k);
  if (k.keyLength != 16 && k.keyLength != 32) return fail("message 1 names a key length of " + std::to_string(k.keyLength));
  version_ = k.info & wpa::kInfoVersionMask;
  keyLength_ = k.keyLength;
  anonce_ = k.nonce;
  wpa::RandomBytes(snonce_.data(), snonce_.size());
  wpa::Mac ap{}, own{};
  memcpy(ap.data(), ap_, 6);
  memcpy(own.data(), own_, 6);
  wpa::Ptk ptk = wpa::DerivePtk(pmk_, ap, own, anonce_, snonce_, k.keyLength);
  kck_ = ptk.kck;
  kek_ = ptk.kek;
  tk_ = ptk.tk;
  wpa::WipeBytes(ptk.tk.data(), ptk.tk.size());
  replay_ = k.replay;
  replaySeen_ = true;
  if (!send_key_frame(port, wpa::kInfoPairwise | wpa::kInfoMic, requestElement_, true, replay_)) return false;
  state_ = State::WaitMessage3;
  return true;
}

bool Supplicant::on_message3(Port& port, const uint8_t* packet, size_t size) {
  if (state_ != State::WaitMessage3) return false;
  EapolKey k;
  wpa::ParseEapolKey(packet, size, &k);
  if ((k.info & wpa::kInfoVersionMask) != version_ || !(k.info & wpa::kInfoMic)) return false;
  if (!wpa::VerifyEapolKey(packet, size, version_, kck_)) return false;  // not from this AP: dropped
  if (k.nonce != anonce_) return fail("message 3 carries another ANonce than message 1");
  Bytes data = k.data;
  if (rsn_) {
    if (!(k.info & wpa::kInfoEncrypted) || !open_key_data(version_, kek_, k, &data))
      return fail("message 3's key data cannot be opened");
  }
  // The AP repeats its own element; WPA2 adds the group key (GTK KDE).
  size_t at = 0, length = 0;
  bool element = rsn_ ? wpa::FindElement(data.data(), data.size(), 48, nullptr, &at, &length)
                      : wpa::FindElement(data.data(), data.size(), 221, kWpaType, &at, &length);
  if (!element) return fail("message 3 carries no WPA or RSN element");
  Bytes gtk;
  int gtkIndex = 0;
  if (rsn_) {
    // Elements up to the padding (0xDD followed by zeros only).
    size_t pos = 0;
    while (pos + 2 <= data.size()) {
      size_t whole = 2 + data[pos + 1];
      if (data[pos] == 0xDD && (data[pos + 1] == 0 || pos + whole > data.size())) break;
      if (pos + whole > data.size()) break;
      if (data[pos] == 0xDD && whole >= 8 && memcmp(&data[pos + 2], kGtkKde, 4) == 0) {
        gtkIndex = data[pos + 6] & 3;
        gtk.assign(data.begin() + static_cast<long>(pos) + 8, data.begin() + static_cast<long>(pos + whole));
      }
      pos += whole;
    }
    if (gtk.size() != 16 && gtk.size() != 32) return fail("message 3 carries no usable group key");
  }
  replay_ = k.replay;
  // Message 4 leaves before the pairwise key is installed, so the AP can read it.
  uint16_t info = wpa::kInfoPairwise | wpa::kInfoMic | (rsn_ ? wpa::kInfoSecure : 0);
  if (!send_key_frame(port, info, {}, false, replay_)) return false;
  if (!install_pairwise(port)) return false;
  if (rsn_) {
    bool ok = install_group(port, gtk, gtkIndex, k.rsc.data());
    wpa::WipeBytes(gtk.data(), gtk.size());
    if (!ok) return false;
    state_ = State::Done;
  } else {
    state_ = State::WaitGroup;
  }
  wpa::WipeBytes(data.data(), data.size());
  return true;
}

bool Supplicant::on_group(Port& port, const uint8_t* packet, size_t size) {
  if (state_ != State::WaitGroup && state_ != State::Done) return false;
  EapolKey k;
  wpa::ParseEapolKey(packet, size, &k);
  if ((k.info & wpa::kInfoVersionMask) != version_) return false;
  if (!wpa::VerifyEapolKey(packet, size, version_, kck_)) return false;
  Bytes gtk;
  if (!open_key_data(version_, kek_, k, &gtk)) return fail("the group key message's key data cannot be opened");
  if (k.keyLength != 16 && k.keyLength != 32) return fail("the group key message names no usable key length");
  if (gtk.size() < k.keyLength) return fail("the group key message carries a short key");
  gtk.resize(k.keyLength);
  int index = (k.info & wpa::kInfoIndexMask) >> wpa::kInfoIndexShift;
  replay_ = k.replay;
  if (!send_key_frame(port, wpa::kInfoMic | wpa::kInfoSecure | static_cast<uint16_t>(index << wpa::kInfoIndexShift), {},
                      false, replay_))
    return false;
  bool ok = install_group(port, gtk, index, k.rsc.data());
  wpa::WipeBytes(gtk.data(), gtk.size());
  if (!ok) return false;
  state_ = State::Done;
  return true;
}

bool Supplicant::report_mic_failure(Port& port, bool pairwise) {
  if (state_ != State::Done && state_ != State::WaitGroup) return false;
  uint16_t info = wpa::kInfoMic | wpa::kInfoSecure | wpa::kInfoError | wpa::kInfoRequest;
  if (pairwise) info |= wpa::kInfoPairwise;
  return send_key_frame(port, info, {}, false, ++requests_);
}

}  // namespace cehost::wlansim

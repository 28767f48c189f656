/*
 * Runs the access point's side of the WPA key handshakes as a state machine over one Authenticator
 * record. auth_start must come first: it resets the record and sends message 1. After that
 * auth_receive moves the state forward when a valid answer arrives, and auth_tick repeats the
 * pending message or fails the handshake. Nothing is transmitted here: packets and a
 * deauthentication reason are left in AuthOutput for the caller to deliver.
 */
#include "air_auth.h"

#include <cstring>

#include "eapol_key.h"
#include "wpa_crypto.h"

namespace cehost::wlansim {

namespace {

using wpa::Bytes;
using wpa::EapolKey;

constexpr uint16_t kReasonHandshakeTimeout = 15, kReasonGroupTimeout = 16, kReasonElementDiffers = 17;
constexpr uint8_t kRsnOui[3] = {0x00, 0x0F, 0xAC};


template <size_t N>
std::array<uint8_t, N> arr(const uint8_t* p) {
  std::array<uint8_t, N> a{};
  memcpy(a.data(), p, N);
  return a;
}

// A TKIP key is 32 bytes because it carries two 8-byte MIC keys after the 16-byte cipher key.
uint16_t key_length(uint8_t cipher) { return cipher == kAirTkip ? 32 : 16; }


Bytes sign(EapolKey& k, const Authenticator& a) {
  Bytes packet = wpa::BuildEapolKey(k);
  wpa::SignEapolKey(packet, a.version, arr<16>(a.kck));
  return packet;
}

// Copies the current replay counter, so the senders raise it before calling this.
EapolKey header(const Authenticator& a, uint16_t info) {
  EapolKey k;
  k.version = a.rsn ? 2 : 1;
  k.descriptor = a.rsn ? wpa::kDescriptorRsn : wpa::kDescriptorWpa;
  k.info = static_cast<uint16_t>(a.version | info);
  k.keyLength = key_length(a.pairwise);
  k.replay = a.replay;
  return k;
}

// The first sending of a message restarts the count of tries, so each handshake step has its own
// allowance.
void arm(Authenticator* a, AirStatus::Handshake state, uint64_t now, bool first) {
  a->state = state;
  a->tries = first ? 1 : static_cast<uint8_t>(a->tries + 1);
  a->due = now + kAirEapolTimeoutMs;
}

// A retry keeps the nonce but takes a new replay counter, so a late answer to the earlier copy no
// longer matches. There is no MIC yet, because no key is shared before the station's nonce
// arrives.
void send_message1(Authenticator* a, uint64_t now, bool first, AuthOutput* out) {
  a->replay++;
  EapolKey k = header(*a, wpa::kInfoPairwise | wpa::kInfoAck);
  memcpy(k.nonce.data(), a->anonce, 32);
  out->packets.push_back(wpa::BuildEapolKey(k));
  a->toStation++;
  arm(a, AirStatus::Handshake::Message1Sent, now, first);
}

// Key data of message 3: the AP's own element; WPA2 adds the GTK KDE and encrypts.
Bytes message3_data(const Authenticator& a, const AirBssRecord& bss) {
  Bytes data;
  if (!a.rsn) return Bytes(bss.wpa, bss.wpa + bss.wpaLength);
  data.assign(bss.rsn, bss.rsn + bss.rsnLength);
  data.push_back(0xDD);
  // The length covers the OUI, type, key id and reserved byte as well as the key: a 16-byte GTK
  // gives 22.
  data.push_back(static_cast<uint8_t>(6 + a.gtkLength));
  data.insert(data.end(), kRsnOui, kRsnOui + 3);
  data.push_back(1);     // GTK KDE
  data.push_back(0x01);  // key id 1
  data.push_back(0);
  data.insert(data.end(), a.gtk, a.gtk + a.gtkLength);
  return data;
}

// Key data under the KEK: AES key wrap (padded with 0xDD 0x00.. to 8-byte blocks, at least
// 16) for version 2, RC4 for version 1.
Bytes protect(const Authenticator& a, Bytes data) {
  // Key wrap works on whole 8-byte blocks. For example, 46 bytes of key data get 0xDD and one zero
  // to reach 48, while a bare 16-byte GTK needs no padding.
  if (a.version == wpa::kDescriptorAesSha1) {
    if (data.size() < 16 || data.size() % 8) {
      data.push_back(0xDD);
      while (data.size() < 16 || data.size() % 8) data.push_back(0);
    }
    Bytes wrapped;
    wpa::AesWrap(arr<16>(a.kek), data, wrapped);
    return wrapped;
  }
  return wpa::Rc4KeyData(arr<16>(a.iv), arr<16>(a.kek), data);
}

void send_message3(Authenticator* a, const AirBssRecord& bss, uint64_t now, bool first, AuthOutput* out) {
  a->replay++;
  uint16_t info = wpa::kInfoPairwise | wpa::kInfoAck | wpa::kInfoMic | wpa::kInfoInstall;
  if (a->rsn) info |= wpa::kInfoSecure | wpa::kInfoEncrypted;
  EapolKey k = header(*a, info);
  memcpy(k.nonce.data(), a->anonce, 32);
  Bytes data = message3_data(*a, bss);
  if (a->rsn) {
    // The IV must be drawn before protect(), which reads it from the record for RC4; the packet
    // carries the same IV so that the station can decrypt. The MIC comes last, in sign(), because
    // it covers the key data as sent.
    wpa::RandomBytes(a->iv, sizeof a->iv);
    if (a->version == wpa::kDescriptorRc4Md5) memcpy(k.iv.data(), a->iv, 16);
    data = protect(*a, data);
  }
  k.data = data;
  out->packets.push_back(sign(k, *a));
  a->toStation++;
  arm(a, AirStatus::Handshake::Message3Sent, now, first);
}

// Used for WPA alone, since WPA2 has already delivered the GTK in message 3. The key length here
// is the group key's, replacing the pairwise one set by header().
void send_group(Authenticator* a, uint64_t now, bool first, AuthOutput* out) {
  a->replay++;
  EapolKey k = header(*a, wpa::kInfoAck | wpa::kInfoMic | wpa::kInfoSecure | (1 << wpa::kInfoIndexShift));
  k.keyLength = a->gtkLength;
  wpa::RandomBytes(a->iv, sizeof a->iv);
  memcpy(k.iv.data(), a->iv, 16);
  k.data = protect(*a, Bytes(a->gtk, a->gtk + a->gtkLength));
  out->packets.push_back(sign(k, *a));
  a->toStation++;
  arm(a, AirStatus::Handshake::GroupSent, now, first);
}

// The pairwise and group ciphers the association request's element chose.
bool chosen_ciphers(const uint8_t* e, uint32_t n, bool rsn, uint8_t* pairwise, uint8_t* group) {
  // The group suite starts at this offset, followed by a two-byte count and the pairwise suites,
  // of which the first is taken. With its 4 suite bytes that needs 14 bytes for RSN and 18 for
  // WPA; a shorter element or another cipher type returns false.
  uint32_t at = rsn ? 4 : 8;  // id, length, [OUI type], version
  if (n < at + 4 + 2 + 4) return false;
  auto cipher = [](uint8_t type) -> uint8_t { return type == 2 ? kAirTkip : type == 4 ? kAirCcmp : 0; };
  *group = cipher(e[at + 3]);
  *pairwise = cipher(e[at + 4 + 2 + 3]);
  return *group && *pairwise;
}

}  // namespace

void auth_start(Authenticator* a, const AirBssRecord& bss, const uint8_t sta[6], const uint8_t* element,
                uint32_t elementLength, uint64_t now, AuthOutput* out) {
  wpa::WipeBytes(a, sizeof *a);
  a->rsn = bss.security == AirSecurity::Wpa2Psk;
  memcpy(a->ap, bss.bssid, 6);
  memcpy(a->sta, sta, 6);
  if (elementLength > kJoinElementMax) elementLength = kJoinElementMax;
  memcpy(a->element, element, elementLength);
  a->elementLength = static_cast<uint8_t>(elementLength);
  // If the element cannot be read, both ciphers come from the network's record, with CCMP
  // preferred when offered.
  if (!chosen_ciphers(element, elementLength, a->rsn, &a->pairwise, &a->group)) {
    a->pairwise = bss.pairwise & kAirCcmp ? kAirCcmp : kAirTkip;
    a->group = bss.group;
  }
  // The pairwise cipher decides how EAPOL packets are signed and encrypted, even when the group
  // cipher is TKIP.
  a->version = a->pairwise == kAirCcmp ? wpa::kDescriptorAesSha1 : wpa::kDescriptorRc4Md5;
  a->gtkLength = static_cast<uint8_t>(key_length(a->group));
  wpa::RandomBytes(a->gtk, a->gtkLength);
  wpa::RandomBytes(a->anonce, 32);
  send_message1(a, now, true, out);
}

void auth_receive(Authenticator* a, const AirBssRecord& bss, const uint8_t* packet, uint32_t size, uint64_t now,
                  AuthOutput* out) {
  EapolKey k;
  if (!wpa::ParseEapolKey(packet, size, &k)) return;
  a->fromStation++;
  if ((k.info & wpa::kInfoRequest) && (k.info & wpa::kInfoError)) {
    // A MIC failure report: counted when it verifies and its counter is new.
    if (a->keyInUse && k.replay > a->requestReplay && wpa::VerifyEapolKey(packet, size, a->version, arr<16>(a->kck))) {
      a->requestReplay = k.replay;
      a->micReports++;
    }
    return;
  }
  // An answer must echo the newest counter: if a message went out with 5 and again with 6, an
  // answer carrying 5 is dropped. Ack marks the access point's own messages, so it must be clear.
  if (k.replay != a->replay || (k.info & wpa::kInfoAck) || !(k.info & wpa::kInfoMic)) return;
  switch (a->state) {
    case AirStatus::Handshake::Message1Sent: {
      if (!(k.info & wpa::kInfoPairwise) || !bss.hasPsk) return;
      wpa::Pmk pmk = arr<32>(bss.psk);
      wpa::Mac ap = arr<6>(a->ap), sta = arr<6>(a->sta);
      wpa::Ptk ptk = wpa::DerivePtk(pmk, ap, sta, arr<32>(a->anonce), k.nonce, key_length(a->pairwise));
      wpa::WipeBytes(pmk.data(), pmk.size());
      std::array<uint8_t, 16> kck = ptk.kck;
      // The MIC shows whether both sides derived the same keys. State and deadline stay untouched
      // on failure, which leaves the retry to auth_tick.
      if (!wpa::VerifyEapolKey(packet, size, a->version, kck)) {
        a->badMic++;  // a wrong PSK: ignored, message 1 goes again
        wpa::WipeBytes(&ptk.kck, 16);
        wpa::WipeBytes(&ptk.kek, 16);
        wpa::WipeBytes(ptk.tk.data(), ptk.tk.size());
        return;
      }
      // The keys enter the record only after the MIC has verified, because the later messages are
      // signed and checked with them.
      memcpy(a->kck, ptk.kck.data(), 16);
      memcpy(a->kek, ptk.kek.data(), 16);
      a->tkLength = static_cast<uint8_t>(ptk.tk.size());
      memcpy(a->tk, ptk.tk.data(), ptk.tk.size());
      wpa::WipeBytes(ptk.tk.data(), ptk.tk.size());
      size_t at = 0, length = 0;
      static const uint8_t kWpaType[4] = {0x00, 0x50, 0xF2, 0x01};
      bool found = a->rsn ? wpa::FindElement(k.data.data(), k.data.size(), 48, nullptr, &at, &length)
                          : wpa::FindElement(k.data.data(), k.data.size(), 221, kWpaType, &at, &length);
      // The element under the MIC must equal the one from the unprotected association request,
      // byte for byte; a difference means the cipher choice may have been altered on the way. This
      // ends the handshake without a retry.
      if (!found || length != a->elementLength || memcmp(k.data.data() + at, a->element, length) != 0) {
        a->elementMismatch++;
        a->state = AirStatus::Handshake::Failed;
        out->deauthReason = kReasonElementDiffers;
        return;
      }
      send_message3(a, bss, now, true, out);
      return;
    }
    case AirStatus::Handshake::Message3Sent:
      if (!(k.info & wpa::kInfoPairwise)) return;
      if (!wpa::VerifyEapolKey(packet, size, a->version, arr<16>(a->kck))) {
        a->badMic++;
        return;
      }
      // Message 4 confirms the pairwise key, so data may pass now; for WPA the port opens before
      // the group key is acknowledged.
      a->keyInUse = true;
      a->portAuthorized = true;
      if (a->rsn) {
        a->state = AirStatus::Handshake::Done;
        return;
      }
      send_group(a, now, true, out);
      return;
    case AirStatus::Handshake::GroupSent:
      if (k.info & wpa::kInfoPairwise) return;
      if (!wpa::VerifyEapolKey(packet, size, a->version, arr<16>(a->kck))) {
        a->badMic++;
        return;
      }
      a->state = AirStatus::Handshake::Done;
      return;
    default: return;
  }
}

void auth_tick(Authenticator* a, const AirBssRecord& bss, uint64_t now, AuthOutput* out) {
  if (!auth_waiting(*a) || now < a->due) return;
  // The first sending counts as a try. With a limit of 3, a message goes out three times and the
  // handshake fails when the third wait ends.
  if (a->tries >= kAirEapolTries) {
    out->deauthReason = a->state == AirStatus::Handshake::GroupSent ? kReasonGroupTimeout : kReasonHandshakeTimeout;
    a->state = AirStatus::Handshake::Failed;
    // Matters for a group key timeout, where message 4 had already opened the port.
    a->portAuthorized = false;
    return;
  }
  switch (a->state) {
    case AirStatus::Handshake::Message1Sent: send_message1(a, now, false, out); return;
    case AirStatus::Handshake::Message3Sent: send_message3(a, bss, now, false, out); return;
    case AirStatus::Handshake::GroupSent: send_group(a, now, false, out); return;
    default: return;
  }
}

bool auth_waiting(const Authenticator& a) {
  return a.state == AirStatus::Handshake::Message1Sent || a.state == AirStatus::Handshake::Message3Sent ||
         a.state == AirStatus::Handshake::GroupSent;
}

}  // namespace cehost::wlansim

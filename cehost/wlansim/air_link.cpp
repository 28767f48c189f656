#include "air_link.h"

#include <cstdlib>
#include <cstring>

#include "air.h"
#include "firmware.h"
#include "wpa_crypto.h"
#include "module.h"

namespace cehost::wlansim {

namespace {

constexpr uint32_t kScanPayload = 76, kJoinPayload = 1400, kJoinUsed = 148;
constexpr uint32_t kScanChannelsAt = 44, kScanChannelsMax = 14;
constexpr uint32_t kJoinChannel = 6, kJoinSsidLength = 20, kJoinSsid = 21, kJoinBssid = 53, kJoinAuth = 59,
                   kJoinPrivacy = 62, kJoinElementLength = 95, kJoinElement = 96, kJoinWmm = 146;
constexpr uint32_t kJoinElementSlot = 50;
constexpr uint8_t kPrivacyNone = 0, kPrivacyWep40 = 1, kPrivacyWep104 = 2, kPrivacyTkip = 4, kPrivacyAes = 5;
constexpr uint8_t kAuthShared = 1;
constexpr uint8_t kEventStarted = 1, kEventLost = 7, kEventConnected = 8, kEventAuthRefused = 12,
                  kEventAssocRefused = 147, kEventMicPairwise = 10, kEventMicGroup = 11;
constexpr uint8_t kIndicationDeauth = 1, kIndicationDisassoc = 4, kIndicationLinkReport = 9;
constexpr uint32_t kLinkReportSize = 16, kReportGapMs = 1000;
constexpr uint32_t kAssociationInfo = 520, kRequestAt = 261, kRequestLengthAt = 259;
constexpr uint16_t kEtherEapol = 0x888E;
constexpr uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr uint8_t kWpaOui[3] = {0x00, 0x50, 0xF2};
constexpr uint8_t kRsnOui[3] = {0x00, 0x0F, 0xAC};

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void put_le16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

AirLink& link_of(ModuleState* m) { return m->fw.link; }
const AirBssRecord& current_bss(const ModuleState& m) { return m.air.bss[m.fw.link.current]; }

void log_air(Journal* j, const Env& env, uint32_t what, uint32_t a = 0) { journal_add(j, env, Event::Air, 0, 0, what, a); }

// A confirm of kind `kind` with result byte 13 and any data after it.
void confirm(ModuleState* m, Journal* j, const Env& env, uint8_t kind, uint8_t result, Effects* fx) {
  uint8_t c[kMsgHeader + 1] = {};
  c[0] = kMsgMlmeConfirm;
  c[kMsgKind] = kind;
  c[kMsgHeader] = result;
  firmware_confirm(m, j, env, c, sizeof c, fx);
}


void clear_keys(AirLink& l) {
  wpa::WipeBytes(l.pairwise, sizeof l.pairwise);
  wpa::WipeBytes(l.groupKey, sizeof l.groupKey);
  l.pairwiseLength = 0;
  memset(l.groupLength, 0, sizeof l.groupLength);
}

// The packets the authenticator produced go to the station; a deauthentication it decided on
// follows them.
void carry_out(ModuleState* m, Journal* j, const Env& env, const AuthOutput& out, Effects* fx);

void send_link_report(ModuleState* m, Journal* j, const Env& env, Effects* fx) {
  AirLink& l = link_of(m);
  int32_t rssi = air_rssi_at(current_bss(*m), env.now);
  uint8_t r[kLinkReportSize] = {};
  r[0] = kMsgIndication;
  r[1] = kIndicationLinkReport;
  memcpy(r + 2, &rssi, 4);
  firmware_offer(m, j, env, r, sizeof r, fx);
  l.lastReported = rssi;
  l.lastReportAt = env.now;
  l.reportDue = false;
  l.linkReports++;
}

void ap_deauth(ModuleState* m, Journal* j, const Env& env, uint16_t reason, bool disassociate, Effects* fx) {
  AirLink& l = link_of(m);
  uint8_t d[10] = {};
  d[0] = kMsgIndication;
  d[1] = disassociate ? kIndicationDisassoc : kIndicationDeauth;
  memcpy(d + 2, current_bss(*m).bssid, 6);
  put_le16(d + 8, reason);
  l.deauthsByAp++;
  l.lastDeauthReason = reason;
  log_air(j, env, 0xDEA0, reason);
  air_unlink(m);
  m->fw.associated = false;
  firmware_offer(m, j, env, d, sizeof d, fx);
}

void carry_out(ModuleState* m, Journal* j, const Env& env, const AuthOutput& out, Effects* fx) {
  AirLink& l = link_of(m);
  for (const auto& packet : out.packets) {
    uint8_t frame[kEthernetHeader + 512];
    if (packet.size() > 512) continue;
    memcpy(frame, l.auth.sta, 6);
    memcpy(frame + 6, l.auth.ap, 6);
    frame[12] = kEtherEapol >> 8;
    frame[13] = kEtherEapol & 0xFF;
    memcpy(frame + kEthernetHeader, packet.data(), packet.size());
    log_air(j, env, kEtherEapol, static_cast<uint32_t>(packet.size()));
    firmware_receive(m, j, env, frame, static_cast<uint32_t>(kEthernetHeader + packet.size()), fx);
  }
  if (out.deauthReason && l.linked) ap_deauth(m, j, env, out.deauthReason, false, fx);
}

bool offers(uint8_t bitsOffered, uint8_t cipherType) {
  return (cipherType == 2 && (bitsOffered & kAirTkip)) || (cipherType == 4 && (bitsOffered & kAirCcmp));
}

// The join's WPA or RSN element against what the access point offers: one group cipher (the
// AP's), one pairwise cipher it offers and the privacy byte names, one AKM it offers; an RSN
// element may add capabilities and a PMKID list. The element's length byte must match the
// length the join declares.
bool element_acceptable(const AirBssRecord& b, const uint8_t* e, uint32_t n, uint8_t privacy) {
  if (n < 2 || n > kJoinElementSlot || static_cast<uint32_t>(e[1]) + 2 != n) return false;
  bool rsn = b.security == AirSecurity::Wpa2Psk;
  const uint8_t* oui = rsn ? kRsnOui : kWpaOui;
  uint32_t at;
  if (rsn) {
    if (e[0] != 48) return false;
    at = 2;
  } else {
    if (e[0] != 221 || n < 6 || memcmp(e + 2, kWpaOui, 3) != 0 || e[5] != 1) return false;
    at = 6;
  }
  if (n < at + 2 + 4 + 2 + 4 + 2 + 4 || le16(e + at) != 1) return false;
  const uint8_t* group = e + at + 2;
  const uint8_t* pairwise = e + at + 8;
  const uint8_t* akm = e + at + 14;
  if (memcmp(group, oui, 3) != 0 || group[3] != (b.group == kAirTkip ? 2 : 4)) return false;
  if (le16(e + at + 6) != 1 || memcmp(pairwise, oui, 3) != 0 || !offers(b.pairwise, pairwise[3])) return false;
  if ((privacy == kPrivacyTkip) != (pairwise[3] == 2)) return false;
  if (le16(e + at + 12) != 1 || memcmp(akm, oui, 3) != 0) return false;
  if (!((akm[3] == 2 && (b.akm & kAirAkmPsk)) || (akm[3] == 1 && (b.akm & kAirAkm8021x)))) return false;
  uint32_t end = at + 18;
  if (n == end) return true;
  if (n < end + 2) return false;  // capabilities
  end += 2;
  if (n == end) return true;
  if (!rsn || n < end + 2) return false;
  uint32_t pmkids = le16(e + end);
  return n == end + 2 + 16 * pmkids;
}

// The module's WEP key for an access point's key length: the transmit index (MIB 12 or 13)
// picks MIB 53+i or 58+i; a key message of that length counts too.
bool wep_key_matches(ModuleState* m, const AirBssRecord& b) {
  AirLink& l = link_of(m);
  if (l.pairwiseLength == b.wepLength && memcmp(l.pairwise, b.wep, b.wepLength) == 0) return true;
  for (int i = 0; i < 4; i++)
    if (l.groupLength[i] == b.wepLength && memcmp(l.groupKey[i], b.wep, b.wepLength) == 0) return true;
  bool longKey = b.wepLength == 13;
  const uint8_t* value = nullptr;
  uint16_t length = 0;
  uint32_t index = 0;
  if (firmware_mib(*m, longKey ? 13 : 12, &value, &length) && length) index = value[0] & 3;
  if (!firmware_mib(*m, static_cast<uint16_t>((longKey ? 58 : 53) + index), &value, &length)) return false;
  return length >= b.wepLength && memcmp(value, b.wep, b.wepLength) == 0;
}

void refuse(ModuleState* m, Journal* j, const Env& env, uint8_t event, Effects* fx) {
  m->air.joinsRefused++;
  log_air(j, env, 0x10A0, event);
  confirm(m, j, env, 5, 1, fx);
  firmware_post_event(m, j, env, event, fx);
}

}  // namespace

bool air_loaded(const ModuleState& m) { return m.air.loaded; }

void air_scan(ModuleState* m, Journal* j, const Env& env, const uint8_t* p, uint32_t size, Effects* fx) {
  AirLink& l = link_of(m);
  memcpy(l.lastScan, p, kScanPayload);
  l.scanSeen = true;
  m->air.scans++;
  uint32_t ssidLength = p[8] <= 32 ? p[8] : 32;
  const uint8_t* ssid = p + 9;
  l.lastScanDirected = ssidLength > 0;
  l.scanChannelCount = 0;
  for (uint32_t i = 0; i < kScanChannelsMax && kScanChannelsAt + 2 * i + 1 < size; i++) {
    uint16_t channel = le16(p + kScanChannelsAt + 2 * i);
    if (channel == 0) break;
    l.scanChannels[l.scanChannelCount++] = static_cast<uint8_t>(channel);
  }
  uint8_t message[kMsgHeader + 2 + kAirScanBatch * kAirDescriptorSize];
  uint32_t inBatch = 0;
  auto flush = [&](uint8_t kind) {
    memset(message, 0, kMsgHeader + 2);
    message[0] = kMsgMlmeConfirm;
    message[kMsgKind] = kind;
    message[kMsgHeader + 1] = static_cast<uint8_t>(inBatch);
    firmware_confirm(m, j, env, message, kMsgHeader + 2 + inBatch * kAirDescriptorSize, fx);
    m->air.descriptorsSent += inBatch;
    inBatch = 0;
  };
  for (uint32_t c = 0; c < l.scanChannelCount; c++) {
    for (uint32_t i = 0; i < m->air.count; i++) {
      const AirBssRecord& b = m->air.bss[i];
      if (b.channel != l.scanChannels[c]) continue;
      bool named = ssidLength == b.ssidLength && memcmp(ssid, b.ssid, ssidLength) == 0;
      air_descriptor(b, env.now, named, message + kMsgHeader + 2 + inBatch * kAirDescriptorSize);
      if (++inBatch == kAirScanBatch) flush(18);
    }
  }
  if (inBatch) flush(18);
  flush(1);
}

void air_join(ModuleState* m, Journal* j, const Env& env, const uint8_t* p, uint32_t size, Effects* fx) {
  AirLink& l = link_of(m);
  (void)size;
  memcpy(l.lastJoin, p, kJoinUsed);
  l.lastJoinSize = kJoinPayload;
  m->air.joins++;
  if (l.linked || m->fw.associated) air_unlink(m);
  m->fw.associated = false;
  const uint8_t* bssid = p + kJoinBssid;
  if (memcmp(bssid, kBroadcast, 6) == 0) {  // start an IBSS
    l.ibss = true;
    m->fw.associated = true;
    confirm(m, j, env, 5, 0, fx);
    firmware_post_event(m, j, env, kEventStarted, fx);
    return;
  }
  int index = air_find(m->air, bssid);
  uint32_t ssidLength = p[kJoinSsidLength];
  if (index < 0) return refuse(m, j, env, kEventAuthRefused, fx);
  const AirBssRecord& b = m->air.bss[index];
  if (ssidLength != b.ssidLength || memcmp(p + kJoinSsid, b.ssid, b.ssidLength) != 0 || p[kJoinChannel] != b.channel)
    return refuse(m, j, env, kEventAuthRefused, fx);
  switch (b.join) {
    case AirJoin::Refuse147: return refuse(m, j, env, kEventAssocRefused, fx);
    case AirJoin::Refuse12: return refuse(m, j, env, kEventAuthRefused, fx);
    case AirJoin::Lost7: return refuse(m, j, env, kEventLost, fx);
    case AirJoin::Decide: break;
  }
  uint8_t privacy = p[kJoinPrivacy];
  uint32_t elementLength = p[kJoinElementLength];
  const uint8_t* element = p + kJoinElement;
  switch (b.security) {
    case AirSecurity::Open:
      if (privacy != kPrivacyNone) return refuse(m, j, env, kEventAssocRefused, fx);
      break;
    case AirSecurity::Wep:
      if (privacy != (b.wepLength == 5 ? kPrivacyWep40 : kPrivacyWep104)) return refuse(m, j, env, kEventAssocRefused, fx);
      if (p[kJoinAuth] == kAuthShared && !wep_key_matches(m, b)) return refuse(m, j, env, kEventAuthRefused, fx);
      break;
    case AirSecurity::WpaPsk:
    case AirSecurity::Wpa2Psk:
      if ((privacy != kPrivacyTkip && privacy != kPrivacyAes) || !element_acceptable(b, element, elementLength, privacy))
        return refuse(m, j, env, kEventAssocRefused, fx);
      break;
  }
  l.linked = true;
  l.current = static_cast<uint32_t>(index);
  l.elementLength = static_cast<uint8_t>(elementLength <= kJoinElementMax ? elementLength : 0);
  memcpy(l.element, element, l.elementLength);
  l.wmmRequested = p[kJoinWmm] != 0;
  l.reportDue = l.subscribed;
  m->fw.associated = true;
  log_air(j, env, 0x10A0, kEventConnected);
  confirm(m, j, env, 5, 0, fx);
  firmware_post_event(m, j, env, kEventConnected, fx);
  if (l.reportDue) send_link_report(m, j, env, fx);
  bool psk = (b.security == AirSecurity::WpaPsk || b.security == AirSecurity::Wpa2Psk) && b.hasPsk;
  // An 802.1X choice waits for an EAP exchange this access point does not run.
  uint32_t akmType = b.security == AirSecurity::Wpa2Psk ? 19 : 23;
  if (psk && element[akmType] == 2) {
    AuthOutput out;
    auth_start(&l.auth, b, m->fw.mac, l.element, l.elementLength, env.now, &out);
    carry_out(m, j, env, out, fx);
  }
}

void air_key(ModuleState* m, uint8_t kind, const uint8_t* p, uint32_t size) {
  AirLink& l = link_of(m);
  if (size < 58) return;
  uint32_t length = le16(p + 32);
  uint32_t index = p[34] & 3;
  bool pairwise = p[35] != 0;
  if (kind == 16) {
    if (pairwise) {
      wpa::WipeBytes(l.pairwise, sizeof l.pairwise);
      l.pairwiseLength = 0;
    } else {
      wpa::WipeBytes(l.groupKey[index], 32);
      l.groupLength[index] = 0;
    }
    l.keysDeleted++;
    return;
  }
  if (length == 0 || length > 32) return;  // a placeholder (a key kept for another BSS)
  if (pairwise) {
    memcpy(l.pairwise, p, length);
    l.pairwiseLength = static_cast<uint8_t>(length);
  } else {
    memcpy(l.groupKey[index], p, length);
    l.groupLength[index] = static_cast<uint8_t>(length);
  }
  l.keysSet++;
}

void air_subscription(ModuleState* m, Journal* j, const Env& env, bool on, Effects* fx) {
  AirLink& l = link_of(m);
  l.subscribed = on;
  l.reportDue = on;
  if (on && l.linked) send_link_report(m, j, env, fx);
}

void air_unlink(ModuleState* m) {
  AirLink& l = link_of(m);
  l.linked = false;
  l.ibss = false;
  l.reportDue = false;
  clear_keys(l);
  // The access point forgets the association's keys; its counters stay for the status.
  Authenticator& a = l.auth;
  wpa::WipeBytes(a.kck, sizeof a.kck);
  wpa::WipeBytes(a.kek, sizeof a.kek);
  wpa::WipeBytes(a.tk, sizeof a.tk);
  wpa::WipeBytes(a.gtk, sizeof a.gtk);
  a.portAuthorized = a.keyInUse = false;
  if (auth_waiting(a)) a.state = AirStatus::Handshake::Failed;
}

bool air_data(ModuleState* m, Journal* j, const Env& env, const uint8_t* b, uint32_t size, Effects* fx) {
  AirLink& l = link_of(m);
  if (!l.linked) return false;
  const AirBssRecord& bss = current_bss(*m);
  uint16_t type = static_cast<uint16_t>(b[16] << 8 | b[17]);
  switch (bss.security) {
    case AirSecurity::Open: break;
    case AirSecurity::Wep:
      if (!wep_key_matches(m, bss)) {
        l.dataBlocked++;
        log_air(j, env, 0xB10C, type);
        return true;
      }
      break;
    case AirSecurity::WpaPsk:
    case AirSecurity::Wpa2Psk: {
      const Authenticator& a = l.auth;
      bool encrypted = l.pairwiseLength > 0;
      bool readable = !encrypted || (a.keyInUse && l.pairwiseLength == a.tkLength &&
                                     memcmp(l.pairwise, a.tk, a.tkLength) == 0);
      if (type == kEtherEapol) {
        if (encrypted) l.eapolEncrypted++;
        if (!readable || memcmp(b + 4, bss.bssid, 6) != 0 || size < 26) {
          l.dataBlocked++;
          log_air(j, env, 0xB10C, type);
          return true;
        }
        AuthOutput out;
        auth_receive(&l.auth, bss, b + 26, size - 26, env.now, &out);
        carry_out(m, j, env, out, fx);
        return true;
      }
      if (!a.portAuthorized || !encrypted || !readable) {
        l.dataBlocked++;
        log_air(j, env, 0xB10C, type);
        return true;
      }
      break;
    }
  }
  l.dataPassed++;
  return false;
}

bool air_link_info(const ModuleState& m, uint64_t now, uint8_t bssid[6], uint8_t* channel, int32_t* rssi) {
  const AirLink& l = m.fw.link;
  if (!l.linked) return false;
  const AirBssRecord& b = current_bss(m);
  if (bssid) memcpy(bssid, b.bssid, 6);
  if (channel) *channel = b.channel;
  if (rssi) *rssi = air_rssi_at(b, now);
  return true;
}

bool air_association_info(const ModuleState& m, uint8_t* out) {
  const AirLink& l = m.fw.link;
  if (!l.linked) return false;
  const AirBssRecord& b = current_bss(m);
  memset(out, 0, kAssociationInfo);
  uint16_t cap = 0x0001 | (b.security != AirSecurity::Open ? 0x0010 : 0) | (b.extCount ? 0x0400 : 0);
  auto element = [](uint8_t* at, uint8_t id, const uint8_t* body, uint32_t n) {
    at[0] = id;
    at[1] = static_cast<uint8_t>(n);
    memcpy(at + 2, body, n);
    return 2 + n;
  };
  // The response: capabilities, status 0, association id 1, the rates.
  uint8_t* r = out + 3;
  put_le16(r, cap);
  put_le16(r + 4, 0xC001);
  uint32_t n = 6;
  n += element(r + n, 1, b.rates, b.rateCount);
  if (b.extCount) n += element(r + n, 50, b.ext, b.extCount);
  put_le16(out + 1, n);
  // The request: capabilities, listen interval 10, SSID, rates, the join's element, WMM.
  uint8_t* q = out + kRequestAt;
  put_le16(q, cap);
  put_le16(q + 2, 10);
  n = 4;
  n += element(q + n, 0, b.ssid, b.ssidLength);
  n += element(q + n, 1, b.rates, b.rateCount);
  if (b.extCount) n += element(q + n, 50, b.ext, b.extCount);
  memcpy(q + n, l.element, l.elementLength);
  n += l.elementLength;
  if (l.wmmRequested && b.wmm) {
    static const uint8_t kWmmInfo[7] = {0x00, 0x50, 0xF2, 0x02, 0x00, 0x01, 0x00};
    n += element(q + n, 221, kWmmInfo, sizeof kWmmInfo);
  }
  put_le16(out + kRequestLengthAt, n);
  return true;
}

void air_tick(ModuleState* m, Journal* j, const Env& env, Effects* fx) {
  AirLink& l = link_of(m);
  if (!l.linked) return;
  if (l.subscribed) {
    int32_t rssi = air_rssi_at(current_bss(*m), env.now);
    if (l.reportDue || (std::abs(rssi - l.lastReported) >= 1 && env.now >= l.lastReportAt + kReportGapMs))
      send_link_report(m, j, env, fx);
  }
  if (auth_waiting(l.auth)) {
    AuthOutput out;
    auth_tick(&l.auth, current_bss(*m), env.now, &out);
    carry_out(m, j, env, out, fx);
  }
}

bool air_due(const ModuleState& m, uint64_t now) {
  const AirLink& l = m.fw.link;
  if (!l.linked) return false;
  return auth_waiting(l.auth) || (l.subscribed && (air_rssi_moving(current_bss(m), now) ||
                                                   air_rssi_at(current_bss(m), now) != l.lastReported));
}

bool air_deauthenticate(ModuleState* m, Journal* j, const Env& env, uint16_t reason, bool disassociate, Effects* fx) {
  if (m->phase != Phase::Firmware || m->fw.failed || !m->fw.link.linked) return false;
  m->fw.associated = false;
  ap_deauth(m, j, env, reason, disassociate, fx);
  return true;
}

bool air_mic_failure(ModuleState* m, Journal* j, const Env& env, bool group, Effects* fx) {
  if (m->phase != Phase::Firmware || m->fw.failed || !m->fw.associated) return false;
  m->air.micFailuresInjected++;
  firmware_post_event(m, j, env, group ? kEventMicGroup : kEventMicPairwise, fx);
  return true;
}

void air_replaced(ModuleState* m, Journal* j, const Env& env, const uint8_t* oldBssid, Effects* fx) {
  AirLink& l = link_of(m);
  if (!l.linked) return;
  int index = air_find(m->air, oldBssid);
  if (index >= 0) {
    l.current = static_cast<uint32_t>(index);
    return;
  }
  air_unlink(m);
  m->fw.associated = false;
  if (m->phase == Phase::Firmware && !m->fw.failed) firmware_post_event(m, j, env, kEventLost, fx);
}

void air_fill_status(const ModuleState& m, uint64_t now, AirStatus* out) {
  const AirState& a = m.air;
  const AirLink& l = m.fw.link;
  *out = AirStatus();
  out->loaded = a.loaded;
  out->bssCount = a.count;
  out->loadedAt = a.loadedAt;
  if (l.linked) {
    out->current = static_cast<int32_t>(l.current);
    memcpy(out->currentBssid, a.bss[l.current].bssid, 6);
  }
  out->scans = a.scans;
  out->descriptorsSent = a.descriptorsSent;
  out->joins = a.joins;
  out->joinsRefused = a.joinsRefused;
  memcpy(out->lastScanChannels, l.scanChannels, sizeof l.scanChannels);
  out->lastScanChannelCount = l.scanChannelCount;
  out->lastScanDirected = l.lastScanDirected;
  out->subscribed = l.subscribed;
  out->linkReports = l.linkReports;
  out->pairwiseKeyLength = l.pairwiseLength;
  for (int i = 0; i < 4; i++) out->groupKeyLength[i] = l.groupLength[i];
  for (int i = 0; i < 4; i++) {
    const uint8_t* value = nullptr;
    uint16_t length = 0;
    if (firmware_mib(m, static_cast<uint16_t>(58 + i), &value, &length)) out->wepKeyLength[i] = 13;
    else if (firmware_mib(m, static_cast<uint16_t>(53 + i), &value, &length)) out->wepKeyLength[i] = 5;
  }
  out->keysSet = l.keysSet;
  out->keysDeleted = l.keysDeleted;
  out->handshake = l.auth.state;
  out->portAuthorized = l.auth.portAuthorized;
  out->eapolToHost = l.auth.toStation;
  out->eapolFromHost = l.auth.fromStation;
  out->eapolBadMic = l.auth.badMic;
  out->eapolElementMismatch = l.auth.elementMismatch;
  out->eapolEncrypted = l.eapolEncrypted;
  out->eapolMicReports = l.auth.micReports;
  out->dataBlocked = l.dataBlocked;
  out->dataPassed = l.dataPassed;
  out->deauthsByAp = l.deauthsByAp;
  out->lastDeauthReason = l.lastDeauthReason;
  out->micFailuresInjected = a.micFailuresInjected;
  (void)now;
}

}  // namespace cehost::wlansim

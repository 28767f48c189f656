#include "eapol_key.h"

#include <cstring>

namespace cehost::wlansim::wpa {

namespace {

void put_be16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

Bytes BuildEapolKey(const EapolKey& key) {
  Bytes p(kKeyFixed + key.data.size(), 0);
  p[0] = key.version;
  p[1] = kEapolTypeKey;
  put_be16(&p[2], static_cast<uint32_t>(p.size() - kEapolHeader));
  p[4] = key.descriptor;
  put_be16(&p[5], key.info);
  put_be16(&p[7], key.keyLength);
  for (int i = 0; i < 8; i++) p[9 + i] = static_cast<uint8_t>(key.replay >> (56 - 8 * i));
  memcpy(&p[17], key.nonce.data(), 32);
  memcpy(&p[49], key.iv.data(), 16);
  memcpy(&p[65], key.rsc.data(), 8);
  memcpy(&p[kKeyMicOffset], key.mic.data(), kMicLength);
  put_be16(&p[kKeyDataLengthOffset], static_cast<uint32_t>(key.data.size()));
  if (!key.data.empty()) memcpy(&p[kKeyFixed], key.data.data(), key.data.size());
  return p;
}

bool ParseEapolKey(const uint8_t* p, size_t size, EapolKey* out) {
  if (!p || size < kKeyFixed || p[1] != kEapolTypeKey) return false;
  size_t body = be16(&p[2]);
  if (body + kEapolHeader > size || body + kEapolHeader < kKeyFixed) return false;
  if (p[4] != kDescriptorRsn && p[4] != kDescriptorWpa) return false;
  size_t dataLength = be16(&p[kKeyDataLengthOffset]);
  if (kKeyFixed + dataLength > body + kEapolHeader) return false;
  out->version = p[0];
  out->descriptor = p[4];
  out->info = be16(&p[5]);
  out->keyLength = be16(&p[7]);
  out->replay = 0;
  for (int i = 0; i < 8; i++) out->replay = out->replay << 8 | p[9 + i];
  memcpy(out->nonce.data(), &p[17], 32);
  memcpy(out->iv.data(), &p[49], 16);
  memcpy(out->rsc.data(), &p[65], 8);
  memcpy(out->mic.data(), &p[kKeyMicOffset], kMicLength);
  out->data.assign(p + kKeyFixed, p + kKeyFixed + dataLength);
  return true;
}

bool SignEapolKey(Bytes& packet, int version, const std::array<uint8_t, 16>& kck) {
  if (packet.size() < kKeyFixed) return false;
  memset(&packet[kKeyMicOffset], 0, kMicLength);
  std::array<uint8_t, kMicLength> mic{};
  if (!KeyMic(version, kck, packet.data(), packet.size(), mic)) return false;
  memcpy(&packet[kKeyMicOffset], mic.data(), kMicLength);
  return true;
}

bool VerifyEapolKey(const uint8_t* packet, size_t size, int version, const std::array<uint8_t, 16>& kck) {
  if (!packet || size < kKeyFixed) return false;
  size_t whole = kEapolHeader + be16(&packet[2]);  // the MIC covers the packet, not padding after it
  if (whole > size || whole < kKeyFixed) return false;
  size = whole;
  Bytes copy(packet, packet + size);
  memset(&copy[kKeyMicOffset], 0, kMicLength);
  std::array<uint8_t, kMicLength> mic{};
  if (!KeyMic(version, kck, copy.data(), copy.size(), mic)) return false;
  uint8_t diff = 0;
  for (size_t i = 0; i < kMicLength; i++) diff |= static_cast<uint8_t>(mic[i] ^ packet[kKeyMicOffset + i]);
  return diff == 0;
}

bool FindElement(const uint8_t* data, size_t size, uint8_t id, const uint8_t* ouiType, size_t* at, size_t* length) {
  size_t pos = 0;
  while (pos + 2 <= size) {
    size_t whole = 2 + static_cast<size_t>(data[pos + 1]);
    if (pos + whole > size) return false;
    if (data[pos] == id && (!ouiType || (whole >= 6 && memcmp(data + pos + 2, ouiType, 4) == 0))) {
      *at = pos;
      *length = whole;
      return true;
    }
    pos += whole;
  }
  return false;
}

}  // namespace cehost::wlansim::wpa

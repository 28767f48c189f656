#include "wpa_crypto.h"

#include <sys/random.h>

#include <nettle/aes.h>
#include <nettle/arcfour.h>
#include <nettle/hmac.h>
#include <nettle/nist-keywrap.h>
#include <nettle/pbkdf2.h>

#include <algorithm>
#include <cstring>

namespace cehost::wlansim::wpa {

namespace {

constexpr unsigned kPskIterations = 4096;
constexpr size_t kRc4Skip = 256;
constexpr size_t kWrapBlock = 8;

// Wipes a key schedule or temporary before it leaves scope.
template <typename T>
void Wipe(T& object) {
  volatile uint8_t* p = reinterpret_cast<volatile uint8_t*>(&object);
  for (size_t i = 0; i < sizeof(T); ++i) p[i] = 0;
}

}  // namespace

bool PskFromPassphrase(const std::string& passphrase, const Bytes& ssid, Pmk& psk) {
  if (passphrase.size() < 8 || passphrase.size() > 63 || ssid.empty() || ssid.size() > 32) return false;
  for (unsigned char c : passphrase)
    if (c < 32 || c > 126) return false;
  pbkdf2_hmac_sha1(passphrase.size(), reinterpret_cast<const uint8_t*>(passphrase.data()), kPskIterations,
                   ssid.size(), ssid.data(), psk.size(), psk.data());
  return true;
}

Bytes Prf(const Bytes& key, const std::string& label, const Bytes& data, size_t bytes) {
  Bytes out;
  out.reserve(bytes + SHA1_DIGEST_SIZE);
  hmac_sha1_ctx ctx;
  const uint8_t zero = 0;
  for (uint8_t i = 0; out.size() < bytes; ++i) {
    hmac_sha1_set_key(&ctx, key.size(), key.data());
    hmac_sha1_update(&ctx, label.size(), reinterpret_cast<const uint8_t*>(label.data()));
    hmac_sha1_update(&ctx, 1, &zero);
    hmac_sha1_update(&ctx, data.size(), data.data());
    hmac_sha1_update(&ctx, 1, &i);
    uint8_t digest[SHA1_DIGEST_SIZE];
    hmac_sha1_digest(&ctx, sizeof digest, digest);
    out.insert(out.end(), digest, digest + sizeof digest);
    Wipe(digest);
  }
  Wipe(ctx);
  out.resize(bytes);
  return out;
}

Ptk DerivePtk(const Pmk& pmk, const Mac& authenticator, const Mac& supplicant, const Nonce& anonce,
              const Nonce& snonce, size_t tk_bytes) {
  Bytes data;
  const Mac& low_mac = std::min(authenticator, supplicant);
  const Mac& high_mac = std::max(authenticator, supplicant);
  const Nonce& low_nonce = std::min(anonce, snonce);
  const Nonce& high_nonce = std::max(anonce, snonce);
  data.insert(data.end(), low_mac.begin(), low_mac.end());
  data.insert(data.end(), high_mac.begin(), high_mac.end());
  data.insert(data.end(), low_nonce.begin(), low_nonce.end());
  data.insert(data.end(), high_nonce.begin(), high_nonce.end());
  Ptk ptk;
  Bytes key(pmk.begin(), pmk.end());
  Bytes bits = Prf(key, "Pairwise key expansion", data, ptk.kck.size() + ptk.kek.size() + tk_bytes);
  std::copy_n(bits.begin(), ptk.kck.size(), ptk.kck.begin());
  std::copy_n(bits.begin() + ptk.kck.size(), ptk.kek.size(), ptk.kek.begin());
  ptk.tk.assign(bits.begin() + ptk.kck.size() + ptk.kek.size(), bits.end());
  std::fill(bits.begin(), bits.end(), 0);
  std::fill(key.begin(), key.end(), 0);
  return ptk;
}

bool KeyMic(int version, const std::array<uint8_t, 16>& kck, const uint8_t* frame, size_t length,
            std::array<uint8_t, kMicLength>& mic) {
  if (version == kDescriptorRc4Md5) {
    hmac_md5_ctx ctx;
    hmac_md5_set_key(&ctx, kck.size(), kck.data());
    hmac_md5_update(&ctx, length, frame);
    hmac_md5_digest(&ctx, mic.size(), mic.data());
    Wipe(ctx);
    return true;
  }
  if (version == kDescriptorAesSha1) {
    hmac_sha1_ctx ctx;
    hmac_sha1_set_key(&ctx, kck.size(), kck.data());
    hmac_sha1_update(&ctx, length, frame);
    hmac_sha1_digest(&ctx, mic.size(), mic.data());  // the first 128 bits of the digest
    Wipe(ctx);
    return true;
  }
  return false;
}

Bytes Rc4KeyData(const std::array<uint8_t, 16>& key_iv, const std::array<uint8_t, 16>& kek, const Bytes& data) {
  uint8_t key[32];
  std::memcpy(key, key_iv.data(), key_iv.size());
  std::memcpy(key + key_iv.size(), kek.data(), kek.size());
  arcfour_ctx ctx;
  arcfour_set_key(&ctx, sizeof key, key);
  Wipe(key);
  uint8_t skip[kRc4Skip] = {};
  arcfour_crypt(&ctx, sizeof skip, skip, skip);
  Wipe(skip);
  Bytes out(data.size());
  if (!data.empty()) arcfour_crypt(&ctx, data.size(), out.data(), data.data());
  Wipe(ctx);
  return out;
}

namespace {

const uint8_t kWrapIv[kWrapBlock] = {0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6};

}  // namespace

bool AesWrap(const std::array<uint8_t, 16>& kek, const Bytes& plain, Bytes& wrapped) {
  wrapped.clear();
  if (plain.size() < 2 * kWrapBlock || plain.size() % kWrapBlock != 0) return false;
  aes128_ctx ctx;
  aes128_set_encrypt_key(&ctx, kek.data());
  wrapped.resize(plain.size() + kWrapBlock);
  aes128_keywrap(&ctx, kWrapIv, wrapped.size(), wrapped.data(), plain.data());
  Wipe(ctx);
  return true;
}

bool AesUnwrap(const std::array<uint8_t, 16>& kek, const Bytes& wrapped, Bytes& plain) {
  plain.clear();
  if (wrapped.size() < 3 * kWrapBlock || wrapped.size() % kWrapBlock != 0) return false;
  aes128_ctx ctx;
  aes128_set_decrypt_key(&ctx, kek.data());
  Bytes out(wrapped.size() - kWrapBlock);
  const bool intact = aes128_keyunwrap(&ctx, kWrapIv, out.size(), out.data(), wrapped.data()) != 0;
  Wipe(ctx);
  if (!intact) {
    std::fill(out.begin(), out.end(), 0);
    return false;
  }
  plain = std::move(out);
  return true;
}

void RandomBytes(uint8_t* out, size_t size) {
  while (size) {
    ssize_t got = getrandom(out, size, 0);
    if (got <= 0) continue;  // interrupted: the source never runs dry
    out += got;
    size -= static_cast<size_t>(got);
  }
}

void WipeBytes(void* bytes, size_t size) {
  volatile uint8_t* p = static_cast<volatile uint8_t*>(bytes);
  while (size--) *p++ = 0;
}

}  // namespace cehost::wlansim::wpa

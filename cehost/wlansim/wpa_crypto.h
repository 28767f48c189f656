// Key derivation and EAPOL-Key protection shared by the simulated access point's authenticator
// and the test supplicant: the PSK from a passphrase, the pairwise key hierarchy, the key MIC of
// descriptor versions 1 (HMAC-MD5) and 2 (HMAC-SHA1-128), and key data encryption (RC4 with
// its skipped keystream, or AES key wrap). Keys pass only through these buffers: nothing here
// traces or journals them.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cehost::wlansim::wpa {

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;
using Nonce = std::array<uint8_t, 32>;
using Pmk = std::array<uint8_t, 32>;

// Key descriptor versions: 1 = RC4 key data and HMAC-MD5 MIC (TKIP), 2 = AES key wrap and
// HMAC-SHA1-128 MIC (CCMP).
constexpr int kDescriptorRc4Md5 = 1;
constexpr int kDescriptorAesSha1 = 2;
constexpr size_t kMicLength = 16;

// The 256-bit PSK of a passphrase (8..63 printable characters) and an SSID (1..32 bytes).
// Returns false, leaving psk untouched, when either is out of range.
bool PskFromPassphrase(const std::string& passphrase, const Bytes& ssid, Pmk& psk);

// The PRF of the pairwise key hierarchy: HMAC-SHA1(key, label || 0 || data || i) for
// i = 0, 1, ..., concatenated and cut to `bytes` bytes.
Bytes Prf(const Bytes& key, const std::string& label, const Bytes& data, size_t bytes);

// The pairwise transient key, split into its parts. TKIP keys are 512 bits (TK 32 bytes:
// the temporal key then the two Michael keys), CCMP keys 384 bits (TK 16 bytes).
struct Ptk {
  std::array<uint8_t, 16> kck{};  // key confirmation key: the EAPOL-Key MIC
  std::array<uint8_t, 16> kek{};  // key encryption key: the key data
  Bytes tk;                       // temporal key
};

// "Pairwise key expansion" over min(AA,SPA) || max(AA,SPA) || min(ANonce,SNonce) ||
// max(ANonce,SNonce); `tk_bytes` is 32 for TKIP, 16 for CCMP.
Ptk DerivePtk(const Pmk& pmk, const Mac& authenticator, const Mac& supplicant, const Nonce& anonce,
              const Nonce& snonce, size_t tk_bytes);

// The MIC of an EAPOL frame (its MIC field zeroed by the caller) under the KCK. Returns false
// for an unknown descriptor version.
bool KeyMic(int version, const std::array<uint8_t, 16>& kck, const uint8_t* frame, size_t length,
            std::array<uint8_t, kMicLength>& mic);

// Version 1 key data: RC4 keyed by EAPOL-Key IV || KEK, the first 256 keystream bytes
// discarded. The same call encrypts and decrypts.
Bytes Rc4KeyData(const std::array<uint8_t, 16>& key_iv, const std::array<uint8_t, 16>& kek, const Bytes& data);

// Version 2 key data: AES key wrap under the KEK. The plaintext must be a multiple of 8 bytes
// and at least 16; the result is 8 bytes longer. Returns false (output empty) otherwise.
bool AesWrap(const std::array<uint8_t, 16>& kek, const Bytes& plain, Bytes& wrapped);
// The reverse; false (output empty) for a bad length or when the integrity value does not match.
bool AesUnwrap(const std::array<uint8_t, 16>& kek, const Bytes& wrapped, Bytes& plain);

// Fresh bytes of the system's random source (nonces, group keys).
void RandomBytes(uint8_t* out, size_t size);
// Overwrites key material before its memory is reused or freed.
void WipeBytes(void* bytes, size_t size);

}  // namespace cehost::wlansim::wpa

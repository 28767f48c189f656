// The EAPOL-Key frame (802.1X packet type 3) of the WPA and RSN key handshakes: its layout,
// its Key Information bits, and the MIC over the whole packet. Shared by the simulated access
// point's authenticator and the supplicant.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

#include "wpa_crypto.h"

namespace cehost::wlansim::wpa {

constexpr uint8_t kEapolTypeKey = 3;
constexpr uint8_t kDescriptorRsn = 2, kDescriptorWpa = 254;
// Offsets in the packet (from the 802.1X version byte).
constexpr size_t kEapolHeader = 4;
constexpr size_t kKeyMicOffset = 81;
constexpr size_t kKeyDataLengthOffset = 97;
constexpr size_t kKeyFixed = 99;  // everything before the key data

enum : uint16_t {
  kInfoVersionMask = 0x0007,
  kInfoPairwise = 0x0008,
  kInfoIndexMask = 0x0030,
  kInfoIndexShift = 4,
  kInfoInstall = 0x0040,
  kInfoAck = 0x0080,
  kInfoMic = 0x0100,
  kInfoSecure = 0x0200,
  kInfoError = 0x0400,
  kInfoRequest = 0x0800,
  kInfoEncrypted = 0x1000,
};

struct EapolKey {
  uint8_t version = 1;      // of the 802.1X header
  uint8_t descriptor = kDescriptorRsn;
  uint16_t info = 0;
  uint16_t keyLength = 0;
  uint64_t replay = 0;
  Nonce nonce{};
  std::array<uint8_t, 16> iv{};
  std::array<uint8_t, 8> rsc{};
  std::array<uint8_t, kMicLength> mic{};
  Bytes data;
};

// The packet of `key` (its MIC field as given).
Bytes BuildEapolKey(const EapolKey& key);
// Reads an EAPOL-Key packet: type 3, descriptor 2 or 254, the body and key data lengths
// within `size`. false for anything else.
bool ParseEapolKey(const uint8_t* packet, size_t size, EapolKey* out);
// Writes the MIC of `packet` (MIC field zeroed first) under the KCK.
bool SignEapolKey(Bytes& packet, int version, const std::array<uint8_t, 16>& kck);
// True when the packet's MIC is the one the KCK gives.
bool VerifyEapolKey(const uint8_t* packet, size_t size, int version, const std::array<uint8_t, 16>& kck);

// The key data's first element with this id (and, for 221, this OUI and type): its offset and
// whole length (2 + declared); false when absent or cut.
bool FindElement(const uint8_t* data, size_t size, uint8_t id, const uint8_t* ouiType, size_t* at, size_t* length);

}  // namespace cehost::wlansim::wpa

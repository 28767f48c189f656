// State identifiers (SHA-1, FIPS 180-1, through nettle) and the RFC 1662 FCS-16.
#include <nettle/sha1.h>
#include <string.h>

#include "sigcomp_internal.h"

uint32_t Sigcomp_State_Id(uint16_t length, uint16_t address, uint16_t instruction,
                          uint16_t minimum_access_length, const uint8_t* value,
                          uint8_t id[SIGCOMP_STATE_ID_LENGTH]) {
  if (id == nullptr || (value == nullptr && length != 0)) return SIGCOMP_FAILURE;
  const uint8_t parameters[8] = {
      static_cast<uint8_t>(length >> 8),      static_cast<uint8_t>(length),
      static_cast<uint8_t>(address >> 8),     static_cast<uint8_t>(address),
      static_cast<uint8_t>(instruction >> 8), static_cast<uint8_t>(instruction),
      static_cast<uint8_t>(minimum_access_length >> 8),
      static_cast<uint8_t>(minimum_access_length)};
  sha1_ctx context;
  sha1_init(&context);
  sha1_update(&context, sizeof parameters, parameters);
  if (length != 0) sha1_update(&context, length, value);
  sha1_digest(&context, SHA1_DIGEST_SIZE, id);
  return SIGCOMP_OK;
}

uint32_t Sigcomp_Text_State_Id(const uint8_t* text, uint16_t length,
                               uint8_t id[SIGCOMP_STATE_ID_LENGTH]) {
  return Sigcomp_State_Id(length, 0, 0, SIGCOMP_MIN_PARTIAL_ID, text, id);
}

namespace {
constexpr uint16_t fcs_entry(uint16_t index) {
  uint16_t value = index;
  for (int bit = 0; bit < 8; ++bit) value = (value & 1) ? (value >> 1) ^ 0x8408 : value >> 1;
  return value;
}
struct FcsTable {
  uint16_t entries[256];
  constexpr FcsTable() : entries() {
    for (uint16_t i = 0; i < 256; ++i) entries[i] = fcs_entry(i);
  }
};
constexpr FcsTable kFcsTable;
}  // namespace

uint16_t sigcomp_fcs16_update(uint16_t fcs, uint8_t byte) {
  return static_cast<uint16_t>((fcs >> 8) ^ kFcsTable.entries[(fcs ^ byte) & 0xFF]);
}

uint16_t Sigcomp_Fcs16(const uint8_t* data, uint32_t length) {
  uint16_t fcs = 0xFFFF;
  for (uint32_t i = 0; i < length; ++i) fcs = sigcomp_fcs16_update(fcs, data[i]);
  return fcs;
}

bool sigcomp_id_starts_with(const uint8_t* id, const uint8_t* prefix, uint32_t length) {
  return length <= SIGCOMP_STATE_ID_LENGTH && memcmp(id, prefix, length) == 0;
}

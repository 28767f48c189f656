// The modem's answers, read within their size: a short or malformed answer gives nothing,
// never a read past its end.
#pragma once
#include <cstddef>
#include <cstdint>

#include "windows.h"

namespace zeft {

constexpr size_t kImeiChars = 15;
constexpr size_t kImeiAnswer = 16;          // the IMEI answer's bytes that count
constexpr size_t kVersionField = 32;        // each version string's field
constexpr size_t kVersionsAnswer = 3 * kVersionField;
constexpr size_t kMacOffset = 16;
constexpr size_t kMacBytes = 6;
constexpr size_t kSystemInfoRecord = 96;
constexpr uint32_t kSystemInfo3g = 0x40;    // in the record's sixth word
constexpr size_t kCbHead = 16;
constexpr size_t kCbEntry = 8;
constexpr size_t kMaxCbEntries = 31;
constexpr DWORD kServiceModeNone = 15;
constexpr size_t kMaxImsiChars = 20;

// The 15 IMEI characters: answer bytes 0 to 13, then byte 15. false when shorter than 16.
bool imei_from_answer(const uint8_t* answer, size_t size, uint8_t (&imei)[kImeiChars]);

// The three version strings, each widened up to its first zero within its 32 bytes.
struct Versions {
  WCHAR software[kVersionField + 1];
  WCHAR hardware[kVersionField + 1];
  WCHAR rfCalibration[kVersionField + 1];
};
bool versions_from_answer(const uint8_t* answer, size_t size, Versions* out);

// The 6-byte MAC address at bytes 16 to 21.
bool mac_from_answer(const uint8_t* answer, size_t size, uint8_t (&mac)[kMacBytes]);

// The service mode: the first word, kServiceModeNone when the answer is shorter.
DWORD service_mode_from_answer(const uint8_t* answer, size_t size);

// Whether a whole 96-byte record of the system information has the 3G bit.
bool system_info_has_3g(const uint8_t* answer, size_t size);

// The channel numbers of the cell-broadcast entries that fit after the head, at most 31.
size_t cb_channels_from_answer(const uint8_t* answer, size_t size, uint32_t (&channels)[kMaxCbEntries]);

// The subscriber identity: narrow text ending in a zero within its size and 20 characters.
bool imsi_from_answer(const uint8_t* answer, size_t size, WCHAR (&imsi)[kMaxImsiChars + 1]);

}  // namespace zeft

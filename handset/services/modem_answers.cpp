#include "modem_answers.h"

#include <algorithm>
#include <cstring>

namespace zeft {

namespace {

uint32_t word_at(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Narrow text up to its first zero within `field` bytes, widened.
void widen_field(const uint8_t* field, size_t bytes, WCHAR* out) {
  size_t n = 0;
  while (n < bytes && field[n]) {
    out[n] = field[n];
    ++n;
  }
  out[n] = 0;
}

}  // namespace

bool imei_from_answer(const uint8_t* answer, size_t size, uint8_t (&imei)[kImeiChars]) {
  if (!answer || size < kImeiAnswer) return false;
  memcpy(imei, answer, 14);
  imei[14] = answer[15];
  return true;
}

bool versions_from_answer(const uint8_t* answer, size_t size, Versions* out) {
  if (!answer || size < kVersionsAnswer) return false;
  widen_field(answer, kVersionField, out->software);
  widen_field(answer + kVersionField, kVersionField, out->hardware);
  widen_field(answer + 2 * kVersionField, kVersionField, out->rfCalibration);
  return true;
}

bool mac_from_answer(const uint8_t* answer, size_t size, uint8_t (&mac)[kMacBytes]) {
  if (!answer || size < kMacOffset + kMacBytes) return false;
  memcpy(mac, answer + kMacOffset, kMacBytes);
  return true;
}

DWORD service_mode_from_answer(const uint8_t* answer, size_t size) {
  return answer && size >= 4 ? word_at(answer) : kServiceModeNone;
}

bool system_info_has_3g(const uint8_t* answer, size_t size) {
  if (!answer) return false;
  for (size_t at = 0; at + kSystemInfoRecord <= size; at += kSystemInfoRecord)
    if (word_at(answer + at + 5 * 4) & kSystemInfo3g) return true;
  return false;
}

size_t cb_channels_from_answer(const uint8_t* answer, size_t size, uint32_t (&channels)[kMaxCbEntries]) {
  if (!answer || size < kCbHead) return 0;
  const size_t count = std::min((size - kCbHead) / kCbEntry, kMaxCbEntries);
  for (size_t i = 0; i < count; ++i) channels[i] = word_at(answer + kCbHead + i * kCbEntry);
  return count;
}

bool imsi_from_answer(const uint8_t* answer, size_t size, WCHAR (&imsi)[kMaxImsiChars + 1]) {
  if (!answer) return false;
  const size_t limit = std::min(size, kMaxImsiChars + 1);
  if (!memchr(answer, 0, limit)) return false;
  widen_field(answer, limit, imsi);
  return true;
}

}  // namespace zeft

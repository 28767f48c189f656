// Character and address checks shared by the SDP parser and writer.
#include "sdp_check.h"

#include <stdint.h>

namespace sdp {

// Classifies single characters by fixed ASCII ranges, independent of the locale, and builds the
// address and name checks on them. The address checks work on the text alone, resolve nothing and
// refuse an empty string. The three IPv4 checks share split_ipv4, which hands back the first and
// last parts for the range tests.
bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_alnum(unsigned char c) { return is_alpha(c) || is_digit(c); }
bool is_hex(unsigned char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Bytes from 127 up are refused, so text with UTF-8 sequences beyond ASCII does not pass.
bool is_text_char(unsigned char c) {
  if (is_alnum(c) || c == ' ' || c == '\t') return true;
  return (c >= 33 && c <= 39) || (c >= 42 && c <= 64) || c == '[' || c == ']' || c == '_' ||
         c == '`' || (c >= 123 && c <= 126);
}

// Splits an IPv4 literal; false unless it has three dots (a final dot not counted) and
// decimal parts of at most 255 (an empty part counts as 0).
static bool split_ipv4(std::string_view address, uint32_t* first, uint32_t* last) {
  if (address.empty()) return false;
  size_t dots = 0;
  for (size_t i = 0; i < address.size(); ++i) {
    if (address[i] == '.' && i + 1 < address.size()) ++dots;
  }
  if (dots != 3) return false;
  uint32_t part = 0;
  // A fifth slot is needed for a final dot: "1.2.3.4." counts three dots but yields the parts 1,
  // 2, 3, 4 and an empty one.
  uint32_t parts[5] = {0, 0, 0, 0, 0};
  size_t index = 0;
  for (size_t i = 0; i <= address.size(); ++i) {
    if (i == address.size() || address[i] == '.') {
      if (index < 5) parts[index] = part;
      ++index;
      part = 0;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(address[i]);
    if (!is_digit(c)) return false;
    part = part * 10 + (c - '0');
    // Tested after each digit, so part stays below 2560 and a long run of digits cannot overflow
    // it.
    if (part > 255) return false;
  }
  *first = parts[0];
  *last = parts[3];
  return true;
}

bool check_ipv4(std::string_view address) {
  uint32_t first = 0, last = 0;
  return split_ipv4(address, &first, &last);
}

bool check_ipv4_multicast(std::string_view address) {
  uint32_t first = 0, last = 0;
  return split_ipv4(address, &first, &last) && first >= 224 && first <= 239;
}

bool check_ipv4_unicast(std::string_view address) {
  uint32_t first = 0, last = 0;
  // 127.0.0.0/8 counts as unicast: the device's own address may be a loopback address.
  return split_ipv4(address, &first, &last) && first >= 1 && first <= 224 && last != 0;
}

bool check_ipv6(std::string_view address) {
  if (address.empty()) return false;
  if (address[0] == ':' && (address.size() < 2 || address[1] != ':')) return false;
  size_t groupDigits = 0;
  size_t colonRun = 0;
  int doubleColons = 0;
  for (char ch : address) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == ':') {
      ++colonRun;
      groupDigits = 0;
      // Counts a run of colons once, at its second colon. In "fe80::1" doubleColons becomes 1 and
      // the address passes; "1::2::3" reaches 2 and is refused at the end.
      if (colonRun == 2) ++doubleColons;
      if (colonRun > 2) return false;
    } else if (is_hex(c)) {
      colonRun = 0;
      if (++groupDigits > 4) return false;
    } else {
      return false;
    }
  }
  return doubleColons <= 1;
}

bool check_domain_name(std::string_view name) {
  if (name.empty()) return false;
  for (char ch : name) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (!is_alnum(c) && c != '.' && c != '-') return false;
  }
  // front and back need a non-empty view, which the first test ensures.
  auto edge = [](char c) { return c == '.' || c == '-'; };
  return !edge(name.front()) && !edge(name.back());
}

}  // namespace sdp

// Character and address checks shared by the SDP parser and writer.
#pragma once
#include <string_view>

namespace sdp {

// Text characters of free-text fields: letters, digits, space, TAB and the printable
// characters other than "(", ")", "\" and "^".
bool is_text_char(unsigned char c);
bool is_alpha(unsigned char c);
bool is_digit(unsigned char c);
bool is_alnum(unsigned char c);
bool is_hex(unsigned char c);

// Four decimal parts of at most 255 separated by three dots.
bool check_ipv4(std::string_view address);
// IPv4 with a first part of 224 to 239.
bool check_ipv4_multicast(std::string_view address);
// IPv4 with a first part of 1 to 224 (loopback included) and a last part other than 0.
bool check_ipv4_unicast(std::string_view address);
// Hex groups of at most 4 digits, at most one "::", no ":::", no single leading ":".
bool check_ipv6(std::string_view address);
// Letters, digits, "." and "-", with "." and "-" neither first nor last.
bool check_domain_name(std::string_view name);

}  // namespace sdp

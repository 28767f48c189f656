// SDP writer: turns an SdpMessage into SDP text in the fixed RFC 2327 line order, re-checking
// every field that has a grammar, and stops at the first field it cannot write.
#include <stdio.h>
#include <string.h>

#include <string_view>

#include "qel_trace.h"
#include "sdp_check.h"
#include "sdp_internal.h"
#include "sdp_message.h"

namespace {

using sdp::is_alnum;
using sdp::is_digit;
using sdp::is_text_char;

// Writer result codes.
constexpr SdpResult kOk = 0;
constexpr SdpResult kCount = 1;
constexpr SdpResult kConnAddrType = 6;
constexpr SdpResult kEmail = 14;
constexpr SdpResult kSessions = 15;  // also media count and format count
constexpr SdpResult kNetType = 18;
constexpr SdpResult kUri = 20;
constexpr SdpResult kTransport = 29;
constexpr SdpResult kFormat = 30;
constexpr SdpResult kOrigin = 52;
constexpr SdpResult kPhone = 53;
constexpr SdpResult kTime = 55;
constexpr SdpResult kZone = 56;
constexpr SdpResult kKey = 57;
constexpr SdpResult kMediaType = 59;
constexpr SdpResult kConnAddress = 60;

// Output of bounded size; once a piece does not fit nothing more is written.
struct Output {
  char* buffer;
  size_t length;
  size_t capacity;
  bool overflow;

  void put(std::string_view text) {
    if (overflow || text.empty()) return;
    if (text.size() > capacity - length) {
      overflow = true;
      return;
    }
    memcpy(buffer + length, text.data(), text.size());
    length += text.size();
  }
  // A number in decimal, written straight into the output.
  void put_uint(uint32_t value) {
    char digits[10];
    size_t n = 0;
    do {
      digits[sizeof digits - ++n] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    put(std::string_view(digits + sizeof digits - n, n));
  }
  void put_char(char c) { put(std::string_view(&c, 1)); }
  void line(const char* prefix, const char* text) {
    put(prefix);
    put(text);
    put("\r\n");
  }
};

// Whether a format may be written.
bool format_writable(uint32_t format) {
  switch (format) {
    case 0: case 1: case 4: case 8: case 9: case 13: case 15: case 18: case 31: case 34:
    case 9999: case SDP_FORMAT_TBCP:
      return true;
    default:
      return format >= 95 && format <= 128;
  }
}

void put_format(Output& out, uint32_t format) {
  if (format == SDP_FORMAT_TBCP) {
    out.put("TBCP");
  } else {
    out.put_uint(format);
  }
}

const char* transport_text(uint32_t transport) {
  switch (transport) {
    case SDP_TRANSPORT_UDP: return "UDP";
    case SDP_TRANSPORT_RTP_AVP: return "RTP/AVP";
    case SDP_TRANSPORT_SIP: return "sip";
    case SDP_TRANSPORT_TCP_MSRP: return "TCP/MSRP";
    default: return nullptr;
  }
}

const char* addr_type_text(uint32_t addrType) {
  return addrType == SDP_ADDR_IP4 ? "IP4" : addrType == SDP_ADDR_IP6 ? "IP6" : nullptr;
}

bool all_text_chars(const char* text) {
  for (; *text != 0; ++text) {
    if (!is_text_char(static_cast<unsigned char>(*text))) return false;
  }
  return true;
}

// Every character a text character; no non-alphanumeric character twice in a row but "//".
bool check_uri(const char* uri) {
  for (size_t i = 0; uri[i] != 0; ++i) {
    unsigned char c = static_cast<unsigned char>(uri[i]);
    if (!is_text_char(c)) return false;
    if (i > 0 && uri[i - 1] == uri[i] && !is_alnum(c) && c != '/') return false;
  }
  return true;
}

bool check_email_address(std::string_view address) {
  if (address.empty()) return false;
  int atSigns = 0;
  for (char ch : address) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (!is_alnum(c) && c != '.' && c != '-' && c != '@' && c != '_') return false;
    if (c == '@') ++atSigns;
  }
  char last = address.back();
  return atSigns == 1 && last != '-' && last != '@' && last != '.' && last != '_';
}

bool check_phone_number(std::string_view number) {
  auto separator = [](char c) { return c == ' ' || c == '-'; };
  if (number.size() < 2 || number[0] != '+' || separator(number.back())) return false;
  bool sawSeparator = false;
  for (size_t i = 1; i < number.size(); ++i) {
    char c = number[i];
    if (c == '+') return false;
    if (separator(c)) {
      if (separator(number[i - 1]) || number[i - 1] == '+') return false;
      sawSeparator = true;
    }
  }
  return sawSeparator;
}

bool is_key_char(unsigned char c) {
  return is_alnum(c) || c == ' ' || c == '\t' || strchr("-./:?#$&*=@[];^_`{}|+~", c) != nullptr;
}

// A domain name written unchanged, or an IPv4 literal in square brackets.
bool put_domain_form(Output& out, const char* address) {
  std::string_view text(address);
  if (!sdp::check_domain_name(text)) return false;
  bool literal = true;
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (!is_digit(static_cast<unsigned char>(text[i])) && text[i] != '.') literal = false;
  }
  if (!literal) {
    out.put(text);
    return true;
  }
  if (!sdp::check_ipv4(text)) return false;
  out.put("[");
  out.put(text);
  out.put("]");
  return true;
}

SdpResult write_origin(Output& out, const SdpOrigin& o) {
  for (const char* p = o.user; *p != 0; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == ' ' || c == '\t' || !is_text_char(c)) return kOrigin;
  }
  const char* addrType = addr_type_text(o.addrType);
  if (o.netType != SDP_NET_IN || addrType == nullptr) return kOrigin;
  out.put("o=");
  out.put(o.user);
  // The session id field is 16 bits; it is written as its unsigned value.
  out.put(" ");
  out.put_uint(static_cast<uint16_t>(o.sessionId));
  out.put(" ");
  out.put_uint(o.sessionVersion);
  out.put(" IN ");
  out.put(addrType);
  out.put(" ");
  if (o.addrType == SDP_ADDR_IP6) {
    out.put(o.address);
  } else if (sdp::check_ipv4_unicast(o.address)) {
    out.put(o.address);
  } else if (!put_domain_form(out, o.address)) {
    return kOrigin;
  }
  out.put("\r\n");
  return kOk;
}

SdpResult write_contact(Output& out, const char* prefix, const SdpContact& contact, bool phone) {
  bool valid = phone ? check_phone_number(contact.address) : check_email_address(contact.address);
  if (!valid) return phone ? kPhone : kEmail;
  out.put(prefix);
  if (contact.addressOnly != 0) {
    out.put(contact.address);
  } else {
    if (!all_text_chars(contact.name)) return phone ? kPhone : kEmail;
    if (contact.nameForm == 0) {
      out.put(contact.name);
      out.put("<");
      out.put(contact.address);
      out.put(">");
    } else if (contact.nameForm == 1) {
      out.put(contact.address);
      out.put("(");
      out.put(contact.name);
      out.put(")");
    } else {
      return phone ? kPhone : kEmail;
    }
  }
  out.put("\r\n");
  return kOk;
}

SdpResult write_connection(Output& out, const SdpConnection& conn) {
  if (conn.netType != SDP_NET_IN) return kNetType;
  const char* addrType = addr_type_text(conn.addrType);
  if (addrType == nullptr) return kConnAddrType;
  const SdpConnectionAddress& ca = conn.address;
  out.put("c=IN ");
  out.put(addrType);
  out.put(" ");
  switch (ca.kind) {
    case SDP_ADDRESS_MULTICAST:
      if (!sdp::check_ipv4_multicast(ca.address) || ca.ttl > 255) return kConnAddress;
      out.put(ca.address);
      out.put("/");
      out.put_uint(ca.ttl);
      if (ca.numAddresses != 0) {
        out.put("/");
        out.put_uint(ca.numAddresses);
      }
      break;
    case SDP_ADDRESS_UNICAST: {
      bool valid = ca.addrType == SDP_ADDR_IP6   ? sdp::check_ipv6(ca.address)
                   : ca.addrType == SDP_ADDR_IP4 ? sdp::check_ipv4_unicast(ca.address)
                                                 : false;
      if (!valid) return kConnAddress;
      out.put(ca.address);
      break;
    }
    case SDP_ADDRESS_DOMAIN:
      if (!put_domain_form(out, ca.address)) return kConnAddress;
      break;
    default:
      return kConnAddress;
  }
  out.put("\r\n");
  return kOk;
}

void write_bandwidths(Output& out, const SdpBandwidth* entries, uint16_t count) {
  for (uint16_t i = 0; i < count; ++i) {
    out.put("b=");
    out.put(entries[i].modifier);
    out.put(":");
    out.put_uint(entries[i].value);
    out.put("\r\n");
  }
}

SdpResult write_key(Output& out, const SdpKey& key) {
  switch (key.method) {
    case SDP_KEY_PROMPT:
      out.put("k=prompt\r\n");
      return kOk;
    case SDP_KEY_CLEAR:
    case SDP_KEY_BASE64:
      for (const char* p = key.key; *p != 0; ++p) {
        if (!is_key_char(static_cast<unsigned char>(*p))) return kKey;
      }
      out.line(key.method == SDP_KEY_CLEAR ? "k=clear:" : "k=base64:", key.key);
      return kOk;
    case SDP_KEY_URI:
      if (!check_uri(key.uri)) return kKey;
      out.line("k=uri:", key.uri);
      return kOk;
    default:
      return kKey;
  }
}

void write_attributes(Output& out, const SdpAttribute* attributes, uint16_t count) {
  for (uint16_t i = 0; i < count; ++i) {
    const SdpAttribute& a = attributes[i];
    if (a.unused != 0) continue;
    out.put("a=");
    out.put(a.name);
    if (a.kind == SDP_ATTRIB_KIND_VALUE) {
      out.put(":");
      out.put(a.value);
    }
    out.put("\r\n");
  }
}

// Checks that a time value prints with at least 9 digits (0 always may).
bool time_writable(uint32_t value) { return value == 0 || value >= 100000000u; }

SdpResult write_session(Output& out, const SdpSession& s) {
  SdpResult result;
  out.put("v=");
  out.put_uint(s.version);
  out.put("\r\n");
  if ((s.lineMask & SDP_LINE_O) && (result = write_origin(out, s.origin)) != kOk) return result;
  if (s.lineMask & SDP_LINE_S) out.line("s=", s.name);
  if (s.lineMask & SDP_LINE_I) out.line("i=", s.information);
  if (s.lineMask & SDP_LINE_U) {
    if (!check_uri(s.uri)) return kUri;
    out.line("u=", s.uri);
  }
  if (s.lineMask & SDP_LINE_E) {
    if (s.emailCount != 1) return kCount;
    if ((result = write_contact(out, "e=", s.email, false)) != kOk) return result;
  }
  if (s.lineMask & SDP_LINE_P) {
    if (s.phoneCount != 1) return kCount;
    if ((result = write_contact(out, "p=", s.phone, true)) != kOk) return result;
  }
  if ((s.lineMask & SDP_LINE_C) && (result = write_connection(out, s.connection)) != kOk) {
    return result;
  }
  if (s.lineMask & SDP_LINE_B) {
    if (s.bandwidthCount < 1 || s.bandwidthCount > SDP_MAX_BANDWIDTHS) return kCount;
    write_bandwidths(out, s.bandwidths, s.bandwidthCount);
  }
  if (s.lineMask & SDP_LINE_T) {
    if (s.timeCount != 1) return kCount;
    if (!time_writable(s.time.start) || !time_writable(s.time.stop)) return kTime;
    out.put("t=");
    out.put_uint(s.time.start);
    out.put(" ");
    out.put_uint(s.time.stop);
    out.put("\r\n");
  }
  if (s.lineMask & SDP_LINE_Z) {
    if (s.zoneCount != 1) return kCount;
    static const char kUnits[] = "dhms";
    if (s.zone.unit > 3) return kZone;
    out.put("z=");
    out.put_uint(s.zone.adjustment);
    out.put(s.zone.sign == 1 ? " -" : " ");
    out.put_uint(s.zone.offset);
    out.put_char(kUnits[s.zone.unit]);
    out.put(" \r\n");
  }
  if ((s.lineMask & SDP_LINE_K) && (result = write_key(out, s.key)) != kOk) return result;
  if (s.lineMask & SDP_LINE_A) {
    if (s.attributeCount > SDP_MAX_ATTRIBUTES) return kCount;
    write_attributes(out, s.attributes, s.attributeCount);
  }
  return kOk;
}

SdpResult write_media(Output& out, const SdpMedia& m) {
  const char* word = sdp_media_type_name(m.mediaType);
  if (word == nullptr) return kMediaType;
  const char* transport = transport_text(m.transport);
  if (transport == nullptr) return kTransport;
  out.put("m=");
  out.put(word);
  out.put(" ");
  out.put_uint(m.port);
  if (m.portCount != 0) {
    out.put("/");
    out.put_uint(m.portCount);
  }
  out.put(" ");
  out.put(transport);
  if (m.mediaType == SDP_MEDIA_MESSAGE) {
    out.put(" ");
    out.put(m.formatText);
  } else {
    if (m.formatCount < 1 || m.formatCount > SDP_MAX_FORMATS) return kSessions;
    for (uint16_t i = 0; i < m.formatCount; ++i) {
      if (!format_writable(m.formats[i])) return kFormat;
      out.put(" ");
      put_format(out, m.formats[i]);
    }
  }
  out.put("\r\n");
  if (m.informationAbsent == 0) out.line("i=", m.information);
  SdpResult result;
  if (m.connectionCount != 0) {
    if (m.connectionCount > 1) return kCount;
    if ((result = write_connection(out, m.connection)) != kOk) return result;
  }
  if (m.bandwidthCount != 0) {
    if (m.bandwidthCount > SDP_MAX_BANDWIDTHS) return kCount;
    write_bandwidths(out, m.bandwidths, m.bandwidthCount);
  }
  if (m.keyAbsent == 0 && (result = write_key(out, m.key)) != kOk) return result;
  if (m.attributeCount != 0) {
    if (m.attributeCount > SDP_MAX_ATTRIBUTES) return kCount;
    write_attributes(out, m.attributes, m.attributeCount);
  }
  return kOk;
}

SdpResult write_message(Output& out, const SdpMessage& msg) {
  if (msg.sessionCount > 1) return kSessions;
  if (msg.sessionCount == 0) return kOk;
  const SdpSession& s = msg.session;
  SdpResult result = write_session(out, s);
  if (result != kOk || s.mediaAbsent != 0) return result;
  if (s.mediaCount > SDP_MAX_MEDIA) return kSessions;
  for (const SdpMedia& media : s.media) {
    if (media.unused != 0) continue;
    if ((result = write_media(out, media)) != kOk) return result;
  }
  return kOk;
}

}  // namespace

extern "C" SdpResult sdp_build_message(const SdpMessage* msg, char* out, uint16_t* length,
                                       uint16_t capacity) {
  if (msg == nullptr || out == nullptr || length == nullptr) return SDP_RESULT_NULL_ARGUMENT;
  // The total length must stay countable in 16 bits.
  size_t room = static_cast<size_t>(UINT16_MAX) - *length;
  Output output{out, 0, capacity < room ? capacity : room, false};
  SdpResult result = write_message(output, *msg);
  *length = static_cast<uint16_t>(*length + output.length);
  if (output.overflow) {
    QEL_TRACE(QEL_TRACE_LEVEL_INFO, "sdp_build_message: text does not fit in %u characters\n", capacity);
    return SDP_RESULT_OUTPUT_FULL;
  }
  return result;
}

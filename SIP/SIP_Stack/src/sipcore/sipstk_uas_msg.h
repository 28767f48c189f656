// Reading a received request for the server side: its tags, Via, CSeq and header values,
// each bounded and checked before the server side acts on it.
#pragma once
#include <stdint.h>

#include <string>
#include <string_view>

#include "sipstk_parser.h"

namespace uas {

// Longest peer value the server side copies into a response entry or a session field.
constexpr size_t kMaxPeerValue = 1023;

const char* method_of(const msg_t* msg);
// The "tag" parameter of the From or To header; null when absent.
const char* from_tag(const msg_t* msg);
const char* to_tag(const msg_t* msg);
// The top Via's branch (null when none), sent-by host and port (5060 when the Via has none).
const char* top_branch(const msg_t* msg);
const char* top_host(const msg_t* msg);
uint32_t top_port(const msg_t* msg);
// Every Via as "Via: " and its text, joined by CR LF.
std::string via_text(const msg_t* msg);
// Every Record-Route value joined by ",".
std::string record_route_text(const msg_t* msg);
// A decimal number of at most 10 digits below 2^31; false for anything else.
bool read_number(const char* text, uint32_t* out);
// The CSeq number; false when it is not a number RFC 3261 allows.
bool cseq_number(const msg_t* msg, uint32_t* out);
const char* cseq_method(const msg_t* msg);
// The values of every header of that name (or its compact form) joined by ","; "" when none.
std::string joined_values(const msg_t* msg, const char* name);
// The first value of a header, or null.
const char* first_value(const msg_t* msg, const char* name);
// The value of the parameter `name` (compared without regard to case) among the
// ";"-separated parameters that follow a header value's first item, trimmed; "" for a
// parameter without "=". False when the parameter is absent. Reads only inside `value`.
bool header_param(std::string_view value, const char* name, std::string_view* out);
// Whether a comma list holds the option tag (compared without regard to case, trimmed).
bool list_has(const std::string& list, const char* tag);
// The first Contact's URI text, "" when there is none.
std::string contact_uri(const msg_t* msg);
// The From or To URI text.
std::string from_uri(const msg_t* msg);
std::string to_uri(const msg_t* msg);
// The content type as "type/subtype" and the whole Content-Type value with its parameters.
std::string content_type(const msg_t* msg);
std::string content_type_value(const msg_t* msg);

}  // namespace uas

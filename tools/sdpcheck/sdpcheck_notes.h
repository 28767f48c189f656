// What the SDP parser left out of a description it accepted: lines it skipped and fields it
// shortened, found by setting the input's lines against the parsed record.
#pragma once
#include <string>
#include <vector>

#include "sdp_message.h"

namespace sdpcheck {

// One "line N: ..." text for each line skipped or field shortened, in input order.
std::vector<std::string> parse_notes(const std::string& text, const SdpMessage& msg);

// Whether the text has a line that ends in LF without CR before it.
bool has_bare_lf(const std::string& text);

}  // namespace sdpcheck

// A small LZSS codec over the RFC 3485 static dictionary: the UDVM decoder (as assembly
// source) and the matching encoder, so that tests and benchmarks decompress real texts.
//
// Input bits, most significant first: 0 + 8 bits is a literal byte; 1 + 13 bits of offset
// + 6 bits of (length - 3) copies from the dictionary or the text decoded so far.
#pragma once
#include <string>

#include "udvm_asm.h"

namespace sigcomptest {

// The decoder; at its end it creates a state of its own bytecode (address and instruction
// 128, minimum access length 6) so that later messages can name it.
const std::string& lzss_decoder_source();
// The decoder assembled for address 128.
const Bytes& lzss_decoder();
// The encoded input bits for a text.
Bytes lzss_encode(const std::string& text);
// An INVITE with an SDP offer, as the handset sends it.
const std::string& sample_invite();
// The first bytes of the identifier of the decoder's bytecode state.
Bytes lzss_decoder_state_id();

}  // namespace sigcomptest

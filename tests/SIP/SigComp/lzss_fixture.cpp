/*
 * Supplies both halves of a bit-packed dictionary coder, so a test can compress a text and have
 * the UDVM expand it. lzss_encode searches the same dictionary-then-text window that the assembly
 * decoder builds in its memory, and BitWriter packs the resulting flags and fields. Field widths,
 * the length bias of 3 and the window layout must therefore change on both sides together. Source,
 * bytecode and sample text are function-local statics, built on first use and returned by
 * reference.
 */
#include "lzss_fixture.h"

#include <cstring>
#include <stdexcept>

#include "sigcomp_api.h"

namespace sigcomptest {

const std::string& lzss_decoder_source() {
  // COPY-OFFSET counts back from WRITE, and TEXT directly follows the dictionary (1024 + 4836 =
  // 5860), so one offset can reach from the text into the dictionary. At done, subtracting TEXT
  // turns WRITE into the text length that OUTPUT needs.
  static const std::string source = R"(
.equ DICTIONARY 1024
.equ TEXT 5860            ; DICTIONARY + 4836
.equ WRITE 72             ; next text byte to write
.equ FLAG 74
.equ VALUE 76
.equ LENGTH 78
start:
    STATE-ACCESS dictionary_id, 6, 0, 4836, DICTIONARY, 0
    LOAD WRITE, TEXT
next:
    INPUT-BITS 1, FLAG, done
    COMPARE [FLAG], 1, literal, match, match
literal:
    INPUT-BITS 8, VALUE, done
    COPY-LITERAL VALUE+1, 1, WRITE
    JUMP next
match:
    INPUT-BITS 13, VALUE, done
    INPUT-BITS 6, LENGTH, done
    ADD LENGTH, 3
    COPY-OFFSET [VALUE], [LENGTH], WRITE
    JUMP next
done:
    SUBTRACT WRITE, TEXT
    OUTPUT TEXT, [WRITE]
    END-MESSAGE 0, 0, code_end-start, 128, 128, 6, 0
dictionary_id:
    .byte 0xFB, 0xE5, 0x07, 0xDF, 0xE5, 0xE6
code_end:
)";
  return source;
}

const Bytes& lzss_decoder() {
  static const Bytes code = assemble(lzss_decoder_source(), 128);
  return code;
}

namespace {

class BitWriter {
 public:
  void put(uint32_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      // Earlier bits move up as each new one enters at the bottom, so put(5, 3) emits 1, 0, 1.
      current_ = static_cast<uint8_t>((current_ << 1) | ((value >> i) & 1));
      if (++used_ == 8) {
        out_.push_back(current_);
        current_ = 0;
        used_ = 0;
      }
    }
  }
  // A partial last byte gets at most seven pad bits, too few for a flag and its 13-bit offset; a
  // full one gets none.
  Bytes finish() {
    // Pad with 1 bits: a match flag without its offset ends the decoder at end of input.
    while (used_ != 0) put(1, 1);
    return out_;
  }

 private:
  Bytes out_;
  uint8_t current_ = 0;
  int used_ = 0;
};

}  // namespace

Bytes lzss_encode(const std::string& text) {
  const uint8_t* dictionary = Sigcomp_Static_Dictionary();
  if (dictionary == nullptr) throw std::runtime_error("no static dictionary");
  // The decoder's view: dictionary then text in one buffer.
  std::string window(reinterpret_cast<const char*>(dictionary), SIGCOMP_DICTIONARY_LENGTH);
  window += text;
  BitWriter bits;
  size_t at = SIGCOMP_DICTIONARY_LENGTH;
  while (at < window.size()) {
    size_t bestLength = 0;
    size_t bestOffset = 0;
    // Six bits hold 0 to 63, which with the bias of 3 gives 66; 13 bits limit the offset to 8191.
    const size_t maxLength = std::min<size_t>(66, window.size() - at);
    const size_t farthest = std::min<size_t>(at, 8191);
    for (size_t offset = 1; offset <= farthest; ++offset) {
      size_t length = 0;
      // Overlapping matches repeat the bytes just written, as COPY-OFFSET does.
      while (length < maxLength && window[at - offset + length] == window[at + length]) ++length;
      // The strict comparison keeps the nearest of equally long matches.
      if (length > bestLength) {
        bestLength = length;
        bestOffset = offset;
        if (length == maxLength) break;
      }
    }
    // A match costs 20 bits against 27 for three literals, but two literals cost only 18. The
    // threshold also keeps bestLength - 3 from going negative.
    if (bestLength >= 3) {
      bits.put(1, 1);
      bits.put(static_cast<uint32_t>(bestOffset), 13);
      bits.put(static_cast<uint32_t>(bestLength - 3), 6);
      at += bestLength;
    } else {
      bits.put(0, 1);
      bits.put(static_cast<uint8_t>(window[at]), 8);
      ++at;
    }
  }
  return bits.finish();
}

const std::string& sample_invite() {
  static const std::string text =
      "INVITE sip:01012345678@ims.example.net SIP/2.0\r\n"
      "Via: SIP/2.0/UDP 127.0.0.2:5060;branch=z9hG4bK7f3a9c1e2d;comp=sigcomp\r\n"
      "Max-Forwards: 70\r\n"
      "Route: <sip:127.0.0.1:5060;lr>\r\n"
      "From: <sip:01098765432@ims.example.net>;tag=4c1d7e9a\r\n"
      "To: <sip:01012345678@ims.example.net>\r\n"
      "Call-ID: 8f2b6c4e1a9d3f70@127.0.0.2\r\n"
      "CSeq: 1 INVITE\r\n"
      "Contact: <sip:01098765432@127.0.0.2:5060;comp=sigcomp>;+g.3gpp.csi.voip\r\n"
      "Accept-Contact: *;+g.3gpp.csi.voip\r\n"
      "Allow: INVITE, ACK, CANCEL, BYE, UPDATE, OPTIONS\r\n"
      "Supported: 100rel, timer\r\n"
      "User-Agent: VoIP handset\r\n"
      "Content-Type: application/sdp\r\n"
      "Content-Length: 229\r\n"
      "\r\n"
      "v=0\r\n"
      "o=- 3894127 3894127 IN IP4 127.0.0.2\r\n"
      "s=-\r\n"
      "c=IN IP4 127.0.0.2\r\n"
      "t=0 0\r\n"
      "m=audio 40000 RTP/AVP 0 8 13 101\r\n"
      "a=rtpmap:0 PCMU/8000\r\n"
      "a=rtpmap:8 PCMA/8000\r\n"
      "a=rtpmap:13 CN/8000\r\n"
      "a=rtpmap:101 telephone-event/8000\r\n"
      "a=fmtp:101 0-15\r\n"
      "a=ptime:20\r\n"
      "a=sendrecv\r\n";
  return text;
}

Bytes lzss_decoder_state_id() {
  const Bytes& code = lzss_decoder();
  uint8_t id[SIGCOMP_STATE_ID_LENGTH];
  // Address, instruction and minimum access length enter the hash, so they must equal the
  // END-MESSAGE operands of the decoder.
  Sigcomp_State_Id(static_cast<uint16_t>(code.size()), 128, 128, 6, code.data(), id);
  return Bytes(id, id + SIGCOMP_STATE_ID_LENGTH);
}

}  // namespace sigcomptest

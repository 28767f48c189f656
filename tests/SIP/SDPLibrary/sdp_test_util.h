// Helpers for the SDP library tests: parse a text into a fresh record, write a record out.
#pragma once
#include <string.h>

#include <memory>
#include <string>

#include "sdp_message.h"

namespace sdptest {

// Moves SDP data between text and records for tests, freeing each record automatically. parse()
// fills a record from fresh() and returns it with the library's result and offset, while write()
// builds into a temporary buffer and returns the text. Neither checks the result, so the calling
// test must assert on it.
struct MessageDeleter {
  void operator()(SdpMessage* msg) const { sdp_free_message(&msg); }
};
using Message = std::unique_ptr<SdpMessage, MessageDeleter>;

inline Message fresh() { return Message(sdp_alloc_message()); }

struct Parsed {
  SdpResult result;
  uint16_t offset;
  Message msg;
};

inline Parsed parse(const std::string& text) {
  Parsed p{0, 0, fresh()};
  // The size is narrowed to 16 bits, so texts must stay below 65536 bytes.
  p.result = sdp_parse_message(p.msg.get(), text.c_str(), &p.offset,
                               static_cast<uint16_t>(text.size()));
  return p;
}

struct Written {
  SdpResult result;
  std::string text;
};

inline Written write(const SdpMessage* msg, uint16_t capacity = 16384) {
  std::unique_ptr<char[]> buffer(new char[capacity == 0 ? 1 : capacity]);
  // Must start at 0, because sdp_build_message adds to the value it finds.
  uint16_t length = 0;
  Written w;
  w.result = sdp_build_message(msg, buffer.get(), &length, capacity);
  w.text.assign(buffer.get(), length);
  return w;
}

// A typical offer of the handset's own template.
inline const char* kOffer =
    "v=0\r\n"
    "o=alice 0 0 IN IP4 127.0.0.2\r\n"
    "s=-\r\n"
    "i=IMS VoiP Session\r\n"
    "c=IN IP4 127.0.0.2\r\n"
    "t=0 0\r\n"
    "m=audio 25000 RTP/AVP 0 8 13 101\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-16\r\n"
    "a=ptime:20\r\n"
    "a=sendrecv\r\n";

}  // namespace sdptest

// Fuzz target of the SDP library: parse any text; when it parses, write it into buffers of
// an exact size (too small ones included), parse the written text again and check that a
// second write gives the same text.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "sdp_message.h"

namespace {

struct Freer {
  void operator()(SdpMessage* msg) const { sdp_free_message(&msg); }
};
using Message = std::unique_ptr<SdpMessage, Freer>;

// Writes into a heap buffer of exactly `capacity` characters.
SdpResult build(const SdpMessage* msg, uint16_t capacity, std::string* text) {
  std::unique_ptr<char[]> buffer(new char[capacity == 0 ? 1 : capacity]);
  uint16_t length = 0;
  SdpResult result = sdp_build_message(msg, buffer.get(), &length, capacity);
  if (length > capacity) abort();
  text->assign(buffer.get(), length);
  return result;
}

SdpResult parse(const std::string& text, uint16_t length, Message* out) {
  Message msg(sdp_alloc_message());
  if (!msg) abort();
  uint16_t offset = 0;
  SdpResult result = sdp_parse_message(msg.get(), text.c_str(), &offset, length);
  *out = std::move(msg);
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 8192) return 0;
  // The first two bytes choose a length given to the parser and a writer capacity.
  uint16_t declared = static_cast<uint16_t>(data[0] % 2 == 0 ? size - 2 : (size - 2) / 2);
  uint16_t smallCapacity = static_cast<uint16_t>(data[1] * 4);
  std::string text(reinterpret_cast<const char*>(data + 2), size - 2);

  Message first;
  if (parse(text, declared, &first) != 0) return 0;
  std::string partial;
  build(first.get(), smallCapacity, &partial);

  std::string written;
  if (build(first.get(), UINT16_MAX, &written) != 0) return 0;
  Message second;
  if (parse(written, static_cast<uint16_t>(written.size()), &second) != 0) return 0;
  std::string again;
  if (build(second.get(), UINT16_MAX, &again) != 0) return 0;
  if (again != written) abort();
  return 0;
}

// Fuzz target of the SDP offer/answer: any description as a peer's offer or answer, then the
// description this side would send, a second description of the peer negotiated against
// what the first left, and the session's release. The first byte picks offer or answer and
// where the second description starts.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "sipstk_sdpoa.h"

namespace {

const char kTemplate[] =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.2\r\ns=-\r\nc=IN IP4 127.0.0.2\r\nt=0 0\r\n"
    "m=audio 4000 RTP/AVP 0 8 13 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-16\r\na=sendrecv\r\n";

void send_text() {
  char out[SDP_OA_TEXT_SIZE];
  uint16_t length = 0;
  QEL_Sdp_GetNewSdp(0, "+g.3gpp.csi.voip", 0, 0, out, &length);
  if (length >= SDP_OA_TEXT_SIZE || out[length] != 0) abort();
  length = 0;
  Sdp_BuildZeroPortCopy(0, 0, out, &length);
  if (length >= SDP_OA_TEXT_SIZE) abort();
}

int received(bool offer, const std::string& text) {
  uint16_t errPos = 0;
  uint32_t msrp = 0;
  const uint16_t length = static_cast<uint16_t>(text.size());
  return offer ? offerReceived(0, "+g.3gpp.csi.voip", 0, 0, text.data(), &errPos, length, 1, &msrp)
               : answerReceived(0, "+g.3gpp.csi.voip", 0, 0, text.data(), &errPos, length, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  static bool registered = [] {
    uint16_t errPos = 0;
    return QEL_Sdp_SetSuperSdp(0, "+g.3gpp.csi.voip", kTemplate, &errPos, sizeof kTemplate - 1) == 0;
  }();
  if (!registered) abort();
  const bool offer = (data[0] & 1) != 0;
  const bool ourOfferFirst = (data[0] & 2) != 0;
  std::string all(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t split = (static_cast<size_t>(data[0]) >> 2) * all.size() / 64;
  if (ourOfferFirst) send_text();
  received(offer, all.substr(0, split));
  send_text();
  received(true, all.substr(split));
  send_text();
  releaseSessionSdp(0, 0);
  return 0;
}

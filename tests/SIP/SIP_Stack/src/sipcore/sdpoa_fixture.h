// The offer/answer tables emptied around each test, the handset's offer template registered,
// and helpers that feed a peer's description and read back the one this side sends.
#pragma once
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "sipstk_sdpoa.h"

namespace sdpoatest {

// The profile's offer template: PCMU, PCMA, comfort noise and telephone-event.
inline const char* const kTemplate =
    "v=0\r\n"
    "o=- 1 1 IN IP4 127.0.0.2\r\n"
    "s=-\r\n"
    "c=IN IP4 127.0.0.2\r\n"
    "t=0 0\r\n"
    "m=audio 4000 RTP/AVP 0 8 13 101\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-16\r\n"
    "a=sendrecv\r\n";

inline const char* const kVoipTag = "+g.3gpp.csi.voip";

// A peer's description: session version, audio formats and extra media-level lines.
inline std::string peer_sdp(int version, const std::string& formats, const std::string& audioLines = "",
                            const std::string& sessionLines = "", const std::string& moreMedia = "") {
  return "v=0\r\no=peer 7 " + std::to_string(version) +
         " IN IP4 127.0.0.9\r\ns=call\r\nc=IN IP4 127.0.0.9\r\nt=0 0\r\n" + sessionLines +
         "m=audio 5000 RTP/AVP " + formats + "\r\n" + audioLines + moreMedia;
}

inline void clear_tables() {
  for (int s = 0; s < SDP_OA_SESSIONS; s++)
    for (int d = 0; d < SDP_OA_DIALOGS; d++) releaseSessionSdp(static_cast<int16_t>(s), static_cast<uint8_t>(d));
  for (SdpMessage*& entry : super_sdp) sdp_free_message(&entry);
  media_started = 0;
}

class SdpOfferAnswer : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_tables();
    uint16_t errPos = 0;
    ASSERT_EQ(QEL_Sdp_SetSuperSdp(0, kVoipTag, kTemplate, &errPos, static_cast<uint16_t>(strlen(kTemplate))), 0);
  }
  void TearDown() override { clear_tables(); }

  int offer(const std::string& text, int16_t session = 0, uint8_t dialog = 0) {
    uint16_t errPos = 0;
    uint32_t msrp = 7;
    return offerReceived(0, kVoipTag, session, dialog, text.data(), &errPos,
                         static_cast<uint16_t>(text.size()), 1, &msrp);
  }
  // The SDP this side sends next for the session and dialog ("" when it fails).
  std::string sent(int16_t session = 0, uint8_t dialog = 0) {
    char out[SDP_OA_TEXT_SIZE];
    uint16_t length = 0;
    if (QEL_Sdp_GetNewSdp(0, kVoipTag, session, dialog, out, &length) != 0) return "";
    return std::string(out, length);
  }
  static bool has_line(const std::string& sdp, const std::string& line) {
    return sdp.find(line + "\r\n") != std::string::npos;
  }
};

}  // namespace sdpoatest

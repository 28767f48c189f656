// The VoIP profile: the SDP offer template and the two media settings it derives, and the
// checks that keep a bad login or server text from reaching the wire.
#include "qel_ims_profile.h"

#include <gtest/gtest.h>

#include <string>

#include "profile_helpers.h"
#include "qel_ims_call.h"
#include "qel_trace.h"
#include "trace_reader.h"

namespace {

struct TemplateCase {
  std::map<std::string, std::string> profile;
  int expiry;
  int serverType;
  int vadMode;
  int dtmfMode;
  std::string media;   // the m= line
  std::string codecs;  // the rtpmap/fmtp lines, then a=sendrecv
};

TEST(QelImsProfile, TemplateAndMediaSettingsFollowTheProfile) {
  const std::string pcmuFirst = "a=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n";
  const std::string events = "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-16\r\n";
  const TemplateCase cases[] = {
      // the settings program's defaults
      {{{"RegisterExpire", "600"}, {"MediaPort", "25000"}, {"CodecName", "0"}, {"VAD", "0"}, {"DTMF", "1"}},
       600, 0, 2, 0, "m=audio 25000 RTP/AVP 0 8 101\r\n", pcmuFirst + events},
      // nothing stored
      {{}, 3600, 0, 2, 1, "m=audio 10000 RTP/AVP 0 8\r\n", pcmuFirst},
      {{{"RegisterExpire", "29"}, {"MediaPort", "1099"}}, 3600, 0, 2, 1, "m=audio 10000 RTP/AVP 0 8\r\n", pcmuFirst},
      {{{"RegisterExpire", "3601"}, {"MediaPort", "60001"}}, 3600, 0, 2, 1, "m=audio 10000 RTP/AVP 0 8\r\n",
       pcmuFirst},
      {{{"RegisterExpire", "30"}, {"MediaPort", "1100"}}, 30, 0, 2, 1, "m=audio 1100 RTP/AVP 0 8\r\n", pcmuFirst},
      {{{"RegisterExpire", "3600"}, {"MediaPort", "60000"}}, 3600, 0, 2, 1, "m=audio 60000 RTP/AVP 0 8\r\n",
       pcmuFirst},
      // the port is written as the checked number, never as the stored text
      {{{"MediaPort", "2000%s%n"}}, 3600, 0, 2, 1, "m=audio 2000 RTP/AVP 0 8\r\n", pcmuFirst},
      {{{"CodecName", "1"}, {"VAD", "1"}, {"DTMF", "0"}}, 3600, 0, 2, 1, "m=audio 10000 RTP/AVP 8 0 13\r\n",
       "a=rtpmap:8 PCMA/8000\r\na=rtpmap:0 PCMU/8000\r\n"},
      {{{"ServerType", "5"}, {"VAD", "1"}}, 3600, 0, 2, 1, "m=audio 10000 RTP/AVP 0 8 13\r\n", pcmuFirst},
      {{{"ServerType", "-1"}}, 3600, 0, 2, 1, "m=audio 10000 RTP/AVP 0 8\r\n", pcmuFirst},
      {{{"ServerType", "1"}, {"VAD", "0"}}, 3600, 1, 0, 1, "m=audio 10000 RTP/AVP 0 8\r\n", pcmuFirst},
      {{{"ServerType", "1"}, {"VAD", "1"}, {"DTMF", "1"}}, 3600, 1, 1, 0, "m=audio 10000 RTP/AVP 0 8 13 101\r\n",
       pcmuFirst + events},
      {{{"ServerType", "4"}, {"VAD", "1"}}, 3600, 4, 2, 1, "m=audio 10000 RTP/AVP 0 8 13\r\n", pcmuFirst},
  };
  for (const TemplateCase& c : cases) {
    imstest::set_profile(c.profile);
    VadMode = -1;
    DtmfMode = -1;
    char sdp[QEL_SDP_TEMPLATE_BYTES];
    int expiry = 0, serverType = -1;
    ASSERT_EQ(QelIms_BuildSdpTemplate(sdp, &expiry, &serverType), 1);
    const std::string expected = "v=0\r\no=%s 0 0 IN IP4 %s\r\ns=-\r\ni=IMS VoiP Session\r\nc=IN IP4 %s\r\nt=0 0\r\n" +
                                 c.media + c.codecs + "a=sendrecv\r\n";
    const std::string where = "profile row with media line " + c.media;
    EXPECT_EQ(sdp, expected) << where;
    EXPECT_EQ(expiry, c.expiry) << where;
    EXPECT_EQ(serverType, c.serverType) << where;
    EXPECT_EQ(VadMode, c.vadMode) << where;
    EXPECT_EQ(DtmfMode, c.dtmfMode) << where;
  }
}

TEST(QelImsProfile, LoginAndServerDetailsAreReadWhole) {
  const std::string longNumber(60, '7');
  imstest::set_profile({{"Number", longNumber}, {"Password", "s3cret-pw"}, {"Address", "proxy.example.net"},
                        {"DomainName", "example.net"}, {"Port", "5070x"}});
  char number[QEL_PROFILE_TEXT_BYTES], password[QEL_PROFILE_TEXT_BYTES];
  EXPECT_EQ(QelIms_GetLoginDetails(number, password), 1);
  // A text longer than the accepted bound is read whole, so the check refuses it.
  EXPECT_EQ(std::string(number), longNumber);
  EXPECT_EQ(std::string(password), "s3cret-pw");
  char address[QEL_PROFILE_TEXT_BYTES], domain[QEL_PROFILE_TEXT_BYTES];
  int port = 0;
  EXPECT_EQ(QelIms_GetConfigDetails(address, &port, domain), 1);
  EXPECT_EQ(std::string(address), "proxy.example.net");
  EXPECT_EQ(std::string(domain), "example.net");
  EXPECT_EQ(port, 5070);

  imstest::set_profile({});
  EXPECT_EQ(QelIms_GetLoginDetails(number, password), 0);
  EXPECT_EQ(std::string(number), "");
  EXPECT_EQ(std::string(password), "");
  EXPECT_EQ(QelIms_GetConfigDetails(address, &port, domain), 0);
  EXPECT_EQ(port, 0);
  EXPECT_EQ(QelIms_GetLoginDetails(nullptr, password), 0);
}

TEST(QelImsProfile, PasswordNeverReachesTheTrace) {
  imstest::clear_trace();
  imstest::set_profile({{"Number", "2001"}, {"Password", "Zq9-unique-pw"}});
  char number[QEL_PROFILE_TEXT_BYTES], password[QEL_PROFILE_TEXT_BYTES];
  ASSERT_EQ(QelIms_GetLoginDetails(number, password), 1);
  qel_trace(QEL_TRACE_LEVEL_ERROR, __FILE__, __LINE__, "digest with %s\n", password);
  const std::string trace = imstest::read_trace();
  EXPECT_EQ(trace.find("Zq9-unique-pw"), std::string::npos);
  EXPECT_NE(trace.find("digest with ****"), std::string::npos);
}

struct CheckCase {
  const char* text;
  int number, password, host;
};

TEST(QelImsProfile, ChecksAcceptOnlyWholeValidTexts) {
  const std::string l29(29, '1'), l30(30, '1'), h63(63, 'a'), h64(64, 'a');
  const CheckCase cases[] = {
      {"2001", 1, 1, 1},
      {"", 0, 0, 0},
      {l29.c_str(), 1, 1, 1},
      {l30.c_str(), 0, 0, 1},
      {h63.c_str(), 0, 0, 1},
      {h64.c_str(), 0, 0, 0},
      {"alice.smith", 1, 1, 1},
      {"+49-30;x=1", 1, 1, 0},
      {"a%20b", 1, 1, 0},
      {"a%2", 0, 1, 0},
      {"20 01", 0, 1, 0},
      {"2001\r\nVia: x", 0, 1, 0},
      {"2001@example.net", 0, 1, 0},
      {"<sip:2001>", 0, 1, 0},
      {"20\"01", 0, 1, 0},
      {"2001#", 0, 1, 0},
      {"127.0.0.1", 1, 1, 1},
      {"proxy.example.net", 1, 1, 1},
      {"-proxy.net", 1, 1, 0},
      {"proxy-.net", 1, 1, 0},
      {"proxy..net", 1, 1, 0},
      {".proxy", 1, 1, 0},
      {"proxy.net.", 1, 1, 0},
      {"proxy_1.net", 1, 1, 0},
      {"a%s%n", 0, 1, 0},
  };
  for (const CheckCase& c : cases) {
    EXPECT_EQ(QelIms_CheckNumber(c.text), c.number) << '"' << c.text << '"';
    EXPECT_EQ(QelIms_CheckPassword(c.text), c.password) << '"' << c.text << '"';
    EXPECT_EQ(QelIms_CheckHostName(c.text), c.host) << '"' << c.text << '"';
  }
  EXPECT_EQ(QelIms_CheckNumber(nullptr), 0);
  EXPECT_EQ(QelIms_CheckPassword(nullptr), 0);
  EXPECT_EQ(QelIms_CheckHostName(nullptr), 0);
  for (int port : {0, -1, 65536}) EXPECT_EQ(QelIms_CheckPort(port), 0) << port;
  for (int port : {1, 5060, 65535}) EXPECT_EQ(QelIms_CheckPort(port), 1) << port;
}

}  // namespace

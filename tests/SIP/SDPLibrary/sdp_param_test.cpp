// Session and media parameter accessors.
#include <gtest/gtest.h>

#include <string>

#include "sdp_test_util.h"

namespace {

using sdptest::parse;
using sdptest::write;

const std::string kText =
    "v=0\r\n"
    "o=alice 12 34 IN IP4 10.0.0.1\r\n"
    "s=Call\r\n"
    "c=IN IP4 10.0.0.1\r\n"
    "t=0 0\r\n"
    "m=audio 5000 RTP/AVP 0 8 101\r\n"
    "b=AS:64\r\n"
    "b=AS:80\r\n";

TEST(SdpSessionParam, SetThenGetTable) {
  auto p = parse(kText);
  ASSERT_EQ(p.result, 0);
  SdpMessage* m = p.msg.get();
  uint32_t u32 = 0;
  int16_t i16 = 0;
  char text[SDP_TEXT_SIZE];

  struct U32Case {
    SdpSessionParam id;
    uint32_t value;
  };
  for (U32Case c : {U32Case{SDP_SESSION_PARAM_VERSION, 3}, {SDP_SESSION_PARAM_SESSION_VERSION, 99},
                    {SDP_SESSION_PARAM_NET_TYPE, 0}, {SDP_SESSION_PARAM_ADDR_TYPE, 1},
                    {SDP_SESSION_PARAM_START_TIME, 3000000000u}, {SDP_SESSION_PARAM_STOP_TIME, 4000000000u}}) {
    SCOPED_TRACE(c.id);
    ASSERT_EQ(sdp_set_session_param(m, c.id, &c.value), 0);
    ASSERT_EQ(sdp_get_session_param(m, c.id, &u32), 0);
    EXPECT_EQ(u32, c.value);
  }
  // Network and address types go to the origin and the session connection alike.
  EXPECT_EQ(m->session.connection.addrType, 1u);
  EXPECT_EQ(m->session.origin.addrType, 1u);

  i16 = -2;
  ASSERT_EQ(sdp_set_session_param(m, SDP_SESSION_PARAM_SESSION_ID, &i16), 0);
  i16 = 0;
  ASSERT_EQ(sdp_get_session_param(m, SDP_SESSION_PARAM_SESSION_ID, &i16), 0);
  EXPECT_EQ(i16, -2);

  struct TextCase {
    SdpSessionParam id;
    const char* value;
  };
  for (TextCase c : {TextCase{SDP_SESSION_PARAM_ORIGIN_USER, "bob"},
                     {SDP_SESSION_PARAM_ORIGIN_ADDRESS, "10.9.8.7"},
                     {SDP_SESSION_PARAM_SESSION_NAME, "name"},
                     {SDP_SESSION_PARAM_INFORMATION, "info"},
                     {SDP_SESSION_PARAM_URI, "http://u"},
                     {SDP_SESSION_PARAM_EMAIL, "a@b.c"}}) {
    SCOPED_TRACE(c.id);
    ASSERT_EQ(sdp_set_session_param(m, c.id, c.value), 0);
    ASSERT_EQ(sdp_get_session_param(m, c.id, text), 0);
    EXPECT_STREQ(text, c.value);
  }
  EXPECT_EQ(m->session.email.addressOnly, 1u);

  SdpPhoneValue phone{{1, 617, 5556011}};
  ASSERT_EQ(sdp_set_session_param(m, SDP_SESSION_PARAM_PHONE, &phone), 0);
  EXPECT_STREQ(m->session.phone.address, "+1-617-5556011");
  SdpPhoneValue back{};
  ASSERT_EQ(sdp_get_session_param(m, SDP_SESSION_PARAM_PHONE, &back), 0);
  EXPECT_EQ(back.parts[0], 1);
  EXPECT_EQ(back.parts[1], 617);
  EXPECT_EQ(back.parts[2], 5556011);

  SdpConnectionAddress ca{};
  ca.kind = SDP_ADDRESS_MULTICAST;
  strcpy(ca.address, "224.2.1.1");
  ca.ttl = 5;
  ca.noCount = 0;
  ca.numAddresses = 2;
  ASSERT_EQ(sdp_set_session_param(m, SDP_SESSION_PARAM_CONNECTION, &ca), 0);
  SdpConnectionAddress got{};
  ASSERT_EQ(sdp_get_session_param(m, SDP_SESSION_PARAM_CONNECTION, &got), 0);
  EXPECT_STREQ(got.address, "224.2.1.1");
  EXPECT_EQ(got.ttl, 5);
  EXPECT_EQ(got.numAddresses, 2);
}

TEST(SdpSessionParam, Failures) {
  auto p = parse(kText);
  SdpMessage* m = p.msg.get();
  uint32_t value = 1;
  EXPECT_EQ(sdp_set_session_param(nullptr, SDP_SESSION_PARAM_VERSION, &value), 74);
  EXPECT_EQ(sdp_set_session_param(m, SDP_SESSION_PARAM_VERSION, nullptr), 74);
  EXPECT_EQ(sdp_set_session_param(m, static_cast<SdpSessionParam>(19), &value), 66);
  EXPECT_EQ(sdp_get_session_param(nullptr, SDP_SESSION_PARAM_VERSION, &value), 74);
  EXPECT_EQ(sdp_get_session_param(m, static_cast<SdpSessionParam>(19), &value), 66);
  EXPECT_EQ(sdp_get_session_param(m, SDP_SESSION_PARAM_VERSION, nullptr), 0);
  EXPECT_EQ(sdp_get_session_param(m, SDP_SESSION_PARAM_CONNECTION, nullptr), 74);
  // No bandwidth entry: all ones and 66.
  EXPECT_EQ(sdp_get_session_param(m, SDP_SESSION_PARAM_BW_CT, &value), 66);
  EXPECT_EQ(value, 4294967295u);
  // Empty connection address.
  auto bare = sdptest::fresh();
  SdpConnectionAddress ca{};
  EXPECT_EQ(sdp_get_session_param(bare.get(), SDP_SESSION_PARAM_CONNECTION, &ca), 66);
}

// Values that do not fit their field are refused and the field is left as it was.
TEST(SdpSessionParam, CapacityRefusals) {
  auto p = parse(kText);
  SdpMessage* m = p.msg.get();
  struct Case {
    SdpSessionParam id;
    size_t fits;  // longest text that fits
    const char* field;
  };
  const Case cases[] = {
      {SDP_SESSION_PARAM_ORIGIN_USER, 59, m->session.origin.user},
      {SDP_SESSION_PARAM_ORIGIN_ADDRESS, 39, m->session.origin.address},
      {SDP_SESSION_PARAM_SESSION_NAME, 79, m->session.name},
      {SDP_SESSION_PARAM_INFORMATION, 79, m->session.information},
      {SDP_SESSION_PARAM_URI, 19, m->session.uri},
      {SDP_SESSION_PARAM_EMAIL, 19, m->session.email.address},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    std::string fits(c.fits, 'x');
    ASSERT_EQ(sdp_set_session_param(m, c.id, fits.c_str()), 0);
    EXPECT_EQ(std::string(c.field), fits);
    std::string tooLong(c.fits + 1, 'y');
    EXPECT_EQ(sdp_set_session_param(m, c.id, tooLong.c_str()), SDP_RESULT_NO_ROOM);
    EXPECT_EQ(std::string(c.field), fits);
  }
  SdpPhoneValue phone{{-2147483647, -2147483647, 1}};  // "+-2147483647-..." needs 25 characters
  strcpy(m->session.phone.address, "+1-2-3");
  EXPECT_EQ(sdp_set_session_param(m, SDP_SESSION_PARAM_PHONE, &phone), SDP_RESULT_NO_ROOM);
  EXPECT_STREQ(m->session.phone.address, "+1-2-3");
  SdpConnectionAddress ca{};
  memset(ca.address, 'a', sizeof(ca.address));  // no terminator
  EXPECT_EQ(sdp_set_session_param(m, SDP_SESSION_PARAM_CONNECTION, &ca), SDP_RESULT_NO_ROOM);
  uint32_t kbps = 10;
  for (int i = 0; i < SDP_MAX_BANDWIDTHS; ++i) {
    ASSERT_EQ(sdp_set_session_param(m, SDP_SESSION_PARAM_BW_RR, &kbps), 0);
  }
  EXPECT_EQ(sdp_set_session_param(m, SDP_SESSION_PARAM_BW_RR, &kbps), SDP_RESULT_NO_ROOM);
  EXPECT_EQ(m->session.bandwidthCount, SDP_MAX_BANDWIDTHS);
}

TEST(SdpSessionParam, VersionReachesTheOriginLineOnlyWhenPresent) {
  auto p = parse(kText);
  uint32_t version = 35;
  ASSERT_EQ(sdp_set_session_param(p.msg.get(), SDP_SESSION_PARAM_SESSION_VERSION, &version), 0);
  EXPECT_NE(write(p.msg.get()).text.find("o=alice 12 35 IN IP4 10.0.0.1\r\n"), std::string::npos);
  auto noOrigin = parse("v=0\r\ns=-\r\n");
  ASSERT_EQ(sdp_set_session_param(noOrigin.msg.get(), SDP_SESSION_PARAM_SESSION_VERSION, &version), 0);
  EXPECT_EQ(write(noOrigin.msg.get()).text, "v=0\r\ns=-\r\n");
  uint32_t netType = 1;
  ASSERT_EQ(sdp_set_session_param(p.msg.get(), SDP_SESSION_PARAM_NET_TYPE, &netType), 0);
  EXPECT_EQ(p.msg->session.connection.netType, 1u);
}

TEST(SdpMediaParam, GetAndSet) {
  auto p = parse(kText);
  SdpMessage* m = p.msg.get();
  uint16_t port = 0;
  ASSERT_EQ(sdp_get_media_param(m, SDP_MEDIA_PARAM_PORT, 0, &port), 0);
  EXPECT_EQ(port, 5000);
  port = 0;
  ASSERT_EQ(sdp_set_media_param(m, SDP_MEDIA_PARAM_PORT, 0, &port), 0);
  EXPECT_NE(write(m).text.find("m=audio 0 RTP/AVP 0 8 101\r\n"), std::string::npos);

  SdpFormatList list{};
  ASSERT_EQ(sdp_get_media_param(m, SDP_MEDIA_PARAM_FORMATS, 0, &list), 0);
  ASSERT_EQ(list.count, 3);
  EXPECT_EQ(list.formats[2], 101u);
  SdpFormatList two{{8, 13}, 2};
  ASSERT_EQ(sdp_set_media_param(m, SDP_MEDIA_PARAM_FORMATS, 0, &two), 0);
  EXPECT_EQ(m->session.media[0].formatCount, 2);
  EXPECT_EQ(m->session.media[0].formatCountCopy, 2);

  uint32_t kbps = 0;
  ASSERT_EQ(sdp_get_media_param(m, SDP_MEDIA_PARAM_BW_AS, 0, &kbps), 0);
  EXPECT_EQ(kbps, 80u);  // the last AS entry
  EXPECT_EQ(sdp_get_media_param(m, SDP_MEDIA_PARAM_BW_CT, 0, &kbps), 66);

  SdpConnectionAddress ca{};
  ca.kind = SDP_ADDRESS_UNICAST;
  strcpy(ca.address, "10.0.0.5");
  ca.noCount = 1;
  ASSERT_EQ(sdp_set_media_param(m, SDP_MEDIA_PARAM_CONNECTION, 0, &ca), 0);
  EXPECT_EQ(m->session.media[0].connectionCount, 0);  // not changed by CONNECTION
  uint32_t addrType = SDP_ADDR_IP4;
  ASSERT_EQ(sdp_set_media_param(m, SDP_MEDIA_PARAM_ADDR_TYPE, 0, &addrType), 0);
  EXPECT_EQ(m->session.media[0].connectionCount, 1);
  SdpConnectionAddress got{};
  ASSERT_EQ(sdp_get_media_param(m, SDP_MEDIA_PARAM_CONNECTION, 0, &got), 0);
  EXPECT_STREQ(got.address, "10.0.0.5");

  uint32_t type = SDP_MEDIA_VIDEO;
  ASSERT_EQ(sdp_set_media_param(m, SDP_MEDIA_PARAM_MEDIA_TYPE, 1, &type), 0);
  EXPECT_EQ(sdp_is_media_unused(m, 1), 0);
}

TEST(SdpMediaParam, FailureTable) {
  auto p = parse(kText);
  SdpMessage* m = p.msg.get();
  uint32_t value = 0;
  struct Case {
    const char* what;
    SdpResult got;
    SdpResult expected;
  };
  const Case cases[] = {
      {"set on null record", sdp_set_media_param(nullptr, SDP_MEDIA_PARAM_PORT, 0, &value), 74},
      {"set index 5", sdp_set_media_param(m, SDP_MEDIA_PARAM_PORT, 5, &value), 25},
      {"set index -1", sdp_set_media_param(m, SDP_MEDIA_PARAM_PORT, -1, &value), 25},
      {"set id 6", sdp_set_media_param(m, static_cast<SdpMediaParam>(6), 0, &value), -1},
      {"set id 17", sdp_set_media_param(m, static_cast<SdpMediaParam>(17), 0, &value), -1},
      {"get on null record", sdp_get_media_param(nullptr, SDP_MEDIA_PARAM_PORT, 0, &value), 74},
      {"get unused slot", sdp_get_media_param(m, SDP_MEDIA_PARAM_PORT, 1, &value), -1},
      {"get index 5", sdp_get_media_param(m, SDP_MEDIA_PARAM_PORT, 5, &value), -1},
      {"get media type", sdp_get_media_param(m, SDP_MEDIA_PARAM_MEDIA_TYPE, 0, &value), -1},
      {"get id 8", sdp_get_media_param(m, static_cast<SdpMediaParam>(8), 0, &value), -1},
      {"get null output", sdp_get_media_param(m, SDP_MEDIA_PARAM_PORT, 0, nullptr), 0},
      {"first format of unused slot", sdp_get_first_format(m, &value, 1), 71},
      {"first format null record", sdp_get_first_format(nullptr, &value, 0), 74},
      {"release null record", sdp_release_media(nullptr, 0), 74},
      {"release index 7", sdp_release_media(m, 7), 25},
      {"remove from unused slot", sdp_remove_media_param(m, SDP_MEDIA_PARAM_FORMATS, 2, &value), 25},
      {"remove other id", sdp_remove_media_param(m, SDP_MEDIA_PARAM_PORT, 0, &value), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got, c.expected);
  }
  EXPECT_EQ(sdp_is_media_unused(nullptr, 0), 1);
  EXPECT_EQ(sdp_is_media_unused(m, 5), 1);
  EXPECT_EQ(sdp_is_media_unused(m, 0), 0);
}

TEST(SdpMediaParam, RemoveFormatsAndRelease) {
  auto p = parse(kText);
  SdpMessage* m = p.msg.get();
  uint32_t position = 0;
  ASSERT_EQ(sdp_remove_media_param(m, SDP_MEDIA_PARAM_FORMATS, 0, &position), 0);
  EXPECT_EQ(m->session.media[0].formatCount, 2);
  EXPECT_EQ(m->session.media[0].formatCountCopy, 2);
  uint32_t first = 0;
  ASSERT_EQ(sdp_get_first_format(m, &first, 0), 0);
  EXPECT_EQ(first, 8u);
  EXPECT_EQ(m->session.media[0].formats[1], 101u);
  position = 2;  // beyond the list: nothing changes
  EXPECT_EQ(sdp_remove_media_param(m, SDP_MEDIA_PARAM_FORMATS, 0, &position), SDP_RESULT_NO_ROOM);
  EXPECT_EQ(m->session.media[0].formatCount, 2);
  position = 0;
  ASSERT_EQ(sdp_remove_media_param(m, SDP_MEDIA_PARAM_FORMATS, 0, &position), 0);
  ASSERT_EQ(sdp_remove_media_param(m, SDP_MEDIA_PARAM_FORMATS, 0, &position), 0);
  EXPECT_EQ(sdp_remove_media_param(m, SDP_MEDIA_PARAM_FORMATS, 0, &position), SDP_RESULT_NO_ROOM);
  EXPECT_EQ(sdp_get_first_format(m, &first, 0), 71);  // no format left

  ASSERT_EQ(sdp_release_media(m, 0), 0);
  EXPECT_EQ(sdp_is_media_unused(m, 0), 1);
  uint16_t port = 0;
  EXPECT_EQ(sdp_get_media_param(m, SDP_MEDIA_PARAM_PORT, 0, &port), -1);
  EXPECT_EQ(write(m).text.find("m="), std::string::npos);
  EXPECT_EQ(sdp_release_media(m, 0), 25);
}

TEST(SdpMediaParam, CapacityRefusals) {
  auto p = parse(kText);
  SdpMessage* m = p.msg.get();
  SdpFormatList list{};
  list.count = SDP_MAX_FORMATS + 1;
  EXPECT_EQ(sdp_set_media_param(m, SDP_MEDIA_PARAM_FORMATS, 0, &list), SDP_RESULT_NO_ROOM);
  EXPECT_EQ(m->session.media[0].formatCount, 3);
  uint32_t kbps = 1;
  ASSERT_EQ(sdp_set_media_param(m, SDP_MEDIA_PARAM_BW_RS, 0, &kbps), 0);
  ASSERT_EQ(sdp_set_media_param(m, SDP_MEDIA_PARAM_BW_RS, 0, &kbps), 0);
  EXPECT_EQ(sdp_set_media_param(m, SDP_MEDIA_PARAM_BW_RS, 0, &kbps), SDP_RESULT_NO_ROOM);
  EXPECT_EQ(m->session.media[0].bandwidthCount, SDP_MAX_BANDWIDTHS);
  SdpConnectionAddress ca{};
  memset(ca.address, 'a', sizeof(ca.address));
  EXPECT_EQ(sdp_set_media_param(m, SDP_MEDIA_PARAM_CONNECTION, 0, &ca), SDP_RESULT_NO_ROOM);
}

TEST(SdpMediaParam, FormatsOfEmptySlotLeaveTheCount) {
  auto msg = sdptest::fresh();
  uint32_t type = SDP_MEDIA_AUDIO;
  ASSERT_EQ(sdp_set_media_param(msg.get(), SDP_MEDIA_PARAM_MEDIA_TYPE, 0, &type), 0);
  SdpFormatList list{};
  list.count = 7;
  ASSERT_EQ(sdp_get_media_param(msg.get(), SDP_MEDIA_PARAM_FORMATS, 0, &list), 0);
  EXPECT_EQ(list.count, 7);
}

}  // namespace

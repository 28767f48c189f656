// Address and character checks shared by the SDP parser and writer.
#include <gtest/gtest.h>

#include "sdp_check.h"

namespace {

struct AddressCase {
  const char* address;
  bool ipv4, multicast, unicast, ipv6, domain;
};

TEST(SdpCheck, AddressTable) {
  const AddressCase cases[] = {
      {"10.0.0.1", true, false, true, false, true},
      {"127.0.0.1", true, false, true, false, true},  // loopback counts as unicast
      {"127.0.0.2", true, false, true, false, true},
      {"0.0.0.0", true, false, false, false, true},
      {"10.0.0.0", true, false, false, false, true},
      {"224.2.1.1", true, true, true, false, true},
      {"239.255.255.255", true, true, false, false, true},
      {"225.0.0.1", true, true, false, false, true},
      {"240.0.0.1", true, false, false, false, true},
      {"300.0.0.1", false, false, false, false, true},
      {"1.2.3", false, false, false, false, true},
      {"1.2.3.", false, false, false, false, false},
      {"1.2.3.4.5", false, false, false, false, true},
      {"1.2.3.4.", true, false, true, false, false},  // a final dot is not counted
      {"1.2.a.4", false, false, false, false, true},
      {"::1", false, false, false, true, false},
      {"fe80::1:2", false, false, false, true, false},
      {":1::", false, false, false, false, false},
      {"1:::2", false, false, false, false, false},
      {"1::2::3", false, false, false, false, false},
      {"12345::1", false, false, false, false, false},
      {"host.example.com", false, false, false, false, true},
      {"-host.com", false, false, false, false, false},
      {"host.com.", false, false, false, false, false},
      {"ho_st.com", false, false, false, false, false},
      {"", false, false, false, false, false},
  };
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(sdp::check_ipv4(c.address), c.ipv4);
    EXPECT_EQ(sdp::check_ipv4_multicast(c.address), c.multicast);
    EXPECT_EQ(sdp::check_ipv4_unicast(c.address), c.unicast);
    EXPECT_EQ(sdp::check_ipv6(c.address), c.ipv6);
    EXPECT_EQ(sdp::check_domain_name(c.address), c.domain);
  }
}

TEST(SdpCheck, TextCharacters) {
  std::string refused;
  for (int c = 0; c < 256; ++c) {
    if (!sdp::is_text_char(static_cast<unsigned char>(c)) && c >= 32 && c < 127) refused += char(c);
  }
  EXPECT_EQ(refused, "()\\^");
  EXPECT_TRUE(sdp::is_text_char('\t'));
  EXPECT_FALSE(sdp::is_text_char('\r'));
  EXPECT_FALSE(sdp::is_text_char(127));
  EXPECT_FALSE(sdp::is_text_char(200));
}

}  // namespace

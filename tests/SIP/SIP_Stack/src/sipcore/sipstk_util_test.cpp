// URI destinations, user-agent matching, method names and the string lists.
#include "sipstk_util.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core_fixture.h"
#include "test_support.h"
#include "trace_reader.h"

namespace {

struct UriCase {
  const char* uri;
  uint8_t flagsIn;
  int result;
  uint8_t flags;
  const char* user;
  const char* host;
  uint32_t port;
  bool tcp;
  const char* address;  // endpoint address after the call
};

TEST(ParseSipUri, Table) {
  {
    std::ofstream hosts(imstest::test_root() + "/hosts");
    hosts << "127.0.5.20 pbx.example\n";
  }
  const UriCase cases[] = {
      {"sip:alice@10.0.0.1", 0, 0, 0, "alice", "10.0.0.1", 5060, false, ""},
      {"sip:10.0.0.1:5070", 0, 0, 0, nullptr, "10.0.0.1", 5070, false, ""},
      {"sip:bob@host;maddr=127.0.5.9;lr", 0, 0, SIP_URI_LR, "bob", "127.0.5.9", 5060, false, "127.0.5.9"},
      {"sip:bob@host;transport=tcp", 0, 0, SIP_URI_TCP, "bob", "host", 5060, true, ""},
      {"sip:bob@host;transport=udp", 0, 0, 0, "bob", "host", 5060, false, ""},
      {"sip:bob@host;comp=sigcomp", 0, 0, SIP_URI_COMP, "bob", "host", 5060, false, ""},
      {"sip:pbx.example;lr", 0, 0, SIP_URI_LR, nullptr, "127.0.5.20", 5060, false, "127.0.5.20"},
      {"sip:pbx.example;lr", SIP_URI_COMP, 0, SIP_URI_COMP | SIP_URI_LR, nullptr, "pbx.example", 5060, false, ""},
      {"sips:bob@host", 0, 1, 0, nullptr, nullptr, 0, false, ""},
      {"not a uri", 0, 1, 0, nullptr, nullptr, 0, false, ""},
      {"sip:bob@host:99999", 0, 1, 0, nullptr, nullptr, 0, false, ""},
  };
  for (const UriCase& c : cases) {
    SCOPED_TRACE(c.uri);
    SipUriDest dest{};
    dest.flags = c.flagsIn;
    EXPECT_EQ(Util_ParseSIPURI(c.uri, &dest), c.result);
    EXPECT_EQ(dest.flags, c.flags);
    EXPECT_STREQ(dest.user, c.user);
    EXPECT_STREQ(dest.host, c.host);
    EXPECT_EQ(dest.endpoint.port, c.port);
    EXPECT_EQ((dest.endpoint.flags & SIP_NWK_FLAG_TCP) != 0, c.tcp);
    EXPECT_STREQ(dest.endpoint.address, c.address);
    Util_FreeURIDest(&dest);
  }
}

TEST(ParseSipUri, OversizedPeerTextsAreRefusedWithATrace) {
  std::string longUser = "sip:" + std::string(200, 'u') + "@host";
  std::string longHost = "sip:bob@" + std::string(200, 'h') + ".example";
  for (const std::string& uri : {longUser, longHost}) {
    SipUriDest dest{};
    EXPECT_EQ(Util_ParseSIPURI(uri.c_str(), &dest), 1);
    EXPECT_EQ(dest.host, nullptr);
  }
  EXPECT_NE(imstest::read_trace().find("too long"), std::string::npos);
}

class UserAgentMatching : public coretest::StartedStack {};

TEST_F(UserAgentMatching, RequestUriFindsItsUserAgentOrZero) {
  add_ua("sip:1001@ims.example");
  add_ua("sip:1002@ims.example", -1, "tel:+4930123456");
  add_ua("sip:1003@ims.example", -1, "tel:123456");
  stack->local_domain = SIPStack_StrDup("ims.example");
  struct Case {
    const char* uri;
    uint16_t ua;
  } cases[] = {
      {"sip:1002@ims.example", 1},
      {"sip:1003@ims.example;user=phone", 2},
      {"sip:1002@ims.example:5060;transport=udp", 1},
      {"tel:+4930123456", 1},
      {"tel:99123456", 2},        // local: the shorter ends the longer
      {"tel:+4930999999", 0},     // matches nobody
      {"sip:9999@elsewhere", 0},
  };
  for (const Case& c : cases) {
    uint16_t ua = 77;
    EXPECT_EQ(SIPStack_UA_FromURI(stack, c.uri, &ua), 0);
    EXPECT_EQ(ua, c.ua) << c.uri;
  }
}

TEST_F(UserAgentMatching, TelNumbers) {
  add_ua("sip:a@x", 0, "tel:+4930123456");
  add_ua("sip:b@x", 1, "tel:23456");
  EXPECT_EQ(UA_From_TelURI(stack, "tel:+4930123456", 0), 0);
  EXPECT_EQ(UA_From_TelURI(stack, "tel:+4930123457", 0), 1);  // global: equal only
  EXPECT_EQ(UA_From_TelURI(stack, "tel:0123456", 0), 0);      // local against global: suffix
  EXPECT_EQ(UA_From_TelURI(stack, "tel:30123456", 1), 0);
  EXPECT_EQ(UA_From_TelURI(stack, "tel:30123457", 1), 1);
  EXPECT_EQ(UA_From_TelURI(stack, "sip:23456@x", 1), 1);
  std::string huge = "tel:" + std::string(150, '1');
  EXPECT_EQ(UA_From_TelURI(stack, huge.c_str(), 1), 1);
  std::string trace = imstest::read_trace();
  EXPECT_NE(trace.find("global tel numbers not matching"), std::string::npos);
  EXPECT_NE(trace.find("tel number not matching - not global"), std::string::npos);
  EXPECT_NE(trace.find("'tel:' not present in recv-teluri"), std::string::npos);
}

TEST_F(UserAgentMatching, UserAndListenerAddress) {
  add_ua("sip:1001@ims.example");
  SipNwkFd listener{};
  listener.endpoint.port = 5070;
  strcpy(listener.endpoint.address, "127.0.5.2");
  stack->listeners[0] = &listener;
  EXPECT_EQ(SIPStack_UA_FROM_ID_IP_PORT(stack, "sip:1001@127.0.5.2:5070", 0), 0);
  EXPECT_EQ(SIPStack_UA_FROM_ID_IP_PORT(stack, "sip:1001@127.0.5.2:5080", 0), 1);
  EXPECT_EQ(SIPStack_UA_FROM_ID_IP_PORT(stack, "sip:1002@127.0.5.2:5070", 0), 1);
  EXPECT_EQ(SIPStack_UA_FROM_ID_IP_PORT(stack, nullptr, 0), 1);
  uint16_t ua = 0;
  EXPECT_EQ(SIPStack_UA_FromAOR(stack, "sip:1001@ims.example", &ua), 0);
  EXPECT_EQ(ua, 0);
  EXPECT_EQ(SIPStack_UA_FromAOR(stack, "sip:1001@ims.exampl", &ua), 1);
  EXPECT_EQ(ua, SIPSTK_NONE_ID);
  stack->listeners[0] = nullptr;
}

TEST(Methods, NamesAndBits) {
  EXPECT_EQ(SIPStack_GetSIPMethod_ID("INVITE"), SIP_METHOD_INVITE);
  EXPECT_EQ(SIPStack_GetSIPMethod_ID("PRACK"), SIP_METHOD_PRACK);
  EXPECT_EQ(SIPStack_GetSIPMethod_ID("invite"), 0u);
  EXPECT_EQ(SIPStack_GetSIPMethod_ID("REGISTERX"), 0u);
  char name[16];
  EXPECT_EQ(SIPStack_GetSIPMethod_FromID(0x200, name), 0);
  EXPECT_STREQ(name, "SUBSCRIBE");
  EXPECT_EQ(SIPStack_GetSIPMethod_FromID(-513, name), 0);
  EXPECT_STREQ(name, "SUBSCRIBE");
  EXPECT_EQ(SIPStack_GetSIPMethod_FromID(0x3, name), 1);
  EXPECT_EQ(SIPStack_GetSIPMethod_FromID(0x1, nullptr), 1);
  EXPECT_EQ(SIPStack_LowestBitIndex(0), 0);
  EXPECT_EQ(SIPStack_LowestBitIndex(1), 1);
  EXPECT_EQ(SIPStack_LowestBitIndex(0x2000), 14);
}

struct ListHolder {
  SipStrList* list = nullptr;
  ~ListHolder() { SIPStack_List_Free(&list); }
};

TEST(StringLists, FromTextTrimsAndAppends) {
  ListHolder h;
  EXPECT_EQ(SIPStack_List_FromText(&h.list, " timer , 100rel,precondition ,, "), 0);
  EXPECT_EQ(SIPStack_List_Count(h.list), 3);
  EXPECT_EQ(SIPStack_List_Find(h.list, "100rel"), 0);
  EXPECT_EQ(SIPStack_List_Find(h.list, " timer"), 1);
  EXPECT_EQ(SIPStack_List_Find(nullptr, "x"), 6);
  EXPECT_EQ(SIPStack_List_RemoveText(&h.list, "100rel"), 0);
  EXPECT_EQ(SIPStack_List_RemoveText(&h.list, "100rel"), 1);
  int16_t length = 0;
  SIPStack_List_Length(h.list, &length);
  EXPECT_EQ(length, 2);
  // Only the first 1023 characters are read.
  ListHolder longList;
  std::string text = std::string(1020, 'a') + ",bcdef";
  SIPStack_List_FromText(&longList.list, text.c_str());
  ASSERT_EQ(SIPStack_List_Count(longList.list), 2);
  EXPECT_STREQ(longList.list->next->text, "bc");
}

TEST(StringLists, JoinRefusesWhatDoesNotFit) {
  ListHolder h;
  SIPStack_List_FromText(&h.list, "a,bb,ccc");
  char out[32];
  EXPECT_EQ(SIPStack_List_Join(h.list, "<", ">", ",", out, sizeof out), 0);
  EXPECT_STREQ(out, "<a>,<bb>,<ccc>");
  char small[14];
  EXPECT_EQ(SIPStack_List_Join(h.list, "<", ">", ",", small, sizeof small), 6);
  EXPECT_STREQ(small, "");
  EXPECT_EQ(SIPStack_List_Join(nullptr, nullptr, nullptr, ",", out, sizeof out), 6);
}

TEST(StringLists, Partition) {
  ListHolder h;
  SIPStack_List_FromText(&h.list, "timer");
  char found[64], other[64];
  EXPECT_EQ(SIPStack_List_Partition(h.list, "timer, 100rel", found, sizeof found, other, sizeof other), 1);
  EXPECT_STREQ(found, "timer");
  EXPECT_STREQ(other, "100rel,");
  EXPECT_EQ(SIPStack_List_Partition(h.list, "100rel", found, sizeof found, other, sizeof other), 0);
  EXPECT_STREQ(found, "");
  char tiny[4];
  EXPECT_EQ(SIPStack_List_Partition(h.list, "100rel,timer", found, sizeof found, tiny, sizeof tiny), 6);
  EXPECT_STREQ(found, "");
  EXPECT_EQ(SIPStack_List_Partition(nullptr, "x", found, sizeof found, other, sizeof other), 1);
}

TEST(StringLists, ReverseIsBounded) {
  char text[] = "12345";
  EXPECT_EQ(SIPStack_StrReverse(text), 0);
  EXPECT_STREQ(text, "54321");
  std::string huge(2000, 'x');
  EXPECT_EQ(SIPStack_StrReverse(huge.data()), 1);
  EXPECT_EQ(SIPStack_StrReverse(nullptr), 1);
}

}  // namespace

// Option tags are whole tokens of a comma list: a tag that only contains the wanted one
// ("notimer") does not name it.
TEST(OptionTags, WholeTokensWithoutRegardToCase) {
  struct Case {
    const char* list;
    const char* tag;
    int listed;
  } const cases[] = {
      {"timer", "timer", 1},          {"100rel, timer", "timer", 1},   {" Timer ,x", "timer", 1},
      {"notimer", "timer", 0},        {"timers", "timer", 0},          {"100rel,precondition,", "precondition", 1},
      {"", "timer", 0},               {nullptr, "timer", 0},           {"timer", "", 0},
      {"path,\t100REL", "100rel", 1}, {"100relx", "100rel", 0},        {",,", "timer", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SIPStack_OptionTagListed(c.list, c.tag), c.listed) << (c.list ? c.list : "(null)") << " " << c.tag;
}

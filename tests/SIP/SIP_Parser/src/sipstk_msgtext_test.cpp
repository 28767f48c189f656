// Call-ID text, route texts and the Record-Route copy.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "sip_test_messages.h"
#include "sipstk_parser.h"

using siptest::Parsed;

namespace {

// Parses whole SIP responses and checks the texts that the library derives from them: the joined
// Call-ID, a single route value and the copied list of Record-Route values. message_with()
// supplies the fixed start and the closing blank line; each test adds its own headers, including
// Call-ID, which the fixed part lacks. texts() turns a list into strings for comparison. Parsed
// frees the message, while the tests free the texts and lists handed out to them.
std::string message_with(const std::string& headers) {
  return "SIP/2.0 200 OK\r\n"
         "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK1\r\n"
         "From: <sip:alice@10.0.0.1>;tag=f1\r\n"
         "To: <sip:bob@10.0.0.2>;tag=t1\r\n"
         "CSeq: 1 INVITE\r\n" +
         headers + "\r\n";
}

std::vector<std::string> texts(const SipStrList* list) {
  std::vector<std::string> result;
  for (; list != nullptr; list = list->next) result.push_back(list->text);
  return result;
}

TEST(SipCallIdText, JoinsNumberAndHost) {
  struct Case {
    const char* header;
    int result;
    const char* text;  // null: none handed out
  } cases[] = {
      {"Call-ID: abc@10.0.0.1\r\n", 0, "abc@10.0.0.1"},
      {"Call-ID: abc\r\n", 0, "abc"},
      {"", 1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    Parsed parsed(message_with(c.header));
    // Starts as a non-null value, so the case without a Call-ID proves that the function itself
    // sets the output to null when it fails.
    char* text = reinterpret_cast<char*>(1);
    EXPECT_EQ(c.result, SIPStack_GetCallIdText(parsed.msg, &text));
    if (c.text == nullptr) {
      EXPECT_EQ(nullptr, text);
    } else {
      ASSERT_NE(nullptr, text);
      EXPECT_STREQ(c.text, text);
    }
    // The text is the caller's to release with free(); after a failure it is null, which free()
    // ignores.
    free(text);
  }
}

TEST(SipCallIdText, RefusesTextOverNinetyNineCharacters) {
  // 95 + "@" + 3 = 99 characters fit; one more does not and is not cut.
  std::string number(95, 'n');
  for (const auto& [host, result] : std::vector<std::pair<std::string, int>>{{"h.b", 0}, {"h.bc", 1}}) {
    SCOPED_TRACE(host);
    Parsed parsed(message_with("Call-ID: " + number + "@" + host + "\r\n"));
    ASSERT_EQ(0, parsed.result);
    char* text = nullptr;
    EXPECT_EQ(result, SIPStack_GetCallIdText(parsed.msg, &text));
    if (result == 0) {
      EXPECT_EQ(number + "@" + host, text);
    } else {
      EXPECT_EQ(nullptr, text);
    }
    free(text);
  }
}

TEST(SipRouteText, UriFollowedByHeaderParameters) {
  Parsed parsed(message_with("Call-ID: a\r\nRecord-Route: \"Proxy\" <sip:10.0.0.1;lr>;x=1;y\r\n"));
  ASSERT_EQ(0, parsed.result);
  // Points into the parsed message, so it is valid only while parsed lives and must not be freed
  // here.
  auto* value = static_cast<osip_from_t*>(osip_list_get(&parsed.msg->sip->record_routes, 0));
  char out[64];
  ASSERT_EQ(0, SIPStack_RouteToText(value, out, sizeof(out)));
  // The display name and angle brackets are dropped, and the header parameters x and y follow the
  // URI's own lr, each after a semicolon.
  EXPECT_STREQ("sip:10.0.0.1;lr;x=1;y", out);

  // Exactly fitting, then one byte short: refused with the buffer untouched.
  const size_t need = strlen("sip:10.0.0.1;lr;x=1;y") + 1;
  // The text has 21 characters, so with its terminating null it needs 22 bytes: 22 succeeds and 21
  // is refused.
  EXPECT_EQ(0, SIPStack_RouteToText(value, out, need));
  char small[64] = "untouched";
  EXPECT_EQ(1, SIPStack_RouteToText(value, small, need - 1));
  EXPECT_STREQ("untouched", small);

  osip_from_t noUri{};
  EXPECT_EQ(1, SIPStack_RouteToText(&noUri, small, sizeof(small)));
  EXPECT_STREQ("untouched", small);
}

TEST(SipRecordRoutes, OrderDecidesFrontOrEnd) {
  Parsed parsed(message_with("Call-ID: a\r\nRecord-Route: <sip:10.0.0.1;lr>\r\n"
                             "Record-Route: <sip:10.0.0.2;lr>, <sip:10.0.0.3;lr>\r\n"));
  ASSERT_EQ(0, parsed.result);
  // With -1 each value goes to the front in turn, so the last one read ends up first: .1 old, then
  // .2 .1 old, then .3 .2 .1 old. With 0 each goes to the end and the message order is kept.
  struct Case {
    int8_t order;
    std::vector<std::string> expected;
  } cases[] = {
      {-1, {"sip:10.0.0.3;lr", "sip:10.0.0.2;lr", "sip:10.0.0.1;lr", "sip:old"}},
      {0, {"sip:old", "sip:10.0.0.1;lr", "sip:10.0.0.2;lr", "sip:10.0.0.3;lr"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.order));
    SipStrList* routes = nullptr;
    ASSERT_EQ(0, SIPStack_List_Append(&routes, "sip:old", 7, 0));  // the set is not emptied first
    EXPECT_EQ(0, SIPStack_CopyRecordRoutes(&routes, parsed.msg, c.order));
    EXPECT_EQ(c.expected, texts(routes));
    SIPStack_List_Free(&routes);
  }
}

TEST(SipRecordRoutes, OversizedValueIsLeftOut) {
  std::string longHost(1100, 'a');
  Parsed parsed(message_with("Call-ID: a\r\nRecord-Route: <sip:" + longHost + ";lr>, <sip:10.0.0.2;lr>\r\n"));
  ASSERT_EQ(0, parsed.result);
  SipStrList* routes = nullptr;
  // The result is still 0 although the first value was dropped, so a caller can't learn from it
  // that the list is incomplete.
  EXPECT_EQ(0, SIPStack_CopyRecordRoutes(&routes, parsed.msg, 0));
  EXPECT_EQ(std::vector<std::string>{"sip:10.0.0.2;lr"}, texts(routes));
  SIPStack_List_Free(&routes);
}

}  // namespace

#include "sipstk_strutil.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {
std::vector<std::string> texts(const SipStrList* list) {
  std::vector<std::string> out;
  for (; list; list = list->next) out.push_back(list->text);
  return out;
}
}  // namespace

TEST(SipStrList, FrontAndEndInsertion) {
  SipStrList* list = nullptr;
  ASSERT_EQ(SIPStack_List_Append(&list, "a", 1, 0), 0);
  ASSERT_EQ(SIPStack_List_Append(&list, "b", 1, 5), 0);
  SipStrList* copy = nullptr;
  SIPStack_List_Append(&copy, "a", 1, 0);
  SIPStack_List_Append(&copy, "b", 1, 0);
  ASSERT_EQ(SIPStack_List_Append(&list, "c", 1, -1), 0);
  EXPECT_EQ(texts(list), (std::vector<std::string>{"c", "a", "b"}));
  ASSERT_EQ(SIPStack_List_Append(&copy, "c", 1, 0), 0);
  EXPECT_EQ(texts(copy), (std::vector<std::string>{"a", "b", "c"}));
  // The copy is of exactly `length` bytes, terminated.
  ASSERT_EQ(SIPStack_List_Append(&copy, "xyzzy", 3, 0), 0);
  EXPECT_EQ(texts(copy).back(), "xyz");
  SIPStack_List_Free(&list);
  SIPStack_List_Free(&copy);
  EXPECT_EQ(copy, nullptr);
}

TEST(SipStrList, LengthBounds) {
  std::string big(7001, 'x');
  struct Case {
    int length;
    int result;
  } cases[] = {{7000, 0}, {7001, 1}, {0, 1}, {-1, 1}};
  for (const auto& c : cases) {
    SipStrList* list = nullptr;
    EXPECT_EQ(SIPStack_List_Append(&list, big.c_str(), c.length, 0), c.result) << c.length;
    EXPECT_EQ(list != nullptr, c.result == 0);
    SIPStack_List_Free(&list);
  }
  SipStrList* list = nullptr;
  EXPECT_EQ(SIPStack_List_Append(&list, nullptr, 3, 0), 1);
  EXPECT_EQ(SIPStack_List_Append(nullptr, "abc", 3, 0), 1);
}

TEST(SipStrDup, CopiesOrPassesNull) {
  char* empty = SIPStack_StrDup("");
  ASSERT_NE(empty, nullptr);
  EXPECT_STREQ(empty, "");
  char* text = SIPStack_StrDup("sip:alice@example.com");
  EXPECT_STREQ(text, "sip:alice@example.com");
  EXPECT_EQ(SIPStack_StrDup(nullptr), nullptr);
  free(empty);
  free(text);
}

// Pieces go in together or not at all, and the text always ends inside its buffer.
TEST(BoundedText, AppendsWholeOrNothingInsideTheBuffer) {
  char buffer[8];
  memset(buffer, 'x', sizeof buffer);
  BoundedText text(buffer, sizeof buffer);
  EXPECT_TRUE(text.empty());
  EXPECT_STREQ(buffer, "");
  EXPECT_TRUE(text.append({"ab", ","}));
  EXPECT_FALSE(text.append({"cdef", ","}));  // 8 characters would leave no room for the end
  EXPECT_STREQ(buffer, "ab,");
  EXPECT_TRUE(text.append({"cde", "f"}));     // exactly 7
  EXPECT_STREQ(buffer, "ab,cdef");
  EXPECT_FALSE(text.append("g"));
  EXPECT_FALSE(text.append({nullptr}));
  EXPECT_TRUE(text.append(""));
  EXPECT_EQ(text.length(), 7u);
  EXPECT_STREQ(buffer, "ab,cdef");
  BoundedText none(buffer, 0);
  EXPECT_FALSE(none.append("a"));
}

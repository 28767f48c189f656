// Multipart bodies built from listed parts.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "qel_mime.h"

namespace {

// Empties the builder's part list whatever a test leaves behind.
class MimeBuilder : public ::testing::Test {
 protected:
  void TearDown() override { QEL_MIME_FreeParts(); }

  // Frees the part's data as soon as it is added, while make() still expects those bytes later, so
  // the tests depend on the list holding its own copy.
  static void add_typed_part(const char* type, const std::string& body) {
    MimePart part{};
    QEL_MIME_AddHeader(&part, "Content-Type", type);
    QEL_MIME_AddBody(&part, body.data(), static_cast<uint32_t>(body.size()), 0);
    QEL_MIME_AddPart(&part);
    free(part.data);
  }

  static std::string make(std::string* boundary = nullptr) {
    uint32_t length = 0;
    char* buffer = static_cast<char*>(malloc(8));  // a buffer given in is replaced
    char* made = QEL_MIME_MakeMultipart(&length, &buffer);
    EXPECT_NE(nullptr, made);
    if (boundary != nullptr && made != nullptr) *boundary = made;
    // The text is taken by the reported length, not up to a terminator, and the boundary is copied
    // before both allocations are freed here.
    std::string text(buffer != nullptr ? buffer : "", length);
    free(made);
    free(buffer);
    return text;
  }
};

TEST_F(MimeBuilder, JoinsTypedPartsWithFixedBoundary) {
  add_typed_part("application/sdp", "v=0\r\n");
  add_typed_part("text/plain", "hello\r\n");
  std::string boundary;
  EXPECT_EQ("--++\r\nContent-Type: application/sdp\r\n\r\nv=0\r\n"
            "--++\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
            "\r\n--++--",
            make(&boundary));
  EXPECT_EQ("++", boundary);
}

TEST_F(MimeBuilder, PartWithoutHeadersGetsEmptyLine) {
  MimePart part{};
  QEL_MIME_AddBody(&part, "abc", 3, 0);
  EXPECT_EQ(0u, part.has_headers);
  EXPECT_EQ("\r\nabc", std::string(part.data, part.length));
  QEL_MIME_AddPart(&part);
  free(part.data);
  // The part's data already starts with one CR LF, yet two follow the delimiter line: a part whose
  // has_headers is 0 gets one more when the body is put together.
  EXPECT_EQ("--++\r\n\r\n\r\nabc\r\n--++--", make());
}

TEST_F(MimeBuilder, RawBodyAppendsBytesOnly) {
  MimePart part{};
  // With a last argument of 1 no empty line is put before the bytes, so repeated calls simply
  // join: "ab" then "cd" gives "abcd".
  QEL_MIME_AddBody(&part, "ab", 2, 1);
  QEL_MIME_AddBody(&part, "cd", 2, 1);
  EXPECT_EQ("abcd", std::string(part.data, part.length));
  free(part.data);
}

TEST_F(MimeBuilder, FreePartsEmptiesTheList) {
  add_typed_part("text/plain", "one");
  QEL_MIME_FreeParts();
  add_typed_part("text/plain", "two");
  EXPECT_EQ("--++\r\nContent-Type: text/plain\r\n\r\ntwo\r\n--++--", make());
}

TEST_F(MimeBuilder, ContentTypeIsBounded) {
  char out[64];
  ASSERT_EQ(0, QEL_MIME_MakeContentType(out, sizeof(out), "++"));
  EXPECT_STREQ("multipart/mixed; boundary=\"++\"", out);
  // The text has 30 characters, so need is 31 with the terminator. A size of 31 succeeds; 30
  // returns 1 and leaves an empty string, not a cut value.
  const size_t need = strlen(out) + 1;
  EXPECT_EQ(0, QEL_MIME_MakeContentType(out, need, "++"));
  EXPECT_EQ(1, QEL_MIME_MakeContentType(out, need - 1, "++"));
  EXPECT_STREQ("", out);
}

}  // namespace

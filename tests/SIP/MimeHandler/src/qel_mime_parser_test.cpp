// Received multipart bodies split into parts, and boundaries read from Content-Type values.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "qel_mime.h"

namespace {

// Checks how a multipart body is split and how its boundary is read from a Content-Type value.
// Most part tests go through parse(), which turns the parser's fixed arrays into a vector of Part,
// frees the content types and checks that a failed call left nothing behind. The vectors are then
// compared whole, so order, type and exact body bytes all count. MIME_Get_Parts returns 0 on
// success and 1 on refusal, whereas MIME_Get_Boundary returns 1 when it found a boundary and 0
// when not.
struct Part {
  std::string type;
  std::string body;
  bool operator==(const Part& other) const { return type == other.type && body == other.body; }
};

// GoogleTest finds this by argument lookup and uses it to print a Part when a comparison fails;
// without it the message would show raw bytes.
void PrintTo(const Part& part, std::ostream* os) { *os << "{" << part.type << ", " << part.body << "}"; }

// Parses a body and hands back its parts (last first), releasing what the parser allocated.
int parse(const std::string& body, const char* boundary, std::vector<Part>* out) {
  MimeMultipartParts parts;
  int result = MIME_Get_Parts(body.c_str(), static_cast<uint32_t>(body.size()), boundary, &parts);
  out->clear();
  for (int i = 0; i < parts.count; i++) {
    // The body is copied with its length, as it is a slice with more text behind it; the content
    // type is a string of its own that the caller frees.
    out->push_back({parts.content_type[i], std::string(parts.body_start[i], parts.body_length[i])});
    free(parts.content_type[i]);
  }
  // A refusal must leave no count and no content type in any slot, even when another part of the
  // same body was readable; otherwise a caller would leak it or use half a result.
  if (result != 0) {
    EXPECT_EQ(0, parts.count);
    for (char* type : parts.content_type) EXPECT_EQ(nullptr, type);
  }
  return result;
}

const std::string kTwoParts =
    "--++\r\nContent-Type: application/sdp\r\n\r\nv=0\r\n"
    "\r\n--++\r\nContent-Type: text/plain\r\n\r\nhello\r\n"
    "\r\n--++--";

TEST(MimeBoundary, ReadsQuotedAndPlainValues) {
  struct Case {
    const char* value;
    int result;
    const char* boundary;
  } cases[] = {
      {"multipart/mixed; boundary=\"++\"", 1, "++"},
      {"multipart/mixed;boundary=abc;x=1", 1, "abc"},
      {"multipart/mixed; Boundary = abc", 1, "abc"},
      {"multipart/mixed; boundary=abc;x=\"q\"", 1, "abc"},
      {"multipart/mixed", 0, ""},
      {"multipart/mixed; boundary=\"abc", 0, ""},
      {"multipart/mixed; boundary=", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Filled beforehand so that the cases with result 0 prove the buffer is emptied, not merely
    // left alone.
    char boundary[MIME_BOUNDARY_SIZE] = "junk";
    EXPECT_EQ(c.result, MIME_Get_Boundary(c.value, boundary));
    EXPECT_STREQ(c.boundary, boundary);
  }
}

TEST(MimeBoundary, RefusesOverlongBoundaryInsteadOfCutting) {
  char boundary[MIME_BOUNDARY_SIZE];
  const std::string fits(MIME_BOUNDARY_MAX, 'b');
  // Runs once without quotes and once with them, since the limit counts only the characters
  // between the quotes: MIME_BOUNDARY_MAX of them pass, one more is refused.
  for (const std::string& quote : {std::string(), std::string("\"")}) {
    EXPECT_EQ(1, MIME_Get_Boundary(("multipart/mixed; boundary=" + quote + fits + quote).c_str(), boundary));
    EXPECT_EQ(fits, boundary);
    EXPECT_EQ(0, MIME_Get_Boundary(("multipart/mixed; boundary=" + quote + fits + "b" + quote).c_str(), boundary));
  }
}

TEST(MimeParts, SplitsLastPartFirst) {
  std::vector<Part> parts;
  ASSERT_EQ(0, parse(kTwoParts, "++", &parts));
  // Each body keeps the CR LF that stood before the next delimiter.
  EXPECT_EQ((std::vector<Part>{{"text/plain", "hello\r\n\r\n"}, {"application/sdp", "v=0\r\n\r\n"}}), parts);
}

TEST(MimeParts, KeepsTheLastFourParts) {
  std::string body;
  // Six parts, t1 to t6, are more than the result holds. The call still succeeds: t1 and t2 are
  // dropped silently, and index 0 is t6, index 3 is t3.
  for (int i = 1; i <= 6; i++) body += "--b\r\nContent-Type: t" + std::to_string(i) + "\r\n\r\nx\r\n";
  body += "--b--";
  std::vector<Part> parts;
  ASSERT_EQ(0, parse(body, "b", &parts));
  ASSERT_EQ(4u, parts.size());
  EXPECT_EQ("t6", parts[0].type);
  EXPECT_EQ("t3", parts[3].type);
}

TEST(MimeParts, HeaderNameWithoutRegardToCase) {
  std::vector<Part> parts;
  ASSERT_EQ(0, parse("--b\r\ncontent-TYPE :  text/plain\r\nX: 1\r\n\r\nhi\r\n--b--", "b", &parts));
  EXPECT_EQ((std::vector<Part>{{"text/plain", "hi\r\n"}}), parts);
}

TEST(MimeParts, DashesInsideBodyDoNotEndThePart) {
  std::vector<Part> parts;
  // Only a whole delimiter at the start of a line ends a part. "--b" in the middle of a line and
  // "--x" at the start of one both stay in the body.
  ASSERT_EQ(0, parse("--b\r\nContent-Type: text/plain\r\n\r\na--b c\r\n--x\r\n--b--", "b", &parts));
  EXPECT_EQ((std::vector<Part>{{"text/plain", "a--b c\r\n--x\r\n"}}), parts);
}

TEST(MimeParts, RefusesPartsItCannotRead) {
  struct Case {
    const char* name;
    std::string body;
    const char* boundary;
  } cases[] = {
      {"no content type", "--b\r\nX: 1\r\n\r\nhi\r\n--b--", "b"},
      {"no header section end", "--b\r\nContent-Type: text/plain\r\nhi", "b"},
      {"part without header lines", "--b\r\n\r\nhi\r\n--b--", "b"},
      {"second part bad", "--b\r\nContent-Type: a\r\n\r\n1\r\n--b\r\nX: y\r\n\r\n2\r\n--b--", "b"},
      {"content type too long", "--b\r\nContent-Type: " + std::string(MIME_CONTENT_TYPE_MAX + 1, 't') + "\r\n\r\nhi\r\n--b--", "b"},
      {"boundary too long", kTwoParts, "0123456789012345678901234567890123456789012345678901234567890123456789X"},
      {"empty boundary", kTwoParts, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Part> parts;
    EXPECT_EQ(1, parse(c.body, c.boundary, &parts));
  }
  MimeMultipartParts parts;
  // A null body is refused like an unreadable one, with result 1.
  EXPECT_EQ(1, MIME_Get_Parts(nullptr, 0, "b", &parts));
}

TEST(MimeParts, LongestContentTypeFits) {
  // Pairs with the "content type too long" case above: exactly MIME_CONTENT_TYPE_MAX characters
  // are accepted, one more is not.
  const std::string type(MIME_CONTENT_TYPE_MAX, 't');
  std::vector<Part> parts;
  ASSERT_EQ(0, parse("--b\r\nContent-Type: " + type + "\r\n\r\nhi\r\n--b--", "b", &parts));
  ASSERT_EQ(1u, parts.size());
  EXPECT_EQ(type, parts[0].type);
}

TEST(MimeParts, UnclosedBodyDoesNotSpoilTheNext) {
  std::vector<Part> parts;
  // Without a closing delimiter the last part runs to the end of the input. The second parse then
  // checks that nothing of this one carries over.
  ASSERT_EQ(0, parse("--b\r\nContent-Type: text/plain\r\n\r\nno end", "b", &parts));
  EXPECT_EQ((std::vector<Part>{{"text/plain", "no end"}}), parts);
  ASSERT_EQ(0, parse(kTwoParts, "++", &parts));
  EXPECT_EQ(2u, parts.size());
}

TEST(MimeParts, PartsOutliveTheBody) {
  MimeMultipartParts parts;
  {
    std::string body = kTwoParts;
    ASSERT_EQ(0, MIME_Get_Parts(body.c_str(), static_cast<uint32_t>(body.size()), "++", &parts));
    // Overwrites the text before the string is destroyed, so a body_start that still pointed into
    // it would show X characters or freed memory.
    body.assign(body.size(), 'X');
  }
  ASSERT_EQ(2, parts.count);
  EXPECT_EQ("v=0\r\n\r\n", std::string(parts.body_start[1], parts.body_length[1]));
  for (int i = 0; i < parts.count; i++) free(parts.content_type[i]);
}

TEST(MimeParts, PreambleIsSkippedAndBuilderOutputReadsBack) {
  MimePart part{};
  QEL_MIME_AddHeader(&part, "Content-Type", "application/sdp");
  QEL_MIME_AddBody(&part, "v=0\r\n", 5, 0);
  QEL_MIME_AddPart(&part);
  free(part.data);
  uint32_t length = 0;
  char* text = nullptr;
  char* boundary = QEL_MIME_MakeMultipart(&length, &text);
  // The list can be emptied here because the finished text and boundary are separate allocations,
  // which this test frees at its end.
  QEL_MIME_FreeParts();
  ASSERT_NE(nullptr, boundary);
  std::vector<Part> parts;
  ASSERT_EQ(0, parse("preamble\r\n" + std::string(text, length), boundary, &parts));
  // The five bytes "v=0\r\n" come back as seven, because the CR LF the builder writes before the
  // closing delimiter is counted as body.
  EXPECT_EQ((std::vector<Part>{{"application/sdp", "v=0\r\n\r\n"}}), parts);
  free(text);
  free(boundary);
}

}  // namespace

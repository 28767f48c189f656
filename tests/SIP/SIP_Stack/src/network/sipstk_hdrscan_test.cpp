// The header-section scanner that framing and the parser wrapper share: which lines are
// header lines, where the section ends, how names match.
#include "sipstk_hdrscan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Scanned {
  std::vector<std::string> lines;
  size_t emptyLine;
  size_t bodyStart;
};

Scanned scan(const std::string& text) {
  Scanned out;
  SipHeaderScanner scanner(text.data(), text.size());
  size_t begin = 0, end = 0;
  while (scanner.next(&begin, &end)) out.lines.push_back(text.substr(begin, end - begin));
  out.emptyLine = scanner.empty_line();
  out.bodyStart = scanner.body_start();
  return out;
}

TEST(SipHeaderScanner, LinesAndTheEndOfTheSection) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> lines;
    size_t emptyLine;
    size_t bodyStart;
  } cases[] = {
      {"CR LF", "M s SIP/2.0\r\nTo: a\r\nVia: b\r\n\r\nTo: body", {"To: a", "Via: b"}, 28, 30},
      {"lone LF", "M s SIP/2.0\nTo: a\n\nVia: body", {"To: a"}, 18, 19},
      {"lone CR", "M s SIP/2.0\rTo: a\r\rVia: body", {"To: a"}, 18, 19},
      {"folded lines are skipped", "M s SIP/2.0\r\nTo: a\r\n  b\r\n\tc\r\nVia: d\r\n\r\n",
       {"To: a", "Via: d"}, 37, 39},
      {"no empty line", "M s SIP/2.0\r\nTo: a\r\nVia: b", {"To: a", "Via: b"}, 26, 26},
      {"start line only", "M s SIP/2.0", {}, 11, 11},
      {"empty text", "", {}, 0, 0},
  };
  for (const Case& c : cases) {
    const Scanned got = scan(c.text);
    EXPECT_EQ(got.lines, c.lines) << c.name;
    EXPECT_EQ(got.emptyLine, c.emptyLine) << c.name;
    EXPECT_EQ(got.bodyStart, c.bodyStart) << c.name;
  }
}

TEST(SipHeaderScanner, NamesMatchFullOrCompactWithoutCase) {
  struct Case {
    std::string line;
    bool named;
    size_t value;
  } cases[] = {
      {"Content-Length: 5", true, 15}, {"content-LENGTH:5", true, 15}, {"l: 5", true, 2},
      {"Content-Length \t: 5", true, 17}, {"Content-Lengths: 5", false, 0}, {"L 5", false, 0},
      {": 5", false, 0},
  };
  for (const Case& c : cases) {
    size_t value = 0;
    EXPECT_EQ(sip_header_named(c.line.data(), 0, c.line.size(), "content-length", "l", &value),
              c.named)
        << c.line;
    EXPECT_EQ(value, c.value) << c.line;
  }
  size_t value = 0;
  EXPECT_TRUE(sip_header_named("CSeq: 1", 0, 7, "cseq", nullptr, &value));
  EXPECT_FALSE(sip_header_named("c: 1", 0, 4, "cseq", nullptr, &value));
}

}  // namespace

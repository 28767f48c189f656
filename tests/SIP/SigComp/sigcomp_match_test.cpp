// The hash-chain match search against a plain scan: the same longest match, the lowest
// position among equals, nothing outside the window, nothing shorter than the key.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sigcomp_match.h"
#include "sigcomp_state.h"

namespace {

// Lowest p in [from, end) with the longest common prefix of buffer[p..end) and
// text[0..limit), or {0, 0} below `key`.
SigcompMatch scan(const std::vector<uint8_t>& buffer, const uint8_t* text, uint32_t limit,
                  uint32_t from, uint32_t end, uint32_t key) {
  // Stays {0, 0} when the window is empty or no prefix reaches the key. The strict comparison
  // below keeps the first of equal lengths, which is the lowest position.
  SigcompMatch best = {0, 0};
  for (uint32_t p = from; p < end; ++p) {
    uint32_t length = 0;
    while (length < limit && p + length < end && buffer[p + length] == text[length]) ++length;
    if (length >= key && length > best.length) best = {p, length};
  }
  return best;
}

std::vector<uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// The limit must not exceed the text's length, because scan reads text up to it; from and end
// bound the window as a half-open range.
struct Case {
  const char* name;
  std::string buffer;
  std::string text;
  uint32_t limit;
  uint32_t from;
  uint32_t end;
};

TEST(SigcompMatchIndex, AgreesWithAPlainScan) {
  // In the first case positions 0, 4 and 8 all match three bytes, so {0, 3} wins; in the second,
  // position 4 matches four bytes and beats position 0 with three. The expected result is computed
  // by scan because it can depend on the key: "abZ" against "abXabY" shares two bytes, a match for
  // key 2 but none for key 3.
  const Case cases[] = {
      {"ties go to the lowest position", "abcXabcYabcZ", "abcQ", 4, 0, 12},
      {"longest beats lower", "abcXabcdY", "abcdZ", 5, 0, 9},
      {"limit caps the length, lowest wins", "abcdeabcde", "abcde", 3, 0, 10},
      {"no match runs past the window end", "xxabcdefab", "abcdef", 6, 0, 8},
      {"window start excludes lower positions", "abcd..abcd", "abcd", 4, 1, 10},
      {"shorter than the key is no match", "abXabY", "abZ", 3, 0, 6},
      {"limit below the key", "abcabc", "ab", 2, 0, 6},
      {"empty window", "abcabc", "abc", 3, 4, 4},
      {"overlapping runs", "aaaaaaaa", "aaaaab", 6, 0, 8},
  };
  for (uint32_t key = SigcompMatchIndex::kMinKey; key <= SigcompMatchIndex::kMaxKey; ++key) {
    for (const Case& c : cases) {
      const std::vector<uint8_t> buffer = bytes(c.buffer);
      SigcompMatchIndex index;
      ASSERT_TRUE(index.open(buffer.data(), static_cast<uint32_t>(buffer.size()), key));
      // The index must be extended to the window's end before the search, or later positions would
      // be missing from it.
      index.extend(c.end);
      const auto* text = reinterpret_cast<const uint8_t*>(c.text.data());
      const SigcompMatch want = scan(buffer, text, c.limit, c.from, c.end, key);
      const SigcompMatch got = index.longest(buffer.data(), text, c.limit, c.from, c.end);
      EXPECT_EQ(got.length, want.length) << c.name << ", key " << key;
      // Position is compared even without a match, so longest has to return position 0 along with
      // length 0.
      EXPECT_EQ(got.position, want.position) << c.name << ", key " << key;
    }
  }
}

// A growing history over a small alphabet (long chains, many ties), searched in random
// windows as the compressors do, each search after the index caught up with the text.
TEST(SigcompMatchIndex, GrowingHistoryAgreesWithAPlainScan) {
  // The fixed seed makes a failure repeatable.
  std::mt19937 random(11);
  for (uint32_t key = SigcompMatchIndex::kMinKey; key <= SigcompMatchIndex::kMaxKey; ++key) {
    std::vector<uint8_t> text(3000);
    for (uint8_t& byte : text) byte = static_cast<uint8_t>('a' + random() % 3);
    SigcompMatchIndex index;
    ASSERT_TRUE(index.open(text.data(), static_cast<uint32_t>(text.size()), key));
    for (uint32_t coded = 1; coded < text.size(); coded += 1 + random() % 7) {
      // One index serves the whole text and is only ever extended forward, by 1 to 7 bytes a step.
      index.extend(coded);
      const uint32_t remaining = static_cast<uint32_t>(text.size()) - coded;
      // Capped by the remaining bytes so that neither search reads past the text.
      const uint32_t limit = std::min<uint32_t>(remaining, 1 + random() % 40);
      const uint32_t from = random() % (coded + 1);
      // The window lies anywhere inside the coded part: with coded 10 and from 4, end falls
      // between 4 and 10. It can be empty, and it can end before positions the index already
      // holds, which longest must then leave out.
      const uint32_t end = from + random() % (coded - from + 1);
      const SigcompMatch want = scan(text, text.data() + coded, limit, from, end, key);
      const SigcompMatch got = index.longest(text.data(), text.data() + coded, limit, from, end);
      ASSERT_EQ(got.length, want.length) << "key " << key << " at " << coded;
      ASSERT_EQ(got.position, want.position) << "key " << key << " at " << coded;
    }
  }
}

// The shared index of the static dictionary finds what a scan of the dictionary finds.
TEST(SigcompMatchIndex, StaticDictionaryIndex) {
  const uint8_t* dictionary = Sigcomp_Static_Dictionary();
  const std::vector<uint8_t> buffer(dictionary, dictionary + SIGCOMP_DICTIONARY_LENGTH);
  const std::string texts[] = {"INVITE sip:", "Content-Type: application/sdp", "a=rtpmap:0",
                               "zzzz", "\r\nVia: SIP/2.0/UDP"};
  for (uint32_t key = SigcompMatchIndex::kMinKey; key <= SigcompMatchIndex::kMaxKey; ++key) {
    // This index comes ready for use, with no open or extend here. The search is given a copy of
    // the dictionary with the same bytes at the same positions.
    const SigcompMatchIndex* index = sigcomp_static_dictionary_index(key);
    ASSERT_NE(index, nullptr);
    for (const std::string& t : texts) {
      const auto* text = reinterpret_cast<const uint8_t*>(t.data());
      const auto limit = static_cast<uint32_t>(t.size());
      const SigcompMatch want = scan(buffer, text, limit, 0, SIGCOMP_DICTIONARY_LENGTH, key);
      const SigcompMatch got =
          index->longest(buffer.data(), text, limit, 0, SIGCOMP_DICTIONARY_LENGTH);
      EXPECT_EQ(got.length, want.length) << t;
      EXPECT_EQ(got.position, want.position) << t;
    }
  }
  // Keys 1 and 4 have no shared index and yield null, so callers must check the pointer before
  // searching.
  EXPECT_EQ(sigcomp_static_dictionary_index(1), nullptr);
  EXPECT_EQ(sigcomp_static_dictionary_index(4), nullptr);
}

}  // namespace

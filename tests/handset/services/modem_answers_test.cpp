// The modem's answers read within their size: empty, short, oversized and unterminated
// answers, and more entries than the answer holds.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "modem_answers.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies by the string's length, so a zero inside the text is kept as a byte of the answer.
Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }
// Lowest byte first, as the modem's words are read: 500 (0x1F4) becomes f4 01 00 00.
Bytes le_words(std::initializer_list<uint32_t> words) {
  Bytes out;
  for (uint32_t w : words)
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
  return out;
}
// Reads up to the first zero, so a comparison through it also shows that the parser ended its text
// in the right place.
std::u16string text_of(const WCHAR* w) { return std::u16string(w); }

TEST(ModemAnswers, Imei) {
  uint8_t imei[zeft::kImeiChars];
  // The literal is split because "\06" would be read as one octal escape. The length 16 keeps the
  // zero at byte 14, which the result leaves out: byte 15, the '6', becomes the fifteenth
  // character.
  const Bytes answer = bytes_of(std::string("35061122334455\0" "6", 16));
  ASSERT_TRUE(zeft::imei_from_answer(answer.data(), answer.size(), imei));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(imei), 15), "350611223344556");
  Bytes longer = answer;
  longer.resize(4096, 'x');
  EXPECT_TRUE(zeft::imei_from_answer(longer.data(), longer.size(), imei));
  // 15 bytes would hold the fourteen digits and the zero but not the last character, so the answer
  // is refused.
  for (size_t size : {0u, 1u, 15u}) EXPECT_FALSE(zeft::imei_from_answer(answer.data(), size, imei)) << size;
  EXPECT_FALSE(zeft::imei_from_answer(nullptr, 16, imei));
}

TEST(ModemAnswers, VersionsStopAtTheirZeroOrTheirField) {
  // Three fields of 32 bytes, at 0, 32 and 64.
  Bytes answer(96, 0);
  memcpy(answer.data(), "SW 1.02", 7);
  memset(answer.data() + 32, 'H', 32);  // unterminated: the whole field, no more
  memcpy(answer.data() + 64, "2024-01-07", 10);
  zeft::Versions v;
  ASSERT_TRUE(zeft::versions_from_answer(answer.data(), answer.size(), &v));
  EXPECT_EQ(text_of(v.software), u"SW 1.02");
  EXPECT_EQ(text_of(v.hardware), std::u16string(32, u'H'));
  EXPECT_EQ(text_of(v.rfCalibration), u"2024-01-07");
  // With no zero anywhere, the last field must still stop at byte 96, the end of the answer.
  Bytes unterminated(96, 'Z');
  ASSERT_TRUE(zeft::versions_from_answer(unterminated.data(), unterminated.size(), &v));
  EXPECT_EQ(text_of(v.rfCalibration), std::u16string(32, u'Z'));
  // 95 bytes would cut the last field by one, and the whole answer is refused, not just that
  // field.
  for (size_t size : {0u, 32u, 95u}) EXPECT_FALSE(zeft::versions_from_answer(answer.data(), size, &v)) << size;
}

TEST(ModemAnswers, MacAtBytes16To21) {
  // 22 is the least size that holds bytes 16 to 21; 21 bytes must fail.
  Bytes answer(22, 0);
  const uint8_t mac[] = {0x00, 0x1a, 0x2B, 0xff, 0x10, 0x09};
  memcpy(answer.data() + 16, mac, 6);
  uint8_t got[6];
  ASSERT_TRUE(zeft::mac_from_answer(answer.data(), answer.size(), got));
  EXPECT_EQ(memcmp(got, mac, 6), 0);
  for (size_t size : {0u, 16u, 21u}) EXPECT_FALSE(zeft::mac_from_answer(answer.data(), size, got)) << size;
}

TEST(ModemAnswers, ServiceModeAndSystemInformation) {
  const Bytes mode = le_words({8, 99});
  EXPECT_EQ(zeft::service_mode_from_answer(mode.data(), mode.size()), 8u);
  // Fewer than four bytes do not make a word, and 15 stands for no mode read.
  EXPECT_EQ(zeft::service_mode_from_answer(mode.data(), 3), 15u);
  EXPECT_EQ(zeft::service_mode_from_answer(mode.data(), 0), 15u);

  Bytes records(2 * 96, 0);
  EXPECT_FALSE(zeft::system_info_has_3g(records.data(), records.size()));
  // Records are 96 bytes long, and the sixth word starts 5 * 4 = 20 bytes into its record.
  records[96 + 20] = 0x40;  // the second record's sixth word
  EXPECT_TRUE(zeft::system_info_has_3g(records.data(), records.size()));
  // 191 bytes are one whole record and 95 bytes of the second, so the bit at byte 116 is present
  // but must not count.
  EXPECT_FALSE(zeft::system_info_has_3g(records.data(), 191)) << "only whole records count";
  records[20] = 0x40;
  // Now the first record has the bit too, so one whole record is enough.
  EXPECT_TRUE(zeft::system_info_has_3g(records.data(), 96));
  EXPECT_FALSE(zeft::system_info_has_3g(records.data(), 95));
  EXPECT_FALSE(zeft::system_info_has_3g(records.data(), 0));
}

TEST(ModemAnswers, CellBroadcastEntriesAreThoseThatFitAtMost31) {
  uint32_t channels[zeft::kMaxCbEntries];
  // A head that claims many entries: only those in the answer count.
  Bytes answer = le_words({4096, 500, 0, 0});
  for (uint32_t c : {50u, 999u, 1000u}) {
    const Bytes entry = le_words({c, c});
    answer.insert(answer.end(), entry.begin(), entry.end());
  }
  answer.push_back(7);  // part of an entry
  // 16 bytes of head, three entries of 8 and one odd byte make 41: (41 - 16) / 8 gives 3, whatever
  // the head claims.
  ASSERT_EQ(zeft::cb_channels_from_answer(answer.data(), answer.size(), channels), 3u);
  EXPECT_EQ(channels[0], 50u);
  EXPECT_EQ(channels[2], 1000u);
  EXPECT_EQ(zeft::cb_channels_from_answer(answer.data(), 15, channels), 0u);
  // A head with nothing after it is a valid answer with no entries.
  EXPECT_EQ(zeft::cb_channels_from_answer(answer.data(), 16, channels), 0u);
  // Room for 40 entries; the count must stop at 31 so that the array of kMaxCbEntries is not
  // overrun.
  Bytes many(16 + 40 * 8, 1);
  EXPECT_EQ(zeft::cb_channels_from_answer(many.data(), many.size(), channels), 31u);
}

TEST(ModemAnswers, ImsiNeedsItsZeroWithinTwentyCharacters) {
  // One more than the longest IMSI, for the closing zero.
  WCHAR imsi[zeft::kMaxImsiChars + 1];
  const Bytes good = bytes_of(std::string("450061234567890\0", 16));
  ASSERT_TRUE(zeft::imsi_from_answer(good.data(), good.size(), imsi));
  EXPECT_EQ(text_of(imsi), u"450061234567890");
  const Bytes twenty = bytes_of(std::string(20, '4') + std::string(1, '\0'));
  ASSERT_TRUE(zeft::imsi_from_answer(twenty.data(), twenty.size(), imsi));
  EXPECT_EQ(text_of(imsi), std::u16string(20, u'4'));
  // The zero comes at index 20 at the latest; here it is at 21, so the text is refused rather than
  // cut.
  const Bytes longer = bytes_of(std::string(21, '4') + std::string(1, '\0'));
  EXPECT_FALSE(zeft::imsi_from_answer(longer.data(), longer.size(), imsi));
  EXPECT_FALSE(zeft::imsi_from_answer(good.data(), 15, imsi)) << "the zero lies past the size";
  EXPECT_FALSE(zeft::imsi_from_answer(good.data(), 0, imsi));
  // A zero alone is a complete, empty IMSI, unlike an answer of no bytes.
  const Bytes empty = {0};
  ASSERT_TRUE(zeft::imsi_from_answer(empty.data(), 1, imsi));
  EXPECT_EQ(text_of(imsi), u"");
}

}  // namespace

// The four compressors on their own: token choices, limits, bit packing and buffer growth.
// Decoding by the peer's UDVM is covered by the round-trip tests.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "sigcomp_compress.h"

namespace {

using Compressor = uint32_t (*)(SigCompMessage*, const uint8_t*);
const Compressor kCompressors[] = {Sigcomp_Compress_Alg0, Sigcomp_Compress_Alg1,
                                   Sigcomp_Compress_Alg2, Sigcomp_Compress_Alg3};

std::string dictionary() {
  return std::string(reinterpret_cast<const char*>(Sigcomp_Static_Dictionary()),
                     SIGCOMP_DICTIONARY_LENGTH);
}

// Bytes that never occur in the static dictionary: text made of them matches only itself.
const std::string kForeign =
    "\x80\x84\x88\x89\x8B\x9C\xA0\xA5\xA7\xB3\xBB\xBC\xC2\xC3\xC8\xCC\xD0\xDF\xE7\xE8"
    "\xED\xEF\xF0\xF3\xF5\xFD";

// A run of foreign bytes in which no two adjacent bytes occur twice (a de Bruijn
// sequence), so that nothing in it matches anything else of it.
std::string unique_run(size_t length) {
  const size_t k = kForeign.size();
  std::vector<size_t> a(2 * k, 0);
  std::string out;
  // Standard recursive construction for order 2, unrolled.
  std::vector<size_t> seq;
  std::function<void(size_t, size_t)> db = [&](size_t t, size_t p) {
    if (t > 2) {
      if (2 % p == 0)
        for (size_t j = 1; j <= p; ++j) seq.push_back(a[j]);
      return;
    }
    a[t] = a[t - p];
    db(t + 1, p);
    for (size_t j = a[t - p] + 1; j < k; ++j) {
      a[t] = j;
      db(t + 1, t);
    }
  };
  db(1, 1);
  seq.push_back(seq.front());  // the linear form closes the cycle
  for (size_t i = 0; i < length && i < seq.size(); ++i) out += kForeign[seq[i]];
  return out;
}

// Compresses `text` with one compressor into a buffer of `capacity` bytes.
struct Output {
  uint32_t result = 0;
  std::vector<uint8_t> bytes;
};
Output compress(uint32_t algorithm, const std::string& text, uint16_t capacity = 16384) {
  SigCompMessage message = {};
  message.plain = reinterpret_cast<uint8_t*>(const_cast<char*>(text.data()));
  message.plain_length = static_cast<uint16_t>(text.size());
  message.compressed = static_cast<uint8_t*>(calloc(capacity, 1));
  message.buffer_capacity = capacity;
  Output out;
  out.result = kCompressors[algorithm](&message, nullptr);
  out.bytes.assign(message.compressed, message.compressed + message.compressed_length);
  free(message.compressed);
  return out;
}

// Reads bits most significant first (algorithms 1 and 2) or from bit 0 up (algorithm 3).
class BitReader {
 public:
  BitReader(const std::vector<uint8_t>& bytes, bool fromLowBit) : b_(bytes), low_(fromLowBit) {}
  uint32_t code(uint32_t bits) {  // a code, its first bit most significant
    uint32_t value = 0;
    while (bits-- > 0) value = (value << 1) | bit();
    return value;
  }
  uint32_t number(uint32_t bits) {  // a number, its first bit least significant
    uint32_t value = 0;
    for (uint32_t i = 0; i < bits; ++i) value |= bit() << i;
    return value;
  }
  size_t position() const { return at_; }

 private:
  uint32_t bit() {
    const uint8_t byte = b_.at(at_ / 8);
    const uint32_t shift = low_ ? at_ % 8 : 7 - at_ % 8;
    ++at_;
    return (byte >> shift) & 1u;
  }
  const std::vector<uint8_t>& b_;
  bool low_;
  size_t at_ = 0;
};

// RFC 1951 fixed literal/length code, read most significant bit first.
uint32_t fixed_symbol(BitReader& in) {
  uint32_t value = in.code(7);
  if (value <= 23) return 256 + value;
  value = (value << 1) | in.code(1);
  if (value >= 48 && value <= 191) return value - 48;
  if (value >= 192 && value <= 199) return 280 + value - 192;
  value = (value << 1) | in.code(1);
  return 144 + value - 400;
}

const uint16_t kDistanceBase[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,
                                    33,   49,   65,   97,   129,  193,   257,   385,   513,   769,
                                    1025, 1537, 2049, 3073, 4097, 6145,  8193,  12289, 16385, 24577};
uint32_t distance_extra(uint32_t code) { return code < 4 ? 0 : code / 2 - 1; }

struct Token {
  uint32_t length;  // 1 for a literal
  uint32_t value;   // the literal byte, or the distance
  bool operator==(const Token& o) const { return length == o.length && value == o.value; }
};

// Tokens of an algorithm-1 stream and the number of bits up to and including the end code.
std::vector<Token> decode_alg1(const std::vector<uint8_t>& bytes, size_t* bits = nullptr) {
  BitReader in(bytes, false);
  std::vector<Token> tokens;
  for (;;) {
    const uint32_t symbol = fixed_symbol(in);
    if (symbol == 256) break;
    if (symbol < 256) {
      tokens.push_back({1, symbol});
      continue;
    }
    const uint32_t code = in.code(5);
    const uint32_t distance = kDistanceBase[code] + in.code(distance_extra(code));
    tokens.push_back({symbol - 256, distance});
  }
  if (bits != nullptr) *bits = in.position();
  return tokens;
}

// Decodes an algorithm-0 stream as the peer does: positions count from UDVM address 512
// (the dictionary), the 512-byte ring follows it, copies run byte by byte through the ring.
std::string decode_alg0(const std::vector<uint8_t>& bytes, std::vector<std::string>* faults) {
  const std::string dict = dictionary();
  std::vector<uint8_t> ring(512, 0);
  size_t write = 0;
  std::string text;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const uint32_t length = (bytes[i] >> 5) + 1;
    const uint32_t position = ((bytes[i] & 0x1Fu) << 8) | bytes.at(i + 1);
    if (length == 1) {
      text += static_cast<char>(bytes[i + 1]);
      ring[write] = bytes[i + 1];
      write = (write + 1) % 512;
      continue;
    }
    if (position >= dict.size()) {
      size_t from = position - dict.size();
      if (from < write && from + length > write) faults->push_back("match across the write index");
      for (uint32_t k = 0; k < length; ++k) {
        const uint8_t byte = ring[from];
        from = (from + 1) % 512;
        text += static_cast<char>(byte);
        ring[write] = byte;
        write = (write + 1) % 512;
      }
    } else {
      for (uint32_t k = 0; k < length; ++k) {
        const uint8_t byte = static_cast<uint8_t>(dict.at(position + k));
        text += static_cast<char>(byte);
        ring[write] = byte;
        write = (write + 1) % 512;
      }
    }
  }
  return text;
}

TEST(SigcompAlgorithm1, PrefersTheDictionaryOverAnEquallyLongMatchInTheText) {
  const std::string dict = dictionary();
  const std::string piece = dict.substr(1000, 29);
  const size_t first = dict.find(piece);
  ASSERT_NE(first, std::string::npos);
  const Output out = compress(1, piece + piece);
  ASSERT_EQ(out.result, 1u);
  const uint32_t fromEnd = static_cast<uint32_t>(dict.size() - first);
  const std::vector<Token> expected = {{29, fromEnd}, {29, fromEnd + 29}};
  EXPECT_EQ(decode_alg1(out.bytes), expected);
}

TEST(SigcompAlgorithm1, MatchLengthsStayWithinThreeToTwentyNine) {
  const std::string text = "REGISTER sip:example.com SIP/2.0\r\n" + std::string(200, 'a') +
                           kForeign + kForeign.substr(0, 2) + kForeign;
  const Output out = compress(1, text);
  ASSERT_EQ(out.result, 1u);
  size_t covered = 0;
  for (const Token& token : decode_alg1(out.bytes)) {
    if (token.length > 1) {
      EXPECT_GE(token.length, 3u);
      EXPECT_LE(token.length, 29u);
    }
    covered += token.length;
  }
  EXPECT_EQ(covered, text.size());
}

// A repeat exactly 8193 bytes back is out of reach for algorithms 1 and 2, not for 3.
std::string repeat_at_8193() {
  const std::string head = unique_run(4);
  std::string text = head;
  while (text.size() < 8193) text += kForeign[5 + text.size() % 9];
  return text + head;
}

TEST(SigcompAlgorithm1, RepeatBeyond8192BytesIsALiteral) {
  const std::string text = repeat_at_8193();
  const Output out = compress(1, text);
  ASSERT_EQ(out.result, 1u);
  const std::vector<Token> tokens = decode_alg1(out.bytes);
  size_t at = 0;
  size_t index = 0;
  while (at < 8193) at += tokens.at(index++).length;
  ASSERT_EQ(at, 8193u);
  EXPECT_EQ(tokens.at(index), (Token{1, static_cast<uint8_t>(text[0])}));
}

TEST(SigcompAlgorithm3, RepeatBeyond8192BytesIsAMatch) {
  const std::string text = repeat_at_8193();
  const Output out = compress(3, text);
  ASSERT_EQ(out.result, 1u);
  // Walk the stream to the token that starts at 8193.
  BitReader in(out.bytes, true);
  const uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                    2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
  const uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10,  11,  13,  15,  17,  19,  23, 27,
                                    31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
  size_t at = 0;
  uint32_t length = 0;
  uint32_t distance = 0;
  while (at <= 8193) {
    const uint32_t symbol = fixed_symbol(in);
    ASSERT_NE(symbol, 256u);
    if (symbol < 256) {
      length = 1;
    } else {
      const uint32_t index = symbol - 257;
      length = kLengthBase[index] + in.number(kLengthExtra[index]);
      const uint32_t code = in.code(5);
      distance = kDistanceBase[code] + in.number(distance_extra(code));
    }
    at += length;
  }
  EXPECT_EQ(at, 8197u);
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(distance, 8193u);
}

TEST(SigcompAlgorithm3, A120ByteRepeatUsesLengthSymbol280) {
  // 120 unrelated bytes, then the same 120 again: one match of 120 at distance 120.
  const std::string unit = unique_run(120);
  const Output out = compress(3, unit + unit);
  ASSERT_EQ(out.result, 1u);
  BitReader in(out.bytes, true);
  for (int i = 0; i < 120; ++i) ASSERT_LT(fixed_symbol(in), 256u);
  EXPECT_EQ(in.code(8), 0xC0u);  // symbol 280, 11000000
  EXPECT_EQ(in.code(4), 0xAu);   // 120 - 115 = 5, least significant bit first: 1, 0, 1, 0
  EXPECT_EQ(in.code(5), 13u);    // distance code 13: 97 to 128
  EXPECT_EQ(in.number(5), 23u);  // 120 = 97 + 23
  EXPECT_EQ(in.code(7), 0u);     // end of data
  EXPECT_EQ(out.bytes.size(), (in.position() + 7) / 8);
}

TEST(SigcompAlgorithm0, ShortMatchesBecomeLiteralOrTwoByteTokens) {
  const std::string dict = dictionary();
  // 'q' occurs in the dictionary, "q" followed by a foreign byte does not.
  const std::string single = std::string("q") + kForeign[0];
  const Output one = compress(0, single);
  ASSERT_EQ(one.result, 1u);
  EXPECT_EQ(one.bytes, (std::vector<uint8_t>{0x00, 'q', 0x00, 0x80}));

  const std::string pair = "Ca";
  const size_t at = dict.find(pair);
  ASSERT_NE(at, std::string::npos);
  const Output two = compress(0, pair);
  ASSERT_EQ(two.result, 1u);
  EXPECT_EQ(two.bytes, (std::vector<uint8_t>{static_cast<uint8_t>(0x20 | (at >> 8)),
                                             static_cast<uint8_t>(at & 0xFF)}));
}

TEST(SigcompAlgorithm0, RingMatchesNeverRunAcrossTheWriteIndex) {
  // 512 literals fill the ring; after k more the write index is k. The text then repeats the
  // two bytes before the write index and the six after it: one run across the write index.
  // Nothing in `fill` repeats, so each of its bytes is a literal.
  const std::string fill = unique_run(677);
  ASSERT_EQ(fill.size(), 677u);
  for (size_t k : {8, 100, 160}) {
    std::string text = fill.substr(0, 512 + k);
    text += text.substr(512 + k - 2, 2) + text.substr(k, 6);
    const Output out = compress(0, text);
    ASSERT_EQ(out.result, 1u);
    std::vector<std::string> faults;
    EXPECT_TRUE(decode_alg0(out.bytes, &faults) == text) << "k=" << k;
    EXPECT_TRUE(faults.empty()) << "k=" << k;
  }
}

TEST(SigcompAlgorithm2, TextLimitIs2332Bytes) {
  std::string text;
  while (text.size() < 2333) text += "Via: SIP/2.0/UDP 127.0.6.1;branch=z9hG4bK" + std::to_string(text.size());
  text.resize(2333);
  EXPECT_EQ(compress(2, text).result, 0u);
  text.resize(2332);
  EXPECT_EQ(compress(2, text).result, 1u);
}

// The stream ends with the byte that holds its last bit, whether or not that byte is full.
TEST(SigcompAlgorithm1, StreamEndsWithTheByteOfItsLastBit) {
  const std::string base = "INVITE sip:bob@example.com SIP/2.0\r\nCall-ID: 17xz@127.0.6.1\r\n";
  bool sawFullByte = false;
  for (size_t length = 1; length <= base.size(); ++length) {
    const Output out = compress(1, base.substr(0, length));
    ASSERT_EQ(out.result, 1u);
    size_t bits = 0;
    decode_alg1(out.bytes, &bits);
    EXPECT_EQ(out.bytes.size(), (bits + 7) / 8) << length;
    sawFullByte |= bits % 8 == 0;
  }
  EXPECT_TRUE(sawFullByte);
}

// Starting from any small buffer, growth gives the same output as a large buffer (and,
// under AddressSanitizer, shows that no token is written past the buffer).
TEST(SigcompCompressors, GrowingTheBufferChangesNothing) {
  std::string text = "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.6.1:5060;branch=z9hG4bK77\r\n";
  for (int i = 0; i < 12; ++i) text += kForeign.substr(i % 7, 5) + std::to_string(i * 7919);
  for (uint32_t algorithm = 0; algorithm < 4; ++algorithm) {
    const Output reference = compress(algorithm, text);
    ASSERT_EQ(reference.result, 1u);
    for (uint16_t capacity = 5; capacity < 48; ++capacity) {
      const Output grown = compress(algorithm, text, capacity);
      ASSERT_EQ(grown.result, 1u) << algorithm << " " << capacity;
      EXPECT_EQ(grown.bytes, reference.bytes) << algorithm << " " << capacity;
    }
  }
}

TEST(SigcompCompressors, RefuseAMissingBufferOrExtraDictionary) {
  for (uint32_t algorithm = 0; algorithm < 4; ++algorithm) {
    SigCompMessage message = {};
    message.plain = reinterpret_cast<uint8_t*>(const_cast<char*>("abc"));
    message.plain_length = 3;
    EXPECT_EQ(kCompressors[algorithm](&message, nullptr), 0u);  // no output buffer
    std::vector<uint8_t> buffer(64);
    message.compressed = buffer.data();
    message.buffer_capacity = 64;
    message.dictionary_length = 10;  // extra bytes announced but none given
    EXPECT_EQ(kCompressors[algorithm](&message, nullptr), 0u);
  }
}

}  // namespace

// The four compressors. Each one codes the text as literals and matches against the static
// dictionary (plus any extra dictionary states) and the text already coded, in the format
// that the bytecode image of the same number decodes on the peer.
#include <stdlib.h>
#include <string.h>

#include "sigcomp_compress.h"
#include "sigcomp_internal.h"
#include "sigcomp_match.h"

namespace {

// The dictionary a compressor searches: the static dictionary, then the extra bytes. Its
// matches are found through the static dictionary's shared index, the few positions whose
// key straddles the join, and an index of the extra bytes.
class Dictionary {
 public:
  bool open(const uint8_t* extra, uint32_t extraLength, uint32_t key) {
    static_ = sigcomp_static_dictionary_index(key);
    if (static_ == nullptr) return false;
    key_ = key;
    if (extraLength == 0) {
      bytes_ = Sigcomp_Static_Dictionary();
      size_ = SIGCOMP_DICTIONARY_LENGTH;
      return bytes_ != nullptr;
    }
    if (extra == nullptr) return false;
    size_ = SIGCOMP_DICTIONARY_LENGTH + extraLength;
    owned_ = static_cast<uint8_t*>(malloc(size_));
    if (owned_ == nullptr) return false;
    memcpy(owned_, Sigcomp_Static_Dictionary(), SIGCOMP_DICTIONARY_LENGTH);
    memcpy(owned_ + SIGCOMP_DICTIONARY_LENGTH, extra, extraLength);
    bytes_ = owned_;
    if (!extra_.open(owned_ + SIGCOMP_DICTIONARY_LENGTH, extraLength, key)) return false;
    extra_.extend(extraLength);
    return true;
  }
  ~Dictionary() { free(owned_); }
  uint32_t size() const { return size_; }

  // Longest prefix of text[0..limit) found in the dictionary, at least the key long; among
  // equally long matches the one nearest the start. {0, 0} when there is none.
  SigcompMatch longest(const uint8_t* text, uint32_t limit) const {
    SigcompMatch best = static_->longest(bytes_, text, limit, 0, size_);
    if (size_ == SIGCOMP_DICTIONARY_LENGTH) return best;
    for (uint32_t p = SIGCOMP_DICTIONARY_LENGTH - key_ + 1; p < SIGCOMP_DICTIONARY_LENGTH; ++p) {
      const uint32_t cap = limit < size_ - p ? limit : size_ - p;
      uint32_t length = 0;
      while (length < cap && bytes_[p + length] == text[length]) ++length;
      if (length >= key_ && length > best.length) best = {p, length};
    }
    const SigcompMatch inExtra = extra_.longest(bytes_ + SIGCOMP_DICTIONARY_LENGTH, text, limit,
                                                0, size_ - SIGCOMP_DICTIONARY_LENGTH);
    if (inExtra.length > best.length)
      best = {SIGCOMP_DICTIONARY_LENGTH + inExtra.position, inExtra.length};
    return best;
  }

 private:
  const SigcompMatchIndex* static_ = nullptr;
  SigcompMatchIndex extra_;
  const uint8_t* bytes_ = nullptr;
  uint8_t* owned_ = nullptr;
  uint32_t size_ = 0;
  uint32_t key_ = 0;
};

// Writes bits into message->compressed from compressed_length on. Bytes fill from bit 7
// down (most significant first) or from bit 0 up; each byte is cleared when its first bit
// goes in, so stale buffer contents never leak into the output.
class BitWriter {
 public:
  BitWriter(SigCompMessage* message, bool fromLowBit) : m_(message), low_(fromLowBit) {}

  // Makes room for `bytes` bytes from the current one on, growing the buffer.
  bool reserve(uint32_t bytes) {
    while (static_cast<uint32_t>(m_->compressed_length) + bytes > m_->buffer_capacity) {
      const uint16_t old = m_->buffer_capacity;
      if (!Sigcomp_Grow_Buffer(&m_->compressed, &m_->buffer_capacity)) return false;
      memset(m_->compressed + old, 0, m_->buffer_capacity - old);
    }
    return true;
  }
  // A code, its most significant bit first.
  void code(uint32_t value, uint32_t bits) {
    while (bits > 0) bit((value >> --bits) & 1u);
  }
  // A number, its least significant bit first.
  void number(uint32_t value, uint32_t bits) {
    for (uint32_t i = 0; i < bits; ++i) bit((value >> i) & 1u);
  }
  void byte(uint8_t value) { code(value, 8); }
  // Moves compressed_length past the last byte that holds bits.
  void finish() {
    if (used_ > 0) {
      ++m_->compressed_length;
      used_ = 0;
    }
  }

 private:
  void bit(uint32_t value) {
    uint8_t& target = m_->compressed[m_->compressed_length];
    if (used_ == 0) target = 0;
    if (value) target |= static_cast<uint8_t>(low_ ? 1u << used_ : 0x80u >> used_);
    if (++used_ == 8) {
      used_ = 0;
      ++m_->compressed_length;
    }
  }

  SigCompMessage* m_;
  bool low_;
  uint32_t used_ = 0;
};

// A range of symbols with consecutive codes of one length.
struct CodeRange {
  uint16_t first;
  uint16_t last;
  uint8_t length;
  uint16_t code;
};

template <size_t N>
void write_symbol(BitWriter& out, const CodeRange (&table)[N], uint32_t symbol) {
  for (const CodeRange& range : table) {
    if (symbol >= range.first && symbol <= range.last) {
      out.code(range.code + (symbol - range.first), range.length);
      return;
    }
  }
}

// RFC 1951 fixed literal/length code.
constexpr CodeRange kFixedCode[] = {
    {0, 143, 8, 0x30}, {144, 255, 9, 0x190}, {256, 279, 7, 0}, {280, 287, 8, 0xC0}};

// Code tables of algorithm 2: A after a literal (and at the start), B after a match.
constexpr CodeRange kTableA[] = {
    {0, 31, 14, 16232},   {32, 34, 7, 66},      {35, 45, 9, 416},     {46, 57, 5, 0},
    {58, 96, 9, 427},     {97, 122, 7, 69},     {123, 143, 13, 7968}, {144, 255, 15, 32656},
    {256, 256, 5, 12},    {257, 263, 6, 26},    {264, 271, 7, 95},    {272, 287, 9, 466},
    {288, 319, 10, 964},  {320, 383, 14, 16264}, {384, 510, 13, 7989}, {511, 511, 7, 103}};
constexpr CodeRange kTableB[] = {
    {0, 31, 13, 8106},    {32, 34, 6, 20},      {35, 45, 11, 1878},   {46, 57, 7, 62},
    {58, 96, 10, 836},    {97, 122, 9, 360},    {123, 143, 12, 4032}, {144, 247, 14, 16276},
    {248, 255, 15, 32760}, {256, 256, 5, 2},    {257, 263, 5, 3},     {264, 271, 6, 23},
    {272, 287, 7, 74},    {288, 319, 9, 386},   {320, 383, 10, 875},  {384, 510, 11, 1889},
    {511, 511, 4, 0}};
constexpr CodeRange kDistances2[] = {
    {1, 8, 10, 128},     {9, 16, 9, 0},        {17, 128, 10, 136},     {129, 184, 9, 8},
    {185, 256, 10, 248}, {257, 1024, 11, 640}, {1025, 2048, 13, 5632}, {2049, 4096, 14, 13312},
    {4097, 8192, 16, 61440}};

// RFC 1951 length symbols 257..285 and distance codes 0..29: extra bits and base.
struct Band {
  uint8_t extra;
  uint16_t base;
};
constexpr Band kLengthBands[] = {
    {0, 3},   {0, 4},   {0, 5},   {0, 6},   {0, 7},   {0, 8},   {0, 9},   {0, 10},
    {1, 11},  {1, 13},  {1, 15},  {1, 17},  {2, 19},  {2, 23},  {2, 27},  {2, 31},
    {3, 35},  {3, 43},  {3, 51},  {3, 59},  {4, 67},  {4, 83},  {4, 99},  {4, 115},
    {5, 131}, {5, 163}, {5, 195}, {5, 227}, {0, 258}};
constexpr Band kDistanceBands[] = {
    {0, 1},      {0, 2},      {0, 3},       {0, 4},       {1, 5},       {1, 7},
    {2, 9},      {2, 13},     {3, 17},      {3, 25},      {4, 33},      {4, 49},
    {5, 65},     {5, 97},     {6, 129},     {6, 193},     {7, 257},     {7, 385},
    {8, 513},    {8, 769},    {9, 1025},    {9, 1537},    {10, 2049},   {10, 3073},
    {11, 4097},  {11, 6145},  {12, 8193},   {12, 12289},  {13, 16385},  {13, 24577}};

// Index of the band that holds `value` (bands ascend by base).
template <size_t N>
uint32_t band_of(const Band (&bands)[N], uint32_t value) {
  uint32_t index = 0;
  while (index + 1 < N && bands[index + 1].base <= value) ++index;
  return index;
}

// Distance as its 5-bit RFC 1951 code followed by the extra bits, one number MSB first.
void write_joined_distance(BitWriter& out, uint32_t distance) {
  const uint32_t code = band_of(kDistanceBands, distance);
  const Band& band = kDistanceBands[code];
  out.code((code << band.extra) | (distance - band.base), 5u + band.extra);
}

// The best match of the dictionary and of the text already coded, as a distance back from
// the write position; the text's match wins only when strictly longer. A length below 3 is
// reported as 1.
struct Choice {
  uint32_t length;
  uint32_t distance;
};
Choice choose_match(const Dictionary& dictionary, SigcompMatchIndex& history,
                    const uint8_t* plain, uint32_t coded, uint32_t remaining,
                    uint32_t maximum) {
  const uint8_t* text = plain + coded;
  const uint32_t limit = maximum < remaining ? maximum : remaining;
  const SigcompMatch inDictionary = dictionary.longest(text, limit);
  Choice choice = {inDictionary.length < 3 ? 1u : inDictionary.length,
                   dictionary.size() - inDictionary.position + coded};
  history.extend(coded);
  const SigcompMatch inHistory = history.longest(plain, text, limit, 0, coded);
  const uint32_t historyLength = inHistory.length < 3 ? 1u : inHistory.length;
  if (historyLength > choice.length) choice = {historyLength, coded - inHistory.position};
  return choice;
}

// Opens the dictionary and the index of the text for matches of at least `key` bytes.
bool usable(const SigCompMessage* message, const uint8_t* extra, uint32_t key,
            Dictionary& dictionary, SigcompMatchIndex& history) {
  if (message == nullptr || message->plain == nullptr || message->compressed == nullptr)
    return false;
  return dictionary.open(extra, message->dictionary_length, key) &&
         history.open(message->plain, message->plain_length, key);
}

constexpr uint32_t kRingSize = 512;
constexpr uint32_t kAlg0PositionLimit = 8192;  // 13-bit positions
constexpr uint32_t kAlg0MaxLength = 8;
constexpr uint32_t kAlg0Key = 2;       // a 2-byte match is already worth a token
constexpr uint32_t kLzKey = 3;         // the other formats code matches of 3 bytes or more
constexpr uint32_t kAlg1MaxLength = 29;
constexpr uint32_t kAlg2MaxLength = 255;
constexpr uint32_t kAlg3MaxLength = 258;
constexpr uint32_t kWindow8K = 8192;
constexpr uint32_t kWindow32K = 32768;
constexpr uint32_t kAlg2TextLimit = 2332;
constexpr uint32_t kEndSymbol = 256;
// Room before each token: a whole token plus the byte that is partly filled.
constexpr uint32_t kRoomAlg0 = 2;
constexpr uint32_t kRoomAlg1 = 4;
constexpr uint32_t kRoomAlg23 = 5;

}  // namespace

extern "C" uint32_t Sigcomp_Compress_Alg0(SigCompMessage* message, const uint8_t* extra) {
  Dictionary dictionary;
  SigcompMatchIndex history;
  if (!usable(message, extra, kAlg0Key, dictionary, history)) return 0;
  BitWriter out(message, false);
  const uint32_t ringBase = dictionary.size();  // ring position of ring index 0
  uint32_t coded = 0;
  while (coded < message->plain_length) {
    if (!out.reserve(kRoomAlg0)) return 0;
    const uint8_t* text = message->plain + coded;
    const uint32_t remaining = message->plain_length - coded;
    const uint32_t limit = remaining < kAlg0MaxLength ? remaining : kAlg0MaxLength;
    SigcompMatch best = dictionary.longest(text, limit);
    // The peer's ring holds the last 512 bytes of text, byte t at index t % 512. It writes
    // a match into the ring as it copies it, so a match must not run across the write
    // index: the newer part [0, write) and the older part [write, 512) are searched as two
    // separate windows of the text.
    const uint32_t write = coded % kRingSize;
    history.extend(coded);
    const SigcompMatch newer =
        history.longest(message->plain, text, limit, coded - write, coded);
    if (newer.length > best.length)
      best = {ringBase + newer.position - (coded - write), newer.length};
    if (coded >= kRingSize) {
      const uint32_t olderStart = coded - kRingSize;
      const SigcompMatch older =
          history.longest(message->plain, text, limit, olderStart, coded - write);
      if (older.length > best.length)
        best = {ringBase + write + older.position - olderStart, older.length};
    }
    if (best.length < 2 || best.position >= kAlg0PositionLimit) best.length = 1;
    if (best.length == 1) {
      out.byte(0x00);
      out.byte(text[0]);
    } else {
      out.byte(static_cast<uint8_t>(((best.length - 1) << 5) | (best.position >> 8)));
      out.byte(static_cast<uint8_t>(best.position & 0xFF));
    }
    coded += best.length;
  }
  return 1;
}

extern "C" uint32_t Sigcomp_Compress_Alg1(SigCompMessage* message, const uint8_t* extra) {
  Dictionary dictionary;
  SigcompMatchIndex history;
  if (!usable(message, extra, kLzKey, dictionary, history)) return 0;
  BitWriter out(message, false);
  uint32_t coded = 0;
  while (coded < message->plain_length) {
    if (!out.reserve(kRoomAlg1)) return 0;
    Choice match = choose_match(dictionary, history, message->plain, coded,
                                message->plain_length - coded, kAlg1MaxLength);
    if (match.length < 3 || match.distance > kWindow8K) {
      write_symbol(out, kFixedCode, message->plain[coded]);
      coded += 1;
      continue;
    }
    write_symbol(out, kFixedCode, kEndSymbol + match.length);
    write_joined_distance(out, match.distance);
    coded += match.length;
  }
  if (!out.reserve(kRoomAlg1)) return 0;
  write_symbol(out, kFixedCode, kEndSymbol);
  out.finish();
  return 1;
}

extern "C" uint32_t Sigcomp_Compress_Alg2(SigCompMessage* message, const uint8_t* extra) {
  Dictionary dictionary;
  SigcompMatchIndex history;
  if (!usable(message, extra, kLzKey, dictionary, history)) return 0;
  BitWriter out(message, false);
  uint32_t coded = 0;
  bool afterMatch = false;
  while (coded < message->plain_length) {
    if (!out.reserve(kRoomAlg23)) return 0;
    Choice match = choose_match(dictionary, history, message->plain, coded,
                                message->plain_length - coded, kAlg2MaxLength);
    if (match.length < 3 || match.distance > kWindow8K) match.length = 1;
    if (coded + match.length > kAlg2TextLimit) return 0;
    const uint32_t symbol =
        match.length == 1 ? message->plain[coded] : kEndSymbol + 1 + (match.length - 1);
    if (afterMatch) {
      write_symbol(out, kTableB, symbol);
    } else {
      write_symbol(out, kTableA, symbol);
    }
    if (match.length > 1) write_symbol(out, kDistances2, match.distance);
    afterMatch = match.length > 1;
    coded += match.length;
  }
  if (!out.reserve(kRoomAlg23)) return 0;
  if (afterMatch) {
    write_symbol(out, kTableB, kEndSymbol);
  } else {
    write_symbol(out, kTableA, kEndSymbol);
  }
  out.finish();
  return 1;
}

extern "C" uint32_t Sigcomp_Compress_Alg3(SigCompMessage* message, const uint8_t* extra) {
  Dictionary dictionary;
  SigcompMatchIndex history;
  if (!usable(message, extra, kLzKey, dictionary, history)) return 0;
  BitWriter out(message, true);
  uint32_t coded = 0;
  while (coded < message->plain_length) {
    if (!out.reserve(kRoomAlg23)) return 0;
    Choice match = choose_match(dictionary, history, message->plain, coded,
                                message->plain_length - coded, kAlg3MaxLength);
    // Distances beyond 32768 have no code; such a step is a literal.
    if (match.length < 3 || match.distance > kWindow32K) {
      write_symbol(out, kFixedCode, message->plain[coded]);
      coded += 1;
      continue;
    }
    const uint32_t lengthIndex = band_of(kLengthBands, match.length);
    write_symbol(out, kFixedCode, kEndSymbol + 1 + lengthIndex);
    out.number(match.length - kLengthBands[lengthIndex].base, kLengthBands[lengthIndex].extra);
    const uint32_t distanceCode = band_of(kDistanceBands, match.distance);
    out.code(distanceCode, 5);
    out.number(match.distance - kDistanceBands[distanceCode].base,
               kDistanceBands[distanceCode].extra);
    coded += match.length;
  }
  if (!out.reserve(kRoomAlg23)) return 0;
  write_symbol(out, kFixedCode, kEndSymbol);
  out.finish();
  return 1;
}

// Hash chains over 2- or 3-byte prefixes. A chain runs from the highest position down, so a
// search walks it until it leaves the window; a candidate is compared in full only when it
// can reach the best length so far, the byte at that length being checked first.
#include "sigcomp_match.h"

#include <stdlib.h>
#include <string.h>

#include "sigcomp_state.h"

SigcompMatchIndex::~SigcompMatchIndex() { free(newest_); }

bool SigcompMatchIndex::open(const uint8_t* bytes, uint32_t capacity, uint32_t key) {
  free(newest_);
  newest_ = older_ = nullptr;
  bytes_ = bytes;
  capacity_ = 0;
  indexed_ = 0;
  key_ = 0;
  if (bytes == nullptr || key < kMinKey || key > kMaxKey) return false;
  const size_t words = static_cast<size_t>(kBuckets) + capacity;
  newest_ = static_cast<uint32_t*>(malloc(words * sizeof(uint32_t)));
  if (newest_ == nullptr) return false;
  memset(newest_, 0xFF, kBuckets * sizeof(uint32_t));  // every bucket kNone
  older_ = newest_ + kBuckets;
  capacity_ = capacity;
  key_ = key;
  return true;
}

uint32_t SigcompMatchIndex::bucket(const uint8_t* at) const {
  uint32_t value = at[0] | static_cast<uint32_t>(at[1]) << 8;
  if (key_ == 3) value |= static_cast<uint32_t>(at[2]) << 16;
  return (value * 2654435761u) >> (32 - kBucketBits);
}

void SigcompMatchIndex::extend(uint32_t size) {
  if (newest_ == nullptr) return;
  if (size > capacity_) size = capacity_;
  for (; indexed_ + key_ <= size; ++indexed_) {
    const uint32_t slot = bucket(bytes_ + indexed_);
    older_[indexed_] = newest_[slot];
    newest_[slot] = indexed_;
  }
}

SigcompMatch SigcompMatchIndex::longest(const uint8_t* buffer, const uint8_t* text,
                                        uint32_t limit, uint32_t from, uint32_t end) const {
  SigcompMatch best = {0, 0};
  if (newest_ == nullptr || limit < key_ || end < key_ || end - key_ < from) return best;
  const uint32_t last = end - key_;  // highest position whose key ends within the window
  for (uint32_t p = newest_[bucket(text)]; p != kNone && p >= from; p = older_[p]) {
    if (p > last) continue;
    const uint32_t cap = limit < end - p ? limit : end - p;
    // Walking down, a lower position wins a tie: a candidate counts when it reaches the
    // best length.
    if (best.length > 0 &&
        (cap < best.length || buffer[p + best.length - 1] != text[best.length - 1]))
      continue;
    uint32_t length = 0;
    while (length < cap && buffer[p + length] == text[length]) ++length;
    if (length >= key_ && length >= best.length) best = {p, length};
  }
  return best;
}

namespace {

struct StaticIndexes {
  SigcompMatchIndex byKey[SigcompMatchIndex::kMaxKey - SigcompMatchIndex::kMinKey + 1];
  bool ready = true;
  StaticIndexes() {
    const uint8_t* dictionary = Sigcomp_Static_Dictionary();
    for (uint32_t key = SigcompMatchIndex::kMinKey; key <= SigcompMatchIndex::kMaxKey; ++key) {
      SigcompMatchIndex& index = byKey[key - SigcompMatchIndex::kMinKey];
      if (!index.open(dictionary, SIGCOMP_DICTIONARY_LENGTH, key)) {
        ready = false;
        continue;
      }
      index.extend(SIGCOMP_DICTIONARY_LENGTH);
    }
  }
};

}  // namespace

const SigcompMatchIndex* sigcomp_static_dictionary_index(uint32_t key) {
  static const StaticIndexes indexes;
  if (!indexes.ready || key < SigcompMatchIndex::kMinKey || key > SigcompMatchIndex::kMaxKey)
    return nullptr;
  return &indexes.byKey[key - SigcompMatchIndex::kMinKey];
}

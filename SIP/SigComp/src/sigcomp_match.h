// The compressors' match search: the positions of a buffer chained by the hash of their
// first `key` bytes, so that a search visits only the positions that can start a match of
// at least `key` bytes instead of every byte of the dictionary and the history.
#pragma once
#include <stdint.h>

struct SigcompMatch {
  uint32_t position;
  uint32_t length;
};

class SigcompMatchIndex {
 public:
  enum { kMinKey = 2, kMaxKey = 3 };

  SigcompMatchIndex() = default;
  SigcompMatchIndex(const SigcompMatchIndex&) = delete;
  SigcompMatchIndex& operator=(const SigcompMatchIndex&) = delete;
  ~SigcompMatchIndex();

  // Prepares an empty index for positions 0..capacity-1 of `bytes`, keyed on `key`
  // (kMinKey..kMaxKey) bytes. False on a bad key or when memory runs out.
  bool open(const uint8_t* bytes, uint32_t capacity, uint32_t key);
  // Adds every position whose key lies within bytes[0..size) (size at most the capacity);
  // the bytes up to `size` must not change afterwards.
  void extend(uint32_t size);

  // The longest common prefix of buffer[p..end) and text[0..limit) over the indexed
  // positions p in [from, end); among equally long ones the lowest p. `buffer` holds the
  // indexed bytes at the same positions (it may go on beyond them). {0, 0} when no
  // position matches `key` bytes or more.
  SigcompMatch longest(const uint8_t* buffer, const uint8_t* text, uint32_t limit,
                       uint32_t from, uint32_t end) const;

 private:
  static constexpr uint32_t kBucketBits = 12;
  static constexpr uint32_t kBuckets = 1u << kBucketBits;
  static constexpr uint32_t kNone = 0xFFFFFFFFu;

  uint32_t bucket(const uint8_t* at) const;

  const uint8_t* bytes_ = nullptr;
  uint32_t capacity_ = 0;
  uint32_t key_ = 0;
  uint32_t indexed_ = 0;       // positions below this are chained
  uint32_t* newest_ = nullptr;  // per bucket the highest chained position, or kNone
  uint32_t* older_ = nullptr;   // per position the next lower one of its bucket (same block)
};

// Indexes of the static dictionary (built once, shared by every thread), keyed on 2 or 3
// bytes; null when memory ran out.
const SigcompMatchIndex* sigcomp_static_dictionary_index(uint32_t key);

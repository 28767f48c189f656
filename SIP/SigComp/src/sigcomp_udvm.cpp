// The UDVM: runs the bytecode of one received message, writes its output into the message
// record and records (without applying) its state requests and feedback locations.
#include <nettle/sha1.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "sigcomp_internal.h"

namespace {

// Interprets the bytecode in a message's UDVM memory. Sigcomp_Run_Udvm sets up one Udvm record,
// then repeatedly reads an opcode and calls its entry in kHandlers; the handler decodes its
// operands by moving the cursor, charges cycles, and only then acts. Operand readers report
// trouble through the sticky `failed` flag, and jumps are noted in the record for the main loop to
// follow. Input handlers advance the message's input position and add cycles to the budget, while
// state creations and frees are only queued on the message. A run succeeds only by reaching the
// end-message opcode.
enum : uint32_t {
  // This and the next three are byte addresses of 16-bit words inside UDVM memory, so the bytecode
  // can change them at any time.
  kRegByteCopyLeft = 64,
  kRegByteCopyRight = 66,
  kRegInputBitOrder = 68,
  kRegStackLocation = 70,
  // Sigcomp_Run_Udvm refuses anything smaller, which is why handlers read the words at 64 to 71
  // with no bound check.
  kMinimumMemory = 128,
  // Cycles added to the budget for each input bit consumed: one byte earns 8 * 32 = 256.
  kCyclesPerBit = 32,
};

// Outlives the run so that Sigcomp_Udvm_Cycles_Used can report it; each thread sees the figure of
// its own last run.
thread_local uint32_t lastCyclesUsed = 0;

// The groups of an INPUT-HUFFMAN instruction. A bytecode runs the same instruction once per
// symbol, so the groups are decoded at its first run and kept while their bytes stay the
// same and name no memory (a memory operand may change between runs).
struct HuffmanGroup {
  // `bits` more bits are appended to the code; if it then lies in lower..upper, the result is
  // uncompressed plus its distance from lower.
  uint16_t bits, lower, upper, uncompressed;
};
constexpr uint32_t kCachedGroups = 32;
constexpr uint32_t kCachedGroupBytes = kCachedGroups * 4 * 3;  // at most 3 bytes an operand
constexpr uint32_t kCachedInstructions = 4;
// One kept instruction. An entry is reused only if address, count and the raw bytes all match, so
// bytecode that rewrites its own operands is decoded again.
struct HuffmanCache {
  uint32_t address;  // first byte of the groups, UINT32_MAX when empty
  uint32_t length;   // bytes of the groups
  uint32_t count;
  uint32_t totalBits;
  uint8_t bytes[kCachedGroupBytes];
  HuffmanGroup groups[kCachedGroups];
};

struct Udvm {
  SigCompMessage* message;
  SigCompState* states;
  uint8_t* memory;
  uint32_t size;
  // Base for the @ operands, which are offsets from the instruction itself; it stays fixed while
  // the cursor moves through the operands.
  uint32_t opcodeAddress;
  uint32_t cursor;  // next operand byte
  bool jumps;
  uint32_t target;
  // Budget left. It is signed so that an overdraft shows as a negative value, and input handlers
  // add to it.
  int64_t cycles;
  // Total charged so far; unlike `cycles` it gets no credit for input.
  uint64_t used;
  // Set by the operand readers, which then return 0 and let decoding go on. Nothing resets it
  // during a run, so a handler can decode all its operands and test once.
  bool failed;
  // The saved states by identifier, made at the first STATE-ACCESS of the run (the list does
  // not change while the UDVM runs), so that each access costs a binary search however many
  // states the process holds.
  std::vector<const SigCompState*> stateIndex;
  bool indexed;
  HuffmanCache huffman[kCachedInstructions];
  uint32_t nextHuffman;
  std::vector<HuffmanGroup> huffmanScratch;  // groups of an instruction too long to keep
};

// --- operands -------------------------------------------------------------------------------

uint8_t fetch(Udvm& vm) {
  if (vm.cursor >= vm.size) {
    vm.failed = true;
    return 0;
  }
  return vm.memory[vm.cursor++];
}

// The sum is 32 bits wide, so address 65535 gives 65536 and is rejected rather than wrapping to 0.
// The highest valid address is size - 2.
bool word_inside(const Udvm& vm, uint32_t address) { return address + 1 < vm.size; }

uint16_t load_word(Udvm& vm, uint32_t address) {
  if (!word_inside(vm, address)) {
    vm.failed = true;
    return 0;
  }
  return sigcomp_get_word(vm.memory, address);
}

void store_word(Udvm& vm, uint32_t address, uint16_t value) {
  if (!word_inside(vm, address)) {
    vm.failed = true;
    return;
  }
  sigcomp_put_word(vm.memory, address, value);
}

uint16_t fetch_word(Udvm& vm) {
  const uint16_t high = fetch(vm);
  return static_cast<uint16_t>((high << 8) | fetch(vm));
}

// #: 0nnnnnnn, 10nnnnnn nnnnnnnn, 11xxxxxx + 2 bytes.
uint16_t literal(Udvm& vm) {
  // Examples: 0x25 is 37; 0x85 0x10 is (5 << 8) + 16 = 1296. With both top bits set, the rest of
  // the first byte is ignored and the next two bytes are the value.
  const uint8_t first = fetch(vm);
  if ((first & 0x80) == 0) return first;
  if ((first & 0xC0) == 0x80) return static_cast<uint16_t>(((first & 0x3F) << 8) | fetch(vm));
  return fetch_word(vm);
}

// $: the address of a word (checked to lie inside memory).
uint16_t reference(Udvm& vm) {
  // The two short forms count in words: 0x05 means address 10, and 0x81 0x02 means 2 * 258 = 516.
  // Only the three-byte form can name an odd address.
  const uint8_t first = fetch(vm);
  uint32_t address;
  if ((first & 0x80) == 0) {
    address = 2u * first;
  } else if ((first & 0xC0) == 0x80) {
    address = 2u * (((first & 0x3F) << 8) | fetch(vm));
  } else {
    address = fetch_word(vm);
  }
  // Because of this check, handlers that saw no failure may use the unchecked word access on the
  // returned address.
  if (!word_inside(vm, address)) vm.failed = true;
  return static_cast<uint16_t>(address);
}

uint16_t multitype_checked(Udvm& vm);

// %: the RFC 3320 multitype encodings; 0x82 to 0x85 read memory like 0x81. The top three
// bits pick the encoding, so one switch decodes every operand. Away from the end of memory
// an operand's bytes are read straight, with no bound check per byte.
inline uint16_t multitype(Udvm& vm) {
  // Three bytes is the longest encoding. Encodings that are not handled below go to
  // multitype_checked with the cursor still on the first byte, so it decodes the operand from the
  // start.
  if (vm.cursor + 3 > vm.size) return multitype_checked(vm);
  const uint8_t* at = vm.memory + vm.cursor;
  const uint8_t first = at[0];
  switch (first >> 5) {
    case 0:  // 00nnnnnn
    case 1:
      vm.cursor += 1;
      return first & 0x3F;
    case 5:  // 101nnnnn + 1 byte
      vm.cursor += 2;
      // 0xA1 0x02 gives (1 << 8) + 2 = 258.
      return static_cast<uint16_t>(((first & 0x1F) << 8) | at[1]);
    case 7:  // 111nnnnn: N + 65504
      vm.cursor += 1;
      return static_cast<uint16_t>((first & 0x1F) + 65504);
    default:
      return multitype_checked(vm);
  }
}

uint16_t multitype_checked(Udvm& vm) {
  // Must agree with the fast path in multitype for the encodings they share, since which of them
  // runs depends only on how near the cursor is to the end of memory.
  const uint8_t first = fetch(vm);
  switch (first >> 5) {
    case 0:  // 00nnnnnn
    case 1:
      return first & 0x3F;
    case 2:  // 01nnnnnn: memory[2 * N]
    case 3:
      // 0x43 reads the word at address 6. The highest address here is 126, which fits even the
      // smallest memory.
      return load_word(vm, 2u * (first & 0x3F));
    case 5:  // 101nnnnn + 1 byte
      return static_cast<uint16_t>(((first & 0x1F) << 8) | fetch(vm));
    case 6:  // 110nnnnn + 1 byte: memory at that address
      return load_word(vm, ((first & 0x1F) << 8) | fetch(vm));
    case 7:  // 111nnnnn: N + 65504
      return static_cast<uint16_t>((first & 0x1F) + 65504);
    default:  // 100xxxxx
      break;
  }
  if ((first & 0xF0) == 0x90) {
    // Covers 61440 to 65535: 0x90 0x00 is 61440 and 0x9F 0xFF is 65535.
    return static_cast<uint16_t>((((first & 0x0F) << 8) | fetch(vm)) + 61440);
  }
  // Powers of two in one byte: 0x88 is 256 and 0x8F is 32768; the next line adds 0x86 for 64 and
  // 0x87 for 128.
  if ((first & 0xF8) == 0x88) return static_cast<uint16_t>(1u << ((first & 0x07) + 8));
  if ((first & 0xFE) == 0x86) return static_cast<uint16_t>(1u << ((first & 0x01) + 6));
  if (first == 0x80) return fetch_word(vm);
  return load_word(vm, fetch_word(vm));  // 0x81 to 0x85
}

// Whether the multitype operand at the cursor reads memory (01nnnnnn, 110nnnnn, 0x81-0x85).
bool multitype_reads_memory(const Udvm& vm) {
  // Past the end the answer does not matter, because the multitype call that follows sets
  // `failed`.
  if (vm.cursor >= vm.size) return false;
  const uint8_t first = vm.memory[vm.cursor];
  const uint8_t kind = first >> 5;
  return kind == 2 || kind == 3 || kind == 6 || (first >= 0x81 && first <= 0x85);
}

// @: a multitype offset from the opcode's address, modulo 2^16.
uint16_t address(Udvm& vm) {
  // The cast does the modulo, which allows backward targets: opcode at 1000 and operand 65530 give
  // 66530 - 65536 = 994.
  return static_cast<uint16_t>(multitype(vm) + vm.opcodeAddress);
}

void jump(Udvm& vm, uint32_t target) {
  // Only notes the target. The main loop moves there after the handler returns, and ends the run
  // as a failure if the target lies outside memory.
  vm.jumps = true;
  vm.target = target;
}

// Charges an instruction; false once the budget is spent, so no further work is done.
bool charge(Udvm& vm, uint64_t cost) {
  // A budget of exactly 0 still counts as enough. Handlers with a fixed cost may ignore the
  // result, since the main loop tests the budget after each of them; handlers whose work grows
  // with an operand must test it before that work. `used` gets the full cost even when the
  // deduction is capped.
  vm.cycles -= static_cast<int64_t>(std::min<uint64_t>(cost, 1u << 30));
  vm.used += cost;
  return vm.cycles >= 0;
}

// --- byte-copy rule -------------------------------------------------------------------------

struct CopyRule {
  uint16_t left;
  uint16_t right;
  // With left 100 and right 200, 199 is followed by 100, but 200 is followed by 201: only arriving
  // at `right` turns back, not being beyond it.
  uint16_t next(uint32_t address) const {
    const uint16_t advanced = static_cast<uint16_t>(address + 1);
    return advanced == right ? left : advanced;
  }
  // Bytes from `address` on that follow one another in memory before the rule turns back.
  uint32_t run(uint32_t address) const {
    // With right 200, address 150 has a run of 50, while address 200 runs on to the end of the
    // 16-bit range. The result is at least 1, so the block loops that use it make progress.
    return address < right ? right - address : 0x10000u - address;
  }
};

CopyRule copy_rule(const Udvm& vm) {
  // Handlers take this copy once per instruction, so a copy that overwrites the two registers
  // still finishes under the rule it began with.
  return {sigcomp_get_word(vm.memory, kRegByteCopyLeft),
          sigcomp_get_word(vm.memory, kRegByteCopyRight)};
}

// Source address of COPY-OFFSET: `offset` steps back from `destination`, where a step that
// lands on byte_copy_left with steps left continues from byte_copy_right. Constant time.
uint16_t offset_source(uint16_t destination, uint16_t offset, const CopyRule& rule) {
  const uint16_t toLeft = static_cast<uint16_t>(destination - rule.left);
  if (toLeft == 0 || offset <= toLeft) return static_cast<uint16_t>(destination - offset);
  // With left 100, right 200, destination 110 and offset 15, ten steps reach 100 and 5 remain, so
  // the source is 195.
  const uint32_t remaining = offset - toLeft;  // steps after the jump to byte_copy_right
  const uint16_t circle = static_cast<uint16_t>(rule.right - rule.left);
  // Equal bounds make an empty circle, and the modulo below would divide by zero.
  if (circle == 0) return static_cast<uint16_t>(rule.right - remaining);
  // Whole turns of the circle are dropped. The -1 and +1 keep the distance in 1..circle: with a
  // circle of 100, 100 remaining steps give `left` itself and 101 give right - 1.
  return static_cast<uint16_t>(rule.right - (((remaining - 1) % circle) + 1));
}

// Writes bytes[0..length) from `at` on by the byte-copy rule, a contiguous run at a time.
// False when an address leaves the memory (the bytes before it are written).
bool write_cyclic(Udvm& vm, uint16_t at, const uint8_t* bytes, uint32_t length,
                  const CopyRule& rule) {
  while (length > 0) {
    if (at >= vm.size) return false;
    // With left 100 and right 200, 8 bytes from 195 on go as 5 bytes to 195..199 and 3 to
    // 100..102. `bytes` must not point into UDVM memory, since memcpy forbids overlap.
    const uint32_t count = std::min({length, rule.run(at), vm.size - at});
    memcpy(vm.memory + at, bytes, count);
    bytes += count;
    length -= count;
    at = rule.next(at + count - 1);
  }
  return true;
}

// Copies byte by byte in increasing order, so an overlapping copy repeats what it wrote.
// *end (when given) gets the address after the last byte written.
bool copy_bytes(Udvm& vm, uint16_t source, uint16_t destination, uint32_t length,
                const CopyRule& rule, uint16_t* end = nullptr) {
  for (uint32_t i = 0; i < length; ++i) {
    // Both addresses are tested for each byte because each turns back on its own. With source 10,
    // destination 11 and length 4, the byte at 10 fills 11 to 14. On failure the bytes already
    // copied stay.
    if (source >= vm.size || destination >= vm.size) return false;
    vm.memory[destination] = vm.memory[source];
    source = rule.next(source);
    destination = rule.next(destination);
  }
  // This address has already passed through the rule, so a following copy can start there
  // directly.
  if (end != nullptr) *end = destination;
  return true;
}

// --- instructions ---------------------------------------------------------------------------

using Handler = bool (*)(Udvm&);

template <typename Op>
bool arithmetic(Udvm& vm, Op op) {
  // Common path of the two-operand instructions: the word at the reference is the left operand and
  // also receives the result. A false from `op` fails the whole message.
  const uint16_t target = reference(vm);
  const uint16_t operand = multitype(vm);
  if (vm.failed) return false;
  charge(vm, 1);
  uint32_t result = 0;
  if (!op(sigcomp_get_word(vm.memory, target), operand, &result)) return false;
  // Keeping the low 16 bits gives the modulo arithmetic: 3 - 5 is stored as 65534, and 65535 *
  // 65535 as 1.
  sigcomp_put_word(vm.memory, target, static_cast<uint16_t>(result));
  return true;
}

bool op_failure(Udvm&) { return false; }
bool op_and(Udvm& vm) {
  return arithmetic(vm, [](uint32_t a, uint32_t b, uint32_t* r) { *r = a & b; return true; });
}
bool op_or(Udvm& vm) {
  return arithmetic(vm, [](uint32_t a, uint32_t b, uint32_t* r) { *r = a | b; return true; });
}
bool op_not(Udvm& vm) {
  const uint16_t target = reference(vm);
  if (vm.failed) return false;
  charge(vm, 1);
  sigcomp_put_word(vm.memory, target, static_cast<uint16_t>(~sigcomp_get_word(vm.memory, target)));
  return true;
}
bool op_lshift(Udvm& vm) {
  // The operand can be as large as 65535, and C++ leaves shifts by 32 or more undefined for this
  // type, so large counts are turned into 0 explicitly.
  return arithmetic(vm, [](uint32_t a, uint32_t b, uint32_t* r) { *r = b >= 16 ? 0 : a << b; return true; });
}
bool op_rshift(Udvm& vm) {
  return arithmetic(vm, [](uint32_t a, uint32_t b, uint32_t* r) { *r = b >= 16 ? 0 : a >> b; return true; });
}
bool op_add(Udvm& vm) {
  return arithmetic(vm, [](uint32_t a, uint32_t b, uint32_t* r) { *r = a + b; return true; });
}
bool op_subtract(Udvm& vm) {
  return arithmetic(vm, [](uint32_t a, uint32_t b, uint32_t* r) { *r = a - b; return true; });
}
bool op_multiply(Udvm& vm) {
  return arithmetic(vm, [](uint32_t a, uint32_t b, uint32_t* r) { *r = a * b; return true; });
}
bool op_divide(Udvm& vm) {
  return arithmetic(vm, [](uint32_t a, uint32_t b, uint32_t* r) {
    // A zero divisor ends the run as a failure, before anything is stored.
    if (b == 0) return false;
    *r = a / b;
    return true;
  });
}
bool op_remainder(Udvm& vm) {
  return arithmetic(vm, [](uint32_t a, uint32_t b, uint32_t* r) {
    if (b == 0) return false;
    *r = a % b;
    return true;
  });
}

// Stable sort of list 0 (same order as an exchange sort), applied to all n lists.
bool sort_lists(Udvm& vm, bool descending) {
  // Operands are the address of the first list, the number of lists and the words per list; the
  // lists lie one after another in memory.
  const uint32_t start = multitype(vm);
  const uint32_t lists = multitype(vm);
  const uint32_t count = multitype(vm);
  if (vm.failed) return false;
  // Rounded-up logarithm, at least 1: a count of 5 gives 3, so sorting 2 lists of 5 costs 1 + 5 *
  // (3 + 2) = 26 cycles.
  uint32_t log2 = 1;
  while ((1u << log2) < count) ++log2;
  if (!charge(vm, 1 + static_cast<uint64_t>(count) * (log2 + lists))) return false;
  // Uses 64 bits, since 2 * lists * count can pass 32 bits and a wrapped product would let
  // oversized lists through.
  if (start + 2ull * lists * count > vm.size) return false;
  if (count <= 1 || lists == 0) return true;
  // Only positions are sorted here; memory stays unchanged until the order is final, because the
  // keys are read from it during the sort. List 0 of 3, 1, 2 gives the ascending order 1, 2, 0,
  // and a second list 10, 20, 30 then becomes 20, 30, 10.
  std::vector<uint16_t> order(count);
  for (uint32_t i = 0; i < count; ++i) order[i] = static_cast<uint16_t>(i);
  const uint8_t* memory = vm.memory;
  auto key = [memory, start](uint16_t i) { return sigcomp_get_word(memory, start + 2u * i); };
  if (descending) {
    std::stable_sort(order.begin(), order.end(), [&](uint16_t a, uint16_t b) { return key(a) > key(b); });
  } else {
    std::stable_sort(order.begin(), order.end(), [&](uint16_t a, uint16_t b) { return key(a) < key(b); });
  }
  std::vector<uint16_t> sorted(count);
  for (uint32_t list = 0; list < lists; ++list) {
    const uint32_t base = start + 2u * list * count;
    // Each list is gathered in full before it is written back, since moving words in place would
    // overwrite some not yet read.
    for (uint32_t i = 0; i < count; ++i) sorted[i] = sigcomp_get_word(vm.memory, base + 2u * order[i]);
    for (uint32_t i = 0; i < count; ++i) sigcomp_put_word(vm.memory, base + 2u * i, sorted[i]);
  }
  return true;
}
bool op_sort_ascending(Udvm& vm) { return sort_lists(vm, false); }
bool op_sort_descending(Udvm& vm) { return sort_lists(vm, true); }

bool op_sha1(Udvm& vm) {
  const uint16_t position = multitype(vm);
  const uint16_t length = multitype(vm);
  const uint16_t destination = multitype(vm);
  if (vm.failed || !charge(vm, 1u + length)) return false;
  // The input is collected in one piece because it may turn back under the byte-copy rule; this
  // also lets the digest be written over its own input.
  std::vector<uint8_t> input(length);
  if (!sigcomp_read_cyclic(vm.memory, vm.size, position, length, input.data())) return false;
  uint8_t digest[SHA1_DIGEST_SIZE];
  sha1_ctx context;
  sha1_init(&context);
  sha1_update(&context, length, input.data());
  sha1_digest(&context, SHA1_DIGEST_SIZE, digest);
  return write_cyclic(vm, destination, digest, SHA1_DIGEST_SIZE, copy_rule(vm));
}

bool op_load(Udvm& vm) {
  const uint16_t target = multitype(vm);
  const uint16_t value = multitype(vm);
  if (vm.failed) return false;
  charge(vm, 1);
  // The target is a plain multitype value, not a checked reference, so store_word has to do the
  // bound check.
  store_word(vm, target, value);
  return !vm.failed;
}

bool op_multiload(Udvm& vm) {
  const uint32_t target = multitype(vm);
  const uint32_t count = literal(vm);
  if (vm.failed || !charge(vm, 1u + count)) return false;
  if (target + 2u * count > vm.size) return false;
  for (uint32_t i = 0; i < count; ++i) {
    // Values are decoded one at a time between the writes, so an operand that reads memory sees
    // the words this instruction has already stored.
    const uint16_t value = multitype(vm);
    if (vm.failed) return false;
    const uint32_t written = target + 2u * i;
    // Refuse overwriting the instruction's own (not yet decoded) operands.
    if (vm.opcodeAddress <= written + 2 && vm.cursor >= target) return false;
    sigcomp_put_word(vm.memory, written, value);
  }
  return true;
}

bool push_value(Udvm& vm, uint16_t value) {
  // The word at `location` holds the number of entries, and the entries follow it. With location
  // 100 and 2 entries, the new value goes to 106 and the count becomes 3.
  const uint16_t location = sigcomp_get_word(vm.memory, kRegStackLocation);
  const uint16_t fill = load_word(vm, location);
  if (vm.failed) return false;
  store_word(vm, static_cast<uint16_t>(location + 2 + 2 * fill), value);
  if (vm.failed) return false;
  // The count is raised last, so a value that does not fit leaves the stack count as it was.
  sigcomp_put_word(vm.memory, location, static_cast<uint16_t>(fill + 1));
  return true;
}

bool pop_value(Udvm& vm, uint16_t* value) {
  const uint16_t location = sigcomp_get_word(vm.memory, kRegStackLocation);
  const uint16_t fill = load_word(vm, location);
  // Popping an empty stack fails the message; it also keeps fill - 1 from going negative.
  if (vm.failed || fill == 0) return false;
  *value = load_word(vm, static_cast<uint16_t>(location + 2 + 2 * (fill - 1)));
  if (vm.failed) return false;
  sigcomp_put_word(vm.memory, location, static_cast<uint16_t>(fill - 1));
  return true;
}

bool op_push(Udvm& vm) {
  const uint16_t value = multitype(vm);
  if (vm.failed) return false;
  charge(vm, 1);
  return push_value(vm, value);
}

bool op_pop(Udvm& vm) {
  charge(vm, 1);
  uint16_t value = 0;
  // The pop comes before the target operand is decoded, so an operand that reads the stack's count
  // word sees the lowered count.
  if (!pop_value(vm, &value)) return false;
  const uint16_t target = multitype(vm);
  if (vm.failed) return false;
  store_word(vm, target, value);
  return !vm.failed;
}

bool op_copy(Udvm& vm) {
  const uint16_t position = multitype(vm);
  const uint16_t length = multitype(vm);
  const uint16_t destination = multitype(vm);
  if (vm.failed || !charge(vm, 1u + length)) return false;
  return copy_bytes(vm, position, destination, length, copy_rule(vm));
}

// COPY-LITERAL and COPY-OFFSET: the destination word advances past the bytes written.
bool copy_to_reference(Udvm& vm, bool fromOffset) {
  const uint16_t first = multitype(vm);
  const uint16_t length = multitype(vm);
  const uint16_t pointer = reference(vm);
  if (vm.failed || !charge(vm, 1u + length)) return false;
  const CopyRule rule = copy_rule(vm);
  // Read before copying, because the copy may run over the pointer word; the write at the end then
  // sets it. A pointer of 500 and a length of 10 leave 510 there when no turn occurs.
  const uint16_t destination = sigcomp_get_word(vm.memory, pointer);
  const uint16_t source = fromOffset ? offset_source(destination, first, rule) : first;
  uint16_t after = destination;
  if (!copy_bytes(vm, source, destination, length, rule, &after)) return false;
  if (length != 0) sigcomp_put_word(vm.memory, pointer, after);
  return true;
}
bool op_copy_literal(Udvm& vm) { return copy_to_reference(vm, false); }
bool op_copy_offset(Udvm& vm) { return copy_to_reference(vm, true); }

bool op_memset(Udvm& vm) {
  const uint16_t destination = multitype(vm);
  const uint16_t length = multitype(vm);
  const uint16_t startValue = multitype(vm);
  const uint16_t step = multitype(vm);
  if (vm.failed || !charge(vm, 1u + length)) return false;
  const CopyRule rule = copy_rule(vm);
  uint16_t at = destination;
  for (uint32_t i = 0; i < length; ++i) {
    if (at >= vm.size) return false;
    // Value i is startValue + i * step, cut to a byte: start 250 and step 3 give 250, 253, 0, 3.
    vm.memory[at] = static_cast<uint8_t>(startValue + i * step);
    at = rule.next(at);
  }
  return true;
}

bool op_jump(Udvm& vm) {
  const uint16_t target = address(vm);
  if (vm.failed || target >= vm.size) return false;
  charge(vm, 1);
  jump(vm, target);
  return true;
}

bool op_compare(Udvm& vm) {
  const uint16_t first = multitype(vm);
  const uint16_t second = multitype(vm);
  const uint16_t less = address(vm);
  const uint16_t equal = address(vm);
  const uint16_t greater = address(vm);
  // All three addresses have been decoded by now, so a broken operand fails the message even if
  // its branch would not be taken.
  if (vm.failed) return false;
  charge(vm, 1);
  jump(vm, first < second ? less : first == second ? equal : greater);
  return true;
}

bool op_call(Udvm& vm) {
  const uint16_t target = address(vm);
  if (vm.failed || target >= vm.size) return false;
  charge(vm, 1);
  // The cursor is past the operand here, so op_return resumes at the instruction after the call.
  if (!push_value(vm, static_cast<uint16_t>(vm.cursor))) return false;
  jump(vm, target);
  return true;
}

bool op_return(Udvm& vm) {
  charge(vm, 1);
  uint16_t target = 0;
  if (!pop_value(vm, &target)) return false;
  jump(vm, target);
  return true;
}

bool op_switch(Udvm& vm) {
  const uint32_t count = literal(vm);
  const uint16_t selector = multitype(vm);
  if (vm.failed || !charge(vm, 1u + count)) return false;
  uint16_t chosen = 0;
  // Every address is decoded even after the chosen one is found, so a bad operand anywhere in the
  // table is noticed.
  for (uint32_t i = 0; i < count; ++i) {
    const uint16_t target = address(vm);
    if (vm.failed) return false;
    if (i == selector) chosen = target;
  }
  // There is no default branch: a selector outside 0..count-1 fails the message, and so does an
  // empty table.
  if (selector >= count) return false;
  jump(vm, chosen);
  return true;
}

bool op_crc(Udvm& vm) {
  const uint16_t expected = multitype(vm);
  const uint16_t position = multitype(vm);
  const uint16_t length = multitype(vm);
  const uint16_t mismatch = address(vm);
  if (vm.failed || !charge(vm, 1u + length)) return false;
  const CopyRule rule = copy_rule(vm);
  uint16_t fcs = 0xFFFF;
  uint16_t at = position;
  for (uint32_t i = 0; i < length; ++i) {
    if (at >= vm.size) return false;
    fcs = sigcomp_fcs16_update(fcs, vm.memory[at]);
    at = rule.next(at);
  }
  // A matching checksum simply falls through to the next instruction. A zero length compares
  // `expected` with the start value 0xFFFF.
  if (fcs != expected) jump(vm, mismatch);
  return true;
}

// --- input ----------------------------------------------------------------------------------

// The bit reader works on a copy of the input position, committed only when a read succeeds.
struct BitReader {
  const uint8_t* input;
  uint32_t length;
  uint32_t position;
  // Stays in 0..7: `take` moves on to the next byte as soon as this reaches 8.
  uint32_t used;  // bits already taken from the byte at position
  bool lsbFirst;  // P bit
  // Counts the bits consumed by this reader, from which finish_bits works out the cycle credit.
  uint32_t taken;

  uint32_t bits_left() const {
    // With 10 input bytes, position 8 and 3 bits used, 2 * 8 - 3 = 13 bits are left.
    return position >= length ? 0 : (length - position) * 8 - used;
  }
  // `count` bits, the first one read most significant, or least significant when `reverse`.
  // Bits come a byte's worth at a time where the reading and the value order agree.
  uint32_t take(uint32_t count, bool reverse) {
    // The caller must have compared `count` with bits_left, since the input is read here without a
    // bound check. A count of 0 returns 0 and touches no input.
    uint32_t value = 0;
    for (uint32_t i = 0; i < count;) {
      const uint32_t byte = input[position];
      const uint32_t n = std::min(8 - used, count - i);  // bits taken from this byte
      const uint32_t mask = (1u << n) - 1;
      if (!lsbFirst && !reverse) {
        // For byte 0xB4 (10110100) with 2 bits used and 3 wanted, the shift is 3 and the result is
        // binary 110, which is 6.
        value = (value << n) | ((byte >> (8 - used - n)) & mask);
      } else if (lsbFirst && reverse) {
        // Here the first bit read is the lowest, so each piece lands above the i bits already
        // collected. With the same byte 0xB4, 2 bits used and 3 wanted, (0xB4 >> 2) & 7 is 5.
        value |= ((byte >> used) & mask) << i;
      } else {
        // In the two mixed cases the bits of a byte have to be turned around, so they are moved
        // one by one.
        for (uint32_t k = 0; k < n; ++k) {
          const uint32_t bit = lsbFirst ? (byte >> (used + k)) & 1 : (byte >> (7 - used - k)) & 1;
          value = reverse ? value | (bit << (i + k)) : (value << 1) | bit;
        }
      }
      i += n;
      used += n;
      if (used == 8) {
        used = 0;
        ++position;
      }
    }
    taken += count;
    return value;
  }
};

// Reads input_bit_order (above 7 fails) and drops the rest of a partly used byte when the
// P bit changed since the last bit read.
bool begin_bits(Udvm& vm, BitReader* reader, uint16_t* order) {
  *order = sigcomp_get_word(vm.memory, kRegInputBitOrder);
  if (*order > 7) return false;
  SigCompMessage* message = vm.message;
  *reader = {message->compressed, message->compressed_length, message->input_position,
             static_cast<uint32_t>(message->input_bit_state & 0x07), (*order & 0x01) != 0, 0};
  // Bit 4 of the saved state is the P bit of the previous read, as packed by end_bits.
  const bool previousP = (message->input_bit_state & 0x10) != 0;
  if (reader->used != 0 && previousP != reader->lsbFirst) {
    // With 3 bits used and a changed P bit, the other 5 bits of that byte are skipped and reading
    // starts at the next byte.
    reader->used = 0;
    ++reader->position;
  }
  return true;
}

void end_bits(Udvm& vm, const BitReader& reader, uint16_t order) {
  vm.message->input_position = static_cast<uint16_t>(reader.position);
  // Packs order and bit offset: order 5 with 3 bits used gives 83, from which begin_bits recovers
  // the offset (83 & 7 = 3) and the P bit.
  vm.message->input_bit_state = static_cast<uint16_t>(order * 16 + reader.used);
}

// Stores what a bit read produced, commits the input position and credits the bits taken.
bool finish_bits(Udvm& vm, const BitReader& reader, uint16_t order, uint16_t destination,
                 uint16_t value, bool store) {
  // The store comes first, so a destination outside memory fails before the input position is
  // moved.
  if (store) {
    store_word(vm, destination, value);
    if (vm.failed) return false;
  }
  end_bits(vm, reader, order);
  vm.cycles += kCyclesPerBit * static_cast<int64_t>(reader.taken);
  return true;
}

bool op_input_bytes(Udvm& vm) {
  const uint16_t length = multitype(vm);
  const uint16_t destination = multitype(vm);
  const uint16_t unavailable = address(vm);
  if (vm.failed) return false;
  // The result is ignored on purpose of order: the credit for the bytes read is added further
  // down, and the main loop judges the budget after both. Reading 100 bytes costs 101 and earns
  // 25600.
  charge(vm, 1u + length);
  SigCompMessage* message = vm.message;
  // Byte input starts on a byte boundary, so a partly used byte is dropped. This holds even when
  // the read then finds too little input and jumps.
  if ((message->input_bit_state & 0x07) != 0) {
    message->input_bit_state = 0;
    ++message->input_position;
  }
  const uint32_t remaining =
      message->input_position < message->compressed_length
          ? static_cast<uint32_t>(message->compressed_length - message->input_position)
          : 0;
  if (length > remaining) {
    jump(vm, unavailable);
    return true;
  }
  if (!write_cyclic(vm, destination, message->compressed + message->input_position, length,
                    copy_rule(vm)))
    return false;
  // Moved only after the whole write succeeded. The sum cannot pass 65535, because length was
  // checked against the remaining input.
  message->input_position = static_cast<uint16_t>(message->input_position + length);
  vm.cycles += 8 * kCyclesPerBit * static_cast<int64_t>(length);
  return true;
}

bool op_input_bits(Udvm& vm) {
  const uint16_t length = multitype(vm);
  const uint16_t destination = multitype(vm);
  const uint16_t unavailable = address(vm);
  // The result must fit one 16-bit word, so longer reads are an error rather than a jump to
  // `unavailable`.
  if (vm.failed || length > 16) return false;
  charge(vm, 1);
  BitReader reader;
  uint16_t order = 0;
  if (!begin_bits(vm, &reader, &order)) return false;
  // A zero-length read acts as an end-of-input test: it jumps when no byte is left and otherwise
  // goes on.
  const bool available = length == 0 ? reader.position < reader.length : reader.bits_left() >= length;
  if (!available) {
    // No requested bits are consumed, but the new order and any byte skipped by begin_bits are
    // still recorded.
    end_bits(vm, reader, order);
    jump(vm, unavailable);
    return true;
  }
  const uint16_t value = static_cast<uint16_t>(reader.take(length, (order & 0x04) != 0));
  // With length 0 nothing is stored, so the destination word keeps its value.
  return finish_bits(vm, reader, order, destination, value, length != 0);
}

// The `count` groups of the INPUT-HUFFMAN instruction whose groups start at the cursor,
// decoded now or kept from an earlier run, and the sum of their bits; the cursor moves past
// them. Null on failure.
const HuffmanGroup* huffman_groups(Udvm& vm, uint32_t count, uint32_t* totalBits) {
  const uint32_t at = vm.cursor;
  for (const HuffmanCache& kept : vm.huffman) {
    // The length test keeps the memcmp below inside memory. An empty slot cannot match, because
    // the cursor does not reach UINT32_MAX.
    if (kept.address != at || kept.count != count || kept.length > vm.size - at) continue;
    if (memcmp(vm.memory + at, kept.bytes, kept.length) != 0) continue;
    vm.cursor += kept.length;
    *totalBits = kept.totalBits;
    return kept.groups;
  }
  HuffmanCache& slot = vm.huffman[vm.nextHuffman];
  HuffmanGroup* groups = slot.groups;
  // Longer instructions use the scratch vector, whose contents last only until the next long
  // instruction is decoded.
  if (count > kCachedGroups) {
    vm.huffmanScratch.resize(count);
    groups = vm.huffmanScratch.data();
  }
  // Marked empty before its groups are overwritten: if decoding fails halfway, the slot must not
  // be found with a mix of old and new groups.
  slot.address = UINT32_MAX;
  bool keep = count <= kCachedGroups;
  for (uint32_t j = 0; j < count; ++j) {
    for (uint16_t* operand : {&groups[j].bits, &groups[j].lower, &groups[j].upper, &groups[j].uncompressed}) {
      // Must be asked before decoding, because multitype moves the cursor past the operand.
      keep = keep && !multitype_reads_memory(vm);
      *operand = multitype(vm);
    }
    if (vm.failed) return nullptr;
  }
  *totalBits = 0;
  for (uint32_t j = 0; j < count; ++j) *totalBits += groups[j].bits;
  const uint32_t length = vm.cursor - at;
  if (keep && length <= kCachedGroupBytes) {
    slot.address = at;
    slot.length = length;
    slot.count = count;
    slot.totalBits = *totalBits;
    memcpy(slot.bytes, vm.memory + at, length);
    // The slot index moves on only when an entry was kept, so groups that cannot be cached are
    // decoded over the same slot each time. Otherwise the slots are replaced in turn.
    vm.nextHuffman = (vm.nextHuffman + 1) % kCachedInstructions;
  }
  return groups;
}

bool op_input_huffman(Udvm& vm) {
  const uint16_t destination = multitype(vm);
  const uint16_t unavailable = address(vm);
  const uint32_t count = literal(vm);
  if (vm.failed || !charge(vm, 1u + count)) return false;
  // An instruction without groups succeeds and leaves input and destination alone.
  if (count == 0) return true;
  uint32_t totalBits = 0;
  const HuffmanGroup* groups = huffman_groups(vm, count, &totalBits);
  // Every group counts towards the 16 bits, also those after the match.
  if (groups == nullptr || totalBits > 16) return false;
  BitReader reader;
  uint16_t order = 0;
  if (!begin_bits(vm, &reader, &order)) return false;
  // Taken after begin_bits, so going back to it undoes the bits of earlier groups but not the skip
  // to a new byte.
  const BitReader unread = reader;
  const bool reverse = (order & 0x02) != 0;
  uint32_t value = 0;
  for (uint32_t j = 0; j < count; ++j) {
    const HuffmanGroup& group = groups[j];
    if (reader.bits_left() < group.bits) {
      // Nothing is read: the input stays where it was.
      end_bits(vm, unread, order);
      jump(vm, unavailable);
      return true;
    }
    // Each group's bits are appended below the code so far; `reverse` turns the bits within a
    // group only, not the order of the groups.
    value = (value << group.bits) | reader.take(group.bits, reverse);
    if (group.lower <= value && value <= group.upper) {
      // Take groups {2 bits, 0..1, 65} and {1 bit, 4..7, 67}. Input bits 1, 0 give 2, which misses
      // the first range; a further 1 gives 5, which matches the second, and the result is 5 - 4 +
      // 67 = 68.
      const uint16_t result = static_cast<uint16_t>(value - group.lower + group.uncompressed);
      return finish_bits(vm, reader, order, destination, result, true);
    }
  }
  return false;  // no group matched
}

// --- state requests -------------------------------------------------------------------------

// The one saved state whose identifier begins with id[0..length); null when none or several.
const SigCompState* find_state(Udvm& vm, const uint8_t* id, uint32_t length) {
  std::vector<const SigCompState*>& index = vm.stateIndex;
  if (!vm.indexed) {
    for (const SigCompState* state = vm.states; state != nullptr; state = state->next) {
      index.push_back(state);
    }
    // Sorting by the full identifier puts all states that share a prefix next to each other, which
    // the lookup below depends on.
    std::sort(index.begin(), index.end(), [](const SigCompState* a, const SigCompState* b) {
      return memcmp(a->state_id, b->state_id, SIGCOMP_STATE_ID_LENGTH) < 0;
    });
    vm.indexed = true;
  }
  // Finds the first identifier whose leading bytes are not below the prefix. If it does not start
  // with the prefix, no state does; if its neighbour also starts with it, the prefix is ambiguous
  // and nothing is returned.
  const auto first = std::lower_bound(
      index.begin(), index.end(), id, [length](const SigCompState* state, const uint8_t* prefix) {
        return memcmp(state->state_id, prefix, length) < 0;
      });
  if (first == index.end() || !sigcomp_id_starts_with((*first)->state_id, id, length)) {
    return nullptr;
  }
  const auto second = first + 1;
  if (second != index.end() && sigcomp_id_starts_with((*second)->state_id, id, length)) {
    return nullptr;
  }
  return *first;
}

bool op_state_access(Udvm& vm) {
  const uint16_t idStart = multitype(vm);
  const uint16_t idLength = multitype(vm);
  const uint16_t stateBegin = multitype(vm);
  uint32_t stateLength = multitype(vm);
  uint32_t stateAddress = multitype(vm);
  uint32_t stateInstruction = multitype(vm);
  if (vm.failed) return false;
  // Keeps the prefix comparisons in find_state within the 20 bytes of an identifier.
  if (idLength < SIGCOMP_MIN_PARTIAL_ID || idLength > SIGCOMP_MAX_PARTIAL_ID) return false;
  if (static_cast<uint32_t>(idStart) + idLength > vm.size) return false;
  const SigCompState* found = find_state(vm, vm.memory + idStart, idLength);
  if (found == nullptr || found->minimum_access_length > idLength) return false;
  // A zero operand means the value saved with the state. If the instruction address is zero in
  // both places, the run simply goes on after this instruction.
  if (stateAddress == 0) stateAddress = found->state_address;
  if (stateInstruction == 0) stateInstruction = found->state_instruction;
  if (stateLength == 0) {
    // A length of 0 asks for the whole state, so a start offset makes no sense with it and fails.
    if (stateBegin != 0) return false;
    stateLength = found->state_length;
  }
  // For a 500-byte state, begin 100 with length 400 is accepted and length 401 is refused.
  if (static_cast<uint32_t>(stateBegin) + stateLength > found->state_length) return false;
  const CopyRule rule = copy_rule(vm);
  // The target must either start below byte_copy_right, where the write can turn back, or fit in
  // memory in one stretch. write_cyclic still checks every run it writes.
  if (!(stateAddress < rule.right || stateAddress + stateLength <= vm.size)) return false;
  if (!charge(vm, 1u + stateLength)) return false;
  if (!write_cyclic(vm, static_cast<uint16_t>(stateAddress), found->state_value + stateBegin,
                    stateLength, rule))
    return false;
  if (stateInstruction != 0) jump(vm, stateInstruction);
  return true;
}

struct CreateOperands {
  uint16_t length, address, instruction, minimumAccess, priority;
};

CreateOperands create_operands(Udvm& vm) {
  CreateOperands operands;
  // The assignments must stay in this order, since each call takes the next operand from the
  // bytecode. op_state_create and end_message share this layout.
  operands.length = multitype(vm);
  operands.address = multitype(vm);
  operands.instruction = multitype(vm);
  operands.minimumAccess = multitype(vm);
  operands.priority = multitype(vm);
  return operands;
}

bool valid_create(const CreateOperands& operands) {
  // Priority 65535 is refused, and the access length must lie in 6..20, the same range
  // op_state_access accepts for an identifier.
  return operands.priority != 65535 && operands.minimumAccess >= SIGCOMP_MIN_PARTIAL_ID &&
         operands.minimumAccess <= SIGCOMP_MAX_PARTIAL_ID;
}

// Records a creation request; the value is read from memory when the request is applied.
bool record_create(Udvm& vm, const CreateOperands& operands) {
  SigCompMessage* message = vm.message;
  if (message->create_count >= SIGCOMP_MAX_CREATE_REQUESTS) return false;
  // Zeroed memory matters: `next` must be null for the tail walk below, and state_value stays null
  // because only the operands are recorded here.
  auto* request = static_cast<SigCompState*>(calloc(1, sizeof(SigCompState)));
  if (request == nullptr) return false;
  request->state_length = operands.length;
  request->state_address = operands.address;
  request->state_instruction = operands.instruction;
  request->minimum_access_length = operands.minimumAccess;
  request->retention_priority = operands.priority;
  SigCompState** tail = &message->create_requests;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = request;
  ++message->create_count;
  // Creates and frees are held in separate collections; this array keeps the order in which the
  // two kinds were requested.
  message->request_kinds[message->request_count++] = SIGCOMP_REQUEST_CREATE;
  return true;
}

bool op_state_create(Udvm& vm) {
  const CreateOperands operands = create_operands(vm);
  if (vm.failed || !charge(vm, 1u + operands.length)) return false;
  // A zero length is accepted without recording anything, and the other operands are not looked
  // at.
  if (operands.length == 0) return true;
  return valid_create(operands) && record_create(vm, operands);
}

bool op_state_free(Udvm& vm) {
  const uint16_t start = multitype(vm);
  const uint16_t length = multitype(vm);
  if (vm.failed) return false;
  charge(vm, 1);
  SigCompMessage* message = vm.message;
  if (message->free_count >= SIGCOMP_MAX_FREE_REQUESTS) return false;
  // Only the location of the identifier is noted; its bytes are not read from memory here.
  message->free_requests[message->free_count++] = {length, start};
  message->request_kinds[message->request_count++] = SIGCOMP_REQUEST_FREE;
  return true;
}

bool op_output(Udvm& vm) {
  const uint16_t start = multitype(vm);
  const uint16_t length = multitype(vm);
  if (vm.failed || !charge(vm, 1u + length)) return false;
  SigCompMessage* message = vm.message;
  const uint32_t total = static_cast<uint32_t>(message->plain_length) + length;
  // plain_length is 16 bits wide, so the sum is formed in 32 bits and limited before it is stored
  // back.
  if (total > SIGCOMP_MAX_OUTPUT) return false;
  if (message->plain == nullptr) {
    message->plain = static_cast<uint8_t*>(calloc(SIGCOMP_PLAIN_INITIAL_SIZE, 1));
    if (message->plain == nullptr) return false;
    message->buffer_capacity = SIGCOMP_PLAIN_INITIAL_SIZE;
  }
  // Each step adds about a fifth, so a large output may need several. The loop ends either with
  // enough room or with a failure from Sigcomp_Grow_Buffer.
  while (message->buffer_capacity < total) {
    if (Sigcomp_Grow_Buffer(&message->plain, &message->buffer_capacity) != SIGCOMP_OK) return false;
  }
  if (!sigcomp_read_cyclic(vm.memory, vm.size, start, length,
                           message->plain + message->plain_length))
    return false;
  // Advanced only after a complete copy, so a failed read leaves no partial bytes counted as
  // output.
  message->plain_length = static_cast<uint16_t>(total);
  return true;
}

bool end_message(Udvm& vm) {
  const uint16_t feedbackLocation = multitype(vm);
  const uint16_t parametersLocation = multitype(vm);
  const CreateOperands operands = create_operands(vm);
  if (vm.failed) return false;
  charge(vm, 1);
  // Differs from op_state_create: unusable operands here only mean that no state is requested, and
  // the message still ends successfully.
  if (operands.length != 0 && valid_create(operands)) {
    charge(vm, 1u + operands.length);
    if (!record_create(vm, operands)) return false;
  }
  vm.message->requested_feedback_location = feedbackLocation;
  vm.message->returned_parameters_location = parametersLocation;
  return true;
}

// Indexed directly by opcode, so the order of entries is part of the instruction encoding. Entry 0
// fails, which stops a run that wanders into zeroed memory.
constexpr Handler kHandlers[35] = {
    op_failure,      op_and,         op_or,         op_not,          op_lshift,
    op_rshift,       op_add,         op_subtract,   op_multiply,     op_divide,
    op_remainder,    op_sort_ascending, op_sort_descending, op_sha1, op_load,
    op_multiload,    op_push,        op_pop,        op_copy,         op_copy_literal,
    op_copy_offset,  op_memset,      op_jump,       op_compare,      op_call,
    op_return,       op_switch,      op_crc,        op_input_bytes,  op_input_bits,
    op_input_huffman, op_state_access, op_state_create, op_state_free, op_output,
};
// Handled in the main loop rather than in the table, because it ends the run and is the one way to
// success.
constexpr uint8_t kEndMessage = 35;

}  // namespace

bool sigcomp_read_cyclic(const uint8_t* memory, uint32_t memorySize, uint16_t address,
                         uint32_t length, uint8_t* out) {
  // Works on raw memory rather than a Udvm, so it can also be used without a run in progress. The
  // size test makes both byte-copy registers readable.
  if (memory == nullptr || memorySize < kRegByteCopyRight + 2) return false;
  const CopyRule rule = {sigcomp_get_word(memory, kRegByteCopyLeft),
                         sigcomp_get_word(memory, kRegByteCopyRight)};
  uint16_t at = address;
  while (length > 0) {
    // Checked again for each run, as the rule may lead to an address beyond memory. On failure
    // `out` may already hold the earlier runs.
    if (at >= memorySize) return false;
    const uint32_t count = std::min({length, rule.run(at), memorySize - at});
    memcpy(out, memory + at, count);
    out += count;
    length -= count;
    at = rule.next(at + count - 1);
  }
  return true;
}

uint32_t Sigcomp_Udvm_Cycles_Used(void) { return lastCyclesUsed; }

void sigcomp_clear_cycles(void) { lastCyclesUsed = 0; }

uint32_t Sigcomp_Run_Udvm(SigCompMessage* message, SigCompState* head) {
  // Reset before the argument checks, so a refused message reports 0 instead of the figure of the
  // run before it.
  lastCyclesUsed = 0;
  if (message == nullptr || message->udvm_memory == nullptr ||
      message->udvm_memory_size < kMinimumMemory) {
    return SIGCOMP_FAILURE;
  }
  Udvm vm = {};
  // Zeroed slots would claim address 0, so they are marked empty explicitly.
  for (HuffmanCache& kept : vm.huffman) kept.address = UINT32_MAX;
  vm.message = message;
  vm.states = head;
  vm.memory = message->udvm_memory;
  vm.size = message->udvm_memory_size;
  vm.cycles = message->cycles_left;
  uint32_t pc = message->start_pc;
  bool success = false;
  // Leaving memory by a jump, or by running past the end, stops the loop with `success` still
  // false.
  while (pc < vm.size) {
    const uint8_t opcode = vm.memory[pc];
    vm.opcodeAddress = pc;
    vm.cursor = pc + 1;
    vm.jumps = false;
    if (opcode == kEndMessage) {
      success = end_message(vm);
      pc = vm.cursor;
      break;
    }
    // Opcodes above 35 have no table entry and must be stopped before indexing. On this exit pc
    // still names the failing instruction.
    if (opcode >= kEndMessage || !kHandlers[opcode](vm) || vm.failed) break;
    pc = vm.jumps ? vm.target : vm.cursor;
    // Tested after the handler, so input credit counts first. A handler that overdraws the budget
    // has its effects in memory, but the run ends as a failure.
    if (vm.cycles < 0) break;
  }
  // Position and budget are written back on failure too, so the caller can see where the run
  // stopped.
  message->start_pc = static_cast<uint16_t>(pc);
  // The 64-bit budget may have fallen below what 32 bits can hold, so it is clamped instead of
  // wrapping to a positive number.
  message->cycles_left = static_cast<int32_t>(std::max<int64_t>(vm.cycles, INT32_MIN));
  lastCyclesUsed = static_cast<uint32_t>(std::min<uint64_t>(vm.used, UINT32_MAX));
  return success ? SIGCOMP_OK : SIGCOMP_FAILURE;
}

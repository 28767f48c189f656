// The UDVM instruction by instruction, written with the test assembler: results, bounds
// and failures, input bits and bytes, cycle accounting and recorded state requests.
#include <cstring>

#include "sigcomp_test_util.h"

using namespace sigcomptest;

namespace {

// Runs small assembler programs on the UDVM and checks what they leave behind: memory words,
// output text, cycle counts and recorded requests. Most tests go through ok() or fails(), which
// add the closing END-MESSAGE; a program that carries data or its own ending brings its
// END-MESSAGE along, or is passed straight to run().
class Udvm : public SigCompFixture {
 protected:
  // Runs `body` followed by END-MESSAGE and expects success.
  std::unique_ptr<Received> ok(const std::string& body, const Bytes& input = {}) {
    // The newline lets a body end in a label: in "SWITCH 2, 0, x, x" followed by "x:", the label x
    // then names the appended END-MESSAGE.
    auto r = run(body + "\n" + kEnd, input);
    EXPECT_EQ(r->result, 1u) << body;
    return r;
  }
  void fails(const std::string& body, const Bytes& input = {}) {
    // END-MESSAGE is added here too, so a body that gets past the tested instruction ends with
    // result 1 and the check reports it, instead of failing later for another reason.
    auto r = run(body + "\n" + kEnd, input);
    EXPECT_EQ(r->result, 0u) << body;
    // A failed run hands out neither text nor memory, so a test must not read word() or byte()
    // after it.
    EXPECT_EQ(r->message.plain, nullptr);
    EXPECT_EQ(r->message.udvm_memory, nullptr);
  }
  // Cycle budget of a run whose program reads no input: 32 cycles for each bit up to
  // input_position, plus 1000 bits on top. With input_position 20 that is (160 + 1000) * 32 =
  // 37120. Bytes consumed by input instructions are credited separately, so tests that read input
  // cannot use this value unchanged.
  static int64_t seed(const Received& r) { return (8 * r.message.input_position + 1000) * 32; }
};

TEST_F(Udvm, ArithmeticIsModulo65536) {
  // Each program leaves its result in the word at 200. Results keep their low 16 bits: 0x8001
  // shifted left by one is 0x10002 and leaves 0x0002, and 0x1001 * 0x10 = 0x10010 leaves 0x0010.
  // Shifts of 16 or more give 0.
  struct Case {
    const char* code;
    uint16_t result;
  } cases[] = {
      {"LOAD 200, 0x0F0F\nAND 200, 0x00FF", 0x000F}, {"LOAD 200, 0x0F0F\nOR 200, 0xF000", 0xFF0F},
      {"LOAD 200, 0x0F0F\nNOT 200", 0xF0F0},         {"LOAD 200, 0x8001\nLSHIFT 200, 1", 0x0002},
      {"LOAD 200, 0x8001\nLSHIFT 200, 16", 0},       {"LOAD 200, 0x8001\nRSHIFT 200, 15", 1},
      {"LOAD 200, 0xFFFF\nRSHIFT 200, 20", 0},       {"LOAD 200, 0xFFFF\nADD 200, 2", 1},
      {"LOAD 200, 1\nSUBTRACT 200, 2", 0xFFFF},      {"LOAD 200, 0x1001\nMULTIPLY 200, 0x10", 0x0010},
      {"LOAD 200, 100\nDIVIDE 200, 7", 14},          {"LOAD 200, 100\nREMAINDER 200, 7", 2},
      {"LOAD 200, 6\nLOAD 202, 7\nMULTIPLY 200, [202]", 42},
  };
  for (const Case& c : cases) {
    auto r = ok(c.code);
    // Memory exists after a successful run only; when ok() has already reported a failure, the
    // word is not read.
    if (r->result == 1) {
      EXPECT_EQ(r->word(200), c.result) << c.code;
    }
  }
  // A zero divisor has no result modulo 65536, so both instructions end the run as a failure.
  fails("LOAD 200, 100\nDIVIDE 200, 0");
  fails("LOAD 200, 100\nREMAINDER 200, 0");
}

TEST_F(Udvm, MultitypeOperandEncodings) {
  // The operand bytes are written raw, so the encoding under test does not depend on what the
  // assembler would choose. The memory forms need known words to read: 0x68 fetches the 0xBEEF
  // stored at 80, and 0xC1, 0x2C names address 0x12C = 300 and fetches 0x1234.
  struct Case {
    Bytes operand;
    uint16_t value;
  } cases[] = {
      {{0x05}, 5},           {{0x3F}, 63},          {{0x68}, 0xBEEF},      {{0x86}, 64},
      {{0x87}, 128},         {{0x88}, 256},         {{0x8F}, 32768},       {{0xE1}, 65505},
      {{0xFF}, 65535},       {{0x91, 0x02}, 61698}, {{0xA1, 0x02}, 0x102}, {{0xC1, 0x2C}, 0x1234},
      {{0x80, 0x12, 0x34}, 0x1234},
      // 0x81 reads a word from memory; 0x82 to 0x85 do the same
      {{0x81, 0x01, 0x2C}, 0x1234}, {{0x82, 0x01, 0x2C}, 0x1234}, {{0x83, 0x01, 0x2C}, 0x1234},
      {{0x84, 0x01, 0x2C}, 0x1234}, {{0x85, 0x01, 0x2C}, 0x1234},
  };
  for (const Case& c : cases) {
    // LOAD 200 (0xA0 0xC8), then the operand under test
    const std::string body = "LOAD 80, 0xBEEF\nLOAD 300, 0x1234\n.byte 14, 0xA0, 0xC8, " +
                             byte_list(c.operand.data(), c.operand.size());
    // The instruction is one LOAD to 200, so a decoder that takes too many or too few operand
    // bytes also upsets the END-MESSAGE that follows.
    auto r = ok(body);
    if (r->result == 1) {
      EXPECT_EQ(r->word(200), c.value) << byte_list(c.operand.data(), c.operand.size());
    }
  }
}

TEST_F(Udvm, LiteralAndReferenceOperandEncodings) {
  // MULTILOAD 200, #n: the literal 0x80 0x05 is 5, not 32773
  auto r = ok(".byte 15, 0xA0, 0xC8, 0x80, 0x05, 1, 2, 3, 4, 5");
  ASSERT_EQ(r->result, 1u);
  // The five operands land in consecutive words, 200, 202 up to 208, hence the step of two bytes.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(r->word(200 + 2 * i), i + 1);
  // The three-byte literal form carries a full 16-bit number: 0xC0, 0x00, 0x02 is a count of 2,
  // which leaves 7 at 200 and 8 at 202.
  r = ok(".byte 15, 0xA0, 0xC8, 0xC0, 0x00, 0x02, 7, 8");
  EXPECT_EQ(r->word(202), 8);
  // NOT $: one byte gives 2N, two bytes 2N, three bytes N
  for (const char* operand : {"0x64", "0x80, 0x64", "0xC0, 0x00, 0xC8"}) {
    // The three spellings name the same address: 0x64 is 100 and is doubled to 200, with one byte
    // or two, while 0x00, 0xC8 is 200 as it stands. NOT then turns 0x00FF into 0xFF00.
    r = ok(std::string("LOAD 200, 0x00FF\n.byte 3, ") + operand);
    EXPECT_EQ(r->word(200), 0xFF00) << operand;
  }
  fails(".byte 3, 0xC0, 0xFF, 0xFF");  // reference word outside memory
  fails("LOAD 200, [65534]");          // memory operand outside memory
}

// Plants one opcode in the last byte of memory and runs it. The program pushes the label back and
// then the address in [200], so its RETURN lands on the planted byte. The word at 0 holds the
// memory size, which makes size - 1 the last address.
TEST_F(Udvm, InstructionAtTheLastByteCannotReadOperandsBeyondMemory) {
  const char* program = R"(
    LOAD 70, 400            ; stack
    LOAD 200, [0]
    SUBTRACT 200, 1         ; the last byte of memory
    COPY opcode, 1, [200]
    PUSH back
    PUSH [200]
    RETURN
back:
    END-MESSAGE 0, 0, 0, 0, 0, 0, 0
opcode:
    .byte %d
)";
  char source[512];
  // The planted RETURN pops the remaining entry, back, and reaches END-MESSAGE. This proves that
  // the last byte itself is executable, so the failure with opcode 14 comes from its operands.
  snprintf(source, sizeof source, program, 25);  // RETURN needs no operand: runs, comes back
  EXPECT_EQ(run(source)->result, 1u);
  snprintf(source, sizeof source, program, 14);  // LOAD needs operands past the end
  EXPECT_EQ(run(source)->result, 0u);
}

TEST_F(Udvm, UnknownOpcodesFail) {
  // 36 is the first value above END-MESSAGE, whose opcode is 35, and 255 is the largest byte.
  // Opcode 0 is DECOMPRESSION-FAILURE, so it ends in the same result.
  for (int opcode : {0, 36, 255}) fails(".byte " + std::to_string(opcode));
}

TEST_F(Udvm, CopiesFollowTheByteCopyRule) {
  // overlapping copy repeats the bytes it has just written
  auto r = ok("COPY text, 2, 300\nCOPY 300, 6, 302\nOUTPUT 300, 8\n" + std::string(kEnd) + "text: .ascii \"ab\"");
  // The first copy puts "ab" at 300. The second reads from 300 and writes from 302, so from its
  // third byte on it reads what it wrote itself; a block move that buffers its source would give a
  // different text.
  EXPECT_EQ(r->text(), "abababab");
  // source and destination wrap from byte_copy_right to byte_copy_left
  r = ok(R"(
    COPY text, 4, 400
    LOAD 64, 400
    LOAD 66, 404
    COPY 402, 4, 500
    LOAD 64, 600
    LOAD 66, 602
    COPY 400, 3, 601
    OUTPUT 500, 4
    OUTPUT 600, 2
    END-MESSAGE 0, 0, 0, 0, 0, 0, 0
text: .ascii "wxyz"
)");
  // With 64 and 66 set to 400 and 404, the copy from 402 reads y, z, then w, x from 400, giving
  // "yzwx" at 500. With the ring at 600 to 602, w goes to 601, x wraps to 600 and y overwrites
  // 601, leaving "xy".
  EXPECT_EQ(r->text(), "yzwxxy");  // the 2-byte destination ring is written twice
  // COPY-LITERAL moves its destination word past the bytes written, wrapping too
  r = ok(R"(
    LOAD 210, 500
    COPY-LITERAL text, 3, 210
    LOAD 64, 400
    LOAD 66, 404
    LOAD 212, 402
    COPY-LITERAL text, 3, 212
    LOAD 214, 450
    COPY-LITERAL text, 0, 214
    OUTPUT 400, 4
    END-MESSAGE 0, 0, 0, 0, 0, 0, 0
text: .ascii "abc"
)");
  // The destination word advances by the length: 500 + 3.
  EXPECT_EQ(r->word(210), 503);
  // a and b go to 402 and 403; the next address would be 404, so c goes to 400 and the word ends
  // at 401.
  EXPECT_EQ(r->word(212), 401);
  // A zero length moves nothing, and the destination word keeps its value.
  EXPECT_EQ(r->word(214), 450);
  // The length is given because the text holds a zero byte at 401, where a plain C string would
  // stop.
  EXPECT_EQ(r->text(), std::string("c\0ab", 4));
  // The word at 0 is the memory size, so the first byte written would already lie one past the
  // end.
  fails("COPY 0, 10, [0]");  // destination beyond memory
}

TEST_F(Udvm, CopyOffsetCountsBackAcrossTheCircularBuffer) {
  auto r = ok(R"(
    LOAD 64, 400
    LOAD 66, 410
    COPY q, 1, 409
    LOAD 210, 401
    COPY-OFFSET 2, 1, 210
    OUTPUT 401, 1
    END-MESSAGE 0, 0, 0, 0, 0, 0, 0
q: .ascii "Q"
)");
  // From 401 one step back lands on 400, which is byte_copy_left; a step is still left, so
  // counting goes on from 410 and ends at 409, where Q was put.
  EXPECT_EQ(r->text(), "Q");

  // Against a step-by-step count: each step back that lands on byte_copy_left with steps
  // left continues from byte_copy_right.
  struct Case {
    // The cases cover offsets within one lap, exactly to the left edge, over several laps, a
    // destination outside the ring, and rings of zero and one byte.
    uint16_t left, right, destination, offset;
  } cases[] = {{400, 410, 401, 2},  {400, 410, 405, 3},   {400, 410, 405, 5},   {400, 410, 405, 6},
               {400, 410, 405, 15}, {400, 410, 405, 25},  {400, 410, 400, 1},   {400, 410, 409, 40},
               {350, 500, 520, 30}, {350, 500, 520, 170}, {350, 500, 520, 171}, {350, 500, 420, 400},
               {450, 450, 460, 5},  {450, 450, 460, 20},  {300, 540, 539, 600}, {300, 301, 302, 4}};
  for (const Case& c : cases) {
    uint16_t expected = c.destination;
    // The slow count serves as the reference for the source address. For ring 400 to 410,
    // destination 405 and offset 6, five steps reach 400, the count moves to 410 and the sixth
    // step gives 409.
    for (uint32_t step = 0; step < c.offset; ++step) {
      expected = static_cast<uint16_t>(expected - 1);
      // The last step may stay on the left edge: offset 5 from 405 ends at 400 and is not moved to
      // 410.
      if (expected == c.left && step + 1 < c.offset) expected = c.right;
    }
    char source[512];
    // MEMSET writes 0, 1, 2 and so on from address 256, so each byte tells its own address modulo
    // 256. It runs before 64 and 66 are loaded, so the ring under test does not bend the fill.
    snprintf(source, sizeof source, R"(
    MEMSET 256, 512, 0, 1
    LOAD 64, %u
    LOAD 66, %u
    LOAD 210, %u
    COPY-OFFSET %u, 1, 210
    %s)", c.left, c.right, c.destination, c.offset, kEnd);
    r = ok(source);
    ASSERT_EQ(r->result, 1u);
    // One byte is copied, and its value gives away the source: address 409 holds 409 - 256 = 153.
    // The cast matches the fill, which starts again at 0 from address 512.
    EXPECT_EQ(r->byte(c.destination), static_cast<uint8_t>(expected - 256))
        << c.left << " " << c.right << " " << c.destination << " " << c.offset << " -> " << expected;
  }
}

TEST_F(Udvm, MemsetShaAndCrc) {
  auto r = ok("MEMSET 300, 4, 10, 3\nMEMSET 310, 3, 250, 5\nOUTPUT 300, 4\nOUTPUT 310, 3");
  // Each value adds the offset and keeps the low byte: 10, 13, 16, 19, and then 250, 255, 260 -
  // 256 = 4.
  EXPECT_EQ(r->text(), std::string("\x0a\x0d\x10\x13\xfa\xff\x04", 7));

  const uint8_t abcDigest[20] = {0xA9, 0x99, 0x3E, 0x36, 0x47, 0x06, 0x81, 0x6A, 0xBA, 0x3E,
                                 0x25, 0x71, 0x78, 0x50, 0xC2, 0x6C, 0x9C, 0xD0, 0xD8, 0x9D};
  r = ok("SHA-1 abc, 3, 400\nOUTPUT 400, 20\n" + std::string(kEnd) + "abc: .ascii \"abc\"");
  EXPECT_EQ(r->text(), std::string(reinterpret_cast<const char*>(abcDigest), 20));
  // the input wraps: "ab" at 500, "c" at byte_copy_left
  r = ok(R"(
    COPY abc, 2, 500
    COPY abc+2, 1, 400
    LOAD 64, 400
    LOAD 66, 502
    SHA-1 500, 3, 600
    OUTPUT 600, 20
    END-MESSAGE 0, 0, 0, 0, 0, 0, 0
abc: .ascii "abc"
)");
  EXPECT_EQ(r->text(), std::string(reinterpret_cast<const char*>(abcDigest), 20));

  r = ok(R"(
    CRC 0x6F91, digits, 9, wrong
    LOAD 200, 1
    CRC 0x1234, digits, 9, mismatch
    LOAD 202, 1
mismatch:
    END-MESSAGE 0, 0, 0, 0, 0, 0, 0
wrong:
    DECOMPRESSION-FAILURE
digits: .ascii "123456789"
)");
  // The first CRC matches the nine digits, so the run falls through to LOAD 200. The second value
  // does not match and jumps to mismatch, past LOAD 202, so that word stays 0.
  EXPECT_EQ(r->word(200), 1);
  EXPECT_EQ(r->word(202), 0);
}

TEST_F(Udvm, ControlFlow) {
  struct Case {
    // The last case shows that the comparison is unsigned: 0 is less than 0xFFFF, which a signed
    // 16-bit view would take for -1.
    uint16_t a, b, marker;
  } compares[] = {{1, 2, 1}, {2, 2, 2}, {3, 2, 3}, {0, 0xFFFF, 1}};
  for (const Case& c : compares) {
    char source[512];
    snprintf(source, sizeof source, R"(
    COMPARE %u, %u, less, equal, greater
less:    LOAD 200, 1
         JUMP end
equal:   LOAD 200, 2
         JUMP end
greater: LOAD 200, 3
end:     %s)", c.a, c.b, kEnd);
    // The program already contains END-MESSAGE at its end label, so it goes to run() directly.
    EXPECT_EQ(run(source)->word(200), c.marker) << c.a << " " << c.b;
  }
  auto r = ok(R"(
    LOAD 70, 400
    CALL sub
    LOAD 202, 2
    PUSH 7
    PUSH 9
    POP 204
    POP 206
    JUMP end
sub:
    LOAD 200, 1
    RETURN
end:
)");
  EXPECT_EQ(r->word(200), 1);
  EXPECT_EQ(r->word(202), 2);
  // The stack is last in, first out: 9 was pushed after 7 and comes back first. The word at 70
  // places the stack at 400, where its fill count is stored ahead of the entries.
  EXPECT_EQ(r->word(204), 9);
  EXPECT_EQ(r->word(206), 7);
  EXPECT_EQ(r->word(400), 0);  // stack_fill back to 0

  r = ok("LOAD 210, 2\nSWITCH 3, [210], a, b, c\na: LOAD 200, 1\nb: LOAD 200, 2\nc: LOAD 202, 3");
  // The index counts from 0, so 2 selects c and the loads at a and b are skipped.
  EXPECT_EQ(r->word(200), 0);
  EXPECT_EQ(r->word(202), 3);
  // With three targets the valid indices are 0 to 2; index 3 fails and does not fall through.
  fails("LOAD 210, 3\nSWITCH 3, [210], a, a, a\na:");
  // The fill count at 400 is still 0, so neither POP nor RETURN has anything to take.
  fails("LOAD 70, 400\nPOP 200");
  fails("LOAD 70, 400\nRETURN");
  fails("JUMP 40000");
}

TEST_F(Udvm, MultiloadRefusesOverwritingItselfAndMemoryEnd) {
  auto r = ok("MULTILOAD 300, 3, 1, 2, [300]");
  // The third operand reads the word at 300, which the first value has just set to 1. Decoding all
  // operands before storing would leave 0 here.
  EXPECT_EQ(r->word(304), 1);  // each value stored before the next is decoded
  // The first instruction of the bytecode sits at 128, so the values would land on the instruction
  // that is still being decoded.
  fails("MULTILOAD 128, 2, 1, 2");
  // Two words need four bytes: from size - 3 the second word would cross the end, while from size
  // - 4 it fits exactly.
  fails("LOAD 200, [0]\nSUBTRACT 200, 3\nMULTILOAD [200], 2, 1, 2");
  ok("LOAD 200, [0]\nSUBTRACT 200, 4\nMULTILOAD [200], 2, 1, 2");
}

TEST_F(Udvm, SortsAreStableInBothDirectionsAndBounded) {
  // Two lists of four words: the keys 3, 1, 3, 2 at 300 and the companions 10 to 13 at 308. The
  // sort orders the first list and moves the second along with it.
  const std::string lists = "MULTILOAD 300, 8, 3, 1, 3, 2, 10, 11, 12, 13\n";
  auto r = ok(lists + "SORT-ASCENDING 300, 2, 4");
  std::vector<uint16_t> words;
  for (int i = 0; i < 8; ++i) words.push_back(r->word(300 + 2 * i));
  // The equal keys 3 keep their order in both directions, which the companions show: 10 stays
  // before 12.
  EXPECT_EQ(words, (std::vector<uint16_t>{1, 2, 3, 3, 11, 13, 10, 12}));
  r = ok(lists + "SORT-DESCENDING 300, 2, 4");
  words.clear();
  for (int i = 0; i < 8; ++i) words.push_back(r->word(300 + 2 * i));
  EXPECT_EQ(words, (std::vector<uint16_t>{3, 3, 2, 1, 10, 12, 13, 11}));

  for (const char* sort : {"SORT-ASCENDING", "SORT-DESCENDING"}) {
    // Four words take eight bytes, so size - 8 is the last start that fits and size - 7 fails.
    ok(std::string("LOAD 200, [0]\nSUBTRACT 200, 8\n") + sort + " [200], 1, 4");
    fails(std::string("LOAD 200, [0]\nSUBTRACT 200, 7\n") + sort + " [200], 1, 4");
  }
}

TEST_F(Udvm, InputBytesDropsAPartByteAndJumpsWhenShort) {
  auto r = ok(R"(
    INPUT-BITS 3, 200, eof
    INPUT-BYTES 2, 300, short
    LOAD 202, 1
short:
    INPUT-BYTES 1, 300, eof
    JUMP end
eof:
    DECOMPRESSION-FAILURE
end:
)", {0xAB, 0xCD});
  // After three bits of 0xAB, INPUT-BYTES drops the other five. One byte is left where two are
  // wanted, so it jumps to short without consuming 0xCD, which the next INPUT-BYTES then stores.
  EXPECT_EQ(r->byte(300), 0xCD);
  EXPECT_EQ(r->word(202), 0);
}

TEST_F(Udvm, InputBitsJumpsOnlyWhenTheLastNeededByteIsMissing) {
  const std::string code = R"(
    INPUT-BITS 8, 200, end
    INPUT-BITS 3, 200, end
    INPUT-BITS 9, 200, jumped
    LOAD 202, 1
    JUMP end
jumped:
    LOAD 204, 1
end:
)";
  // The first two reads take 11 of the 16 bits. Nine more need four bits of a third byte, so the
  // third read jumps; with that byte present it returns nine ones, 0x1FF.
  auto r = ok(code, {0xFF, 0xFF});
  EXPECT_EQ(r->word(204), 1);
  r = ok(code, {0xFF, 0xFF, 0xFF});
  EXPECT_EQ(r->word(202), 1);
  EXPECT_EQ(r->word(200), 0x1FF);
  // 0 bits jump only without a byte left
  r = ok("INPUT-BITS 0, 200, j\nLOAD 202, 1\nj:");
  // There is no input at all here, so even a request for no bits takes the jump and LOAD 202 is
  // skipped.
  EXPECT_EQ(r->word(202), 0);
  // Three bytes would hold 17 bits; the count itself is refused, as a result has to fit a 16-bit
  // word.
  fails("INPUT-BITS 17, 200, j\nj:", {1, 2, 3});
}

TEST_F(Udvm, OnlyAChangedPBitDropsTheRestOfAByte) {
  // The word at 68 changes after two bits of the first byte are read. Order 1 drops the other six
  // and takes 0b01010101 from its low end, giving 1010. Order 2 goes on in the first byte with
  // 1100, and order 4 reads the same four bits reversed, 0011.
  struct Case {
    uint16_t order;
    uint16_t value;
  } cases[] = {{1, 0b1010}, {4, 0b0011}, {2, 0b1100}};
  for (const Case& c : cases) {
    auto r = ok("INPUT-BITS 2, 200, e\nLOAD 68, " + std::to_string(c.order) +
                    "\nINPUT-BITS 4, 202, e\ne:",
                {0b10110011, 0b01010101});
    EXPECT_EQ(r->word(200), 2);
    EXPECT_EQ(r->word(202), c.value) << "order " << c.order;
    // The saved state packs the order above the bits used in the current byte: order 4 gives 64 +
    // 6, as two and four bits came from the first byte, while order 1 gives 16 + 4, as it started
    // a new byte.
    EXPECT_EQ(r->message.input_bit_state, c.order * 16 + (c.order == 1 ? 4 : 6));
  }
  // The order word has three valid bits, so 8 is refused at the next read.
  fails("LOAD 68, 8\nINPUT-BITS 1, 200, e\ne:", {0xFF});
}

TEST_F(Udvm, InputHuffmanDecodesGroups) {
  const std::string code = R"(
    INPUT-HUFFMAN 300, e, 2, 1, 0, 0, 100, 1, 2, 3, 200
    INPUT-HUFFMAN 302, e, 2, 1, 0, 0, 100, 1, 2, 3, 200
    INPUT-HUFFMAN 304, e, 2, 1, 0, 0, 100, 1, 2, 3, 200
    INPUT-HUFFMAN 306, e, 2, 1, 0, 0, 100, 1, 2, 3, 200
    LOAD 308, 1
e:
)";
  auto r = ok(code, {0b01011000});
  // The bits split as 0, 10, 11, 0. A 0 matches the first group and gives 100. Otherwise one more
  // bit is added and compared with 2 to 3, and the result is 200 plus the distance from 2, so 11
  // gives 201.
  EXPECT_EQ(r->word(300), 100);
  EXPECT_EQ(r->word(302), 200);
  EXPECT_EQ(r->word(304), 201);
  EXPECT_EQ(r->word(306), 100);
  EXPECT_EQ(r->word(308), 1);
  // H reverses the bits of each group: "10" read becomes 1
  r = ok("LOAD 68, 2\nINPUT-HUFFMAN 300, e, 1, 2, 0, 3, 0\ne:", {0b10000000});
  EXPECT_EQ(r->word(300), 1);
  fails("INPUT-HUFFMAN 300, e, 1, 1, 5, 5, 0\ne:", {0xFF});                 // no group matches
  // The first group accepts every 9-bit value, yet the instruction fails: the widths of all groups
  // together, 9 + 8, exceed 16.
  fails("INPUT-HUFFMAN 300, e, 2, 9, 0, 511, 0, 8, 0, 0, 0\ne:", {0xFF, 0xFF, 0xFF});  // 17 bits
  r = ok("INPUT-HUFFMAN 300, e, 1, 9, 0, 511, 0\nLOAD 302, 1\ne:", {0xFF});  // out of input
  EXPECT_EQ(r->word(302), 0);
}

// A bytecode runs one INPUT-HUFFMAN instruction once per symbol: a run after the first sees
// the groups as they are then, whether a group reads a memory word that changed or the
// bytecode rewrote the instruction's own operand.
TEST_F(Udvm, InputHuffmanRunAgainSeesItsGroupsAsTheyAreNow) {
  const std::string fromMemory = R"(
    LOAD 250, 0
h:  INPUT-HUFFMAN 300, e, 1, 4, 0, 15, [250]
    ADD 240, 1
    COMPARE [240], 2, again, e, e
again:
    COPY 300, 2, 310
    LOAD 250, 100
    JUMP h
e:
)";
  // The word at 240 counts the runs: at 1 the program saves the first result to 310 and repeats,
  // at 2 it leaves through e. The two halves of 0xAB feed the two runs.
  auto r = ok(fromMemory, {0xAB});
  EXPECT_EQ(r->word(310), 10);        // 0xA + 0
  EXPECT_EQ(r->word(300), 11 + 100);  // 0xB + the word as it is now
  // The uncompressed operand of the group (its last byte) rewritten between the runs.
  const std::string rewritten = R"(
    JUMP h
patch: .byte 0x20
h:  INPUT-HUFFMAN 300, e, 1, 4, 0, 15, 0
    ADD 240, 1
    COMPARE [240], 2, again, e, e
again:
    COPY 300, 2, 310
    COPY patch, 1, h+10
    JUMP h
e:
)";
  // h+10 is the address of the group's last operand byte. It depends on how many bytes the
  // assembler spends on the operands before it, so a change to that instruction must move this
  // offset as well.
  r = ok(rewritten, {0xAB});
  EXPECT_EQ(r->word(310), 10);
  EXPECT_EQ(r->word(300), 11 + 0x20);
}

TEST_F(Udvm, CyclesAreChargedOnEveryExecution) {
  // The cost excludes the final END-MESSAGE. Most entries are 1 plus the bytes or items handled;
  // the sort costs 1 + 4 * (2 + 2) = 17, for four elements, two comparison levels and two lists.
  // The STATE-ACCESS entries include 1 for the JUMP over the identifier.
  struct Case {
    const char* code;
    int64_t cost;
  } cases[] = {
      {"STATE-CREATE 0, 0, 0, 6, 0", 1},
      {"INPUT-BYTES 0, 300, x\nx:", 1},
      {"INPUT-BITS 1, 300, x\nx:", 1},
      {"INPUT-HUFFMAN 300, x, 1, 1, 0, 1, 0\nx:", 2},
      {"COPY 300, 20, 400", 21},
      {"SORT-ASCENDING 300, 2, 4", 17},
      {"MULTILOAD 300, 2, 1, 2", 3},
      {"SWITCH 2, 0, x, x\nx:", 3},
      {"OUTPUT 300, 5", 6},
      {"STATE-FREE 300, 6", 1},
      {"MEMSET 300, 10, 0, 1", 11},
      {"SHA-1 300, 10, 400", 11},
      {"CRC 0, 300, 10, x\nx:", 11},
      {"STATE-ACCESS id, 6, 0, 10, 1000, 0\nJUMP x\nid: .byte 0xFB, 0xE5, 0x07, 0xDF, 0xE5, 0xE6\nx:", 12},
      // the length taken from the state is charged too
      {"STATE-ACCESS id, 6, 0, 0, 1000, 0\nJUMP x\nid: .byte 0xFB, 0xE5, 0x07, 0xDF, 0xE5, 0xE6\nx:", 1 + 4836 + 1},
  };
  for (const Case& c : cases) {
    auto r = ok(c.code);
    ASSERT_EQ(r->result, 1u) << c.code;
    // No case has input to read, so seed() holds unchanged; the extra 1 pays for END-MESSAGE.
    EXPECT_EQ(r->message.cycles_left, seed(*r) - c.cost - 1) << c.code;
  }
  auto r = run("END-MESSAGE 0, 0, 10, 300, 0, 6, 0");
  EXPECT_EQ(r->message.cycles_left, seed(*r) - 1 - 11);
}

TEST_F(Udvm, InputCreditFollowsWhatIsConsumed) {
  Bytes input(10, 0x41);
  // input_position now includes the ten bytes read, so they are taken off before the starting
  // budget is worked out.
  auto r = ok("INPUT-BYTES 10, 300, e\ne:", input);
  // 256 per byte read, minus the instruction's 1 + 10 and END-MESSAGE's 1
  EXPECT_EQ(r->message.cycles_left, (8 * (r->message.input_position - 10) + 1000) * 32 + 2560 - 11 - 1);
  r = ok("INPUT-BITS 12, 300, e\ne:", input);
  // Credit is given by the bit: 12 bits earn 12 * 32 = 384. The second byte is only partly used,
  // so input_position has moved by one.
  EXPECT_EQ(r->message.cycles_left, (8 * (r->message.input_position - 1) + 1000) * 32 + 12 * 32 - 1 - 1);
}

TEST_F(Udvm, EndlessLoopsFailWithinTheBudget) {
  // The input loops have nothing to read and jump back to themselves, so each round must cost a
  // cycle or the loop would not end.
  for (const char* loop : {"l: JUMP l", "l: INPUT-BITS 1, 200, l", "l: INPUT-HUFFMAN 200, l, 1, 1, 0, 1, 0",
                           "l: INPUT-BYTES 1, 200, l", "l: COMPARE 1, 1, l, l, l"}) {
    auto r = run(loop);
    EXPECT_EQ(r->result, 0u) << loop;
    EXPECT_LT(r->cycles, 80000u) << loop;
    // The budget starts above 1000 * 32 = 32000, so stopping earlier than 30000 cycles would mean
    // that the run ended for some other reason.
    EXPECT_GT(r->cycles, 30000u) << loop;
  }
}

TEST_F(Udvm, StateAccessFindsOneStateByPartialIdentifier) {
  const std::string id = "id: .byte 0xFB, 0xE5, 0x07, 0xDF, 0xE5, 0xE6, 0xAA, 0x5A, 0xF2\n";
  auto r = ok("STATE-ACCESS id, 6, 100, 20, 1000, 0\nJUMP x\n" + id + "x:");
  EXPECT_EQ(0, memcmp(r->message.udvm_memory + 1000, Sigcomp_Static_Dictionary() + 100, 20));
  // state_instruction continues there
  r = ok("STATE-ACCESS id, 6, 0, 4, 1000, x\nLOAD 200, 1\n" + id + "x:");
  // The last operand names x, so the run continues there and skips both LOAD 200 and the
  // identifier bytes.
  EXPECT_EQ(r->word(200), 0);
  fails("STATE-ACCESS id, 5, 0, 4, 1000, 0\n" + id);
  fails("STATE-ACCESS id, 6, 1, 0, 1000, 0\n" + id);     // whole state from a non-zero begin
  // The state has 4836 bytes, and 4830 + 7 asks for one more.
  fails("STATE-ACCESS id, 6, 4830, 7, 1000, 0\n" + id);  // past the state's end
  fails("STATE-ACCESS id, 6, 0, 100, [0], 0\n" + id);    // destination beyond memory

  // The state now demands nine identifier bytes, so six matching ones no longer open it.
  head->minimum_access_length = 9;
  fails("STATE-ACCESS id, 6, 0, 4, 1000, 0\nJUMP x\n" + id + "x:");
  ok("STATE-ACCESS id, 9, 0, 4, 1000, 0\nJUMP x\n" + id + "x:");
  // Put back before the next check, which must fail because two states match and not because six
  // bytes are too few.
  head->minimum_access_length = 6;

  // a second state starting with the same six bytes makes the identifier ambiguous
  SigCompState twin{};
  memcpy(twin.state_id, head->state_id, 6);
  twin.minimum_access_length = 6;
  head->next = &twin;
  twin.prev = head;
  fails("STATE-ACCESS id, 6, 0, 0, 1000, 0\nJUMP x\n" + id + "x:");
  // The twin shares six bytes and has zeros after them, so nine bytes single out the first state
  // again.
  ok("STATE-ACCESS id, 9, 0, 4, 1000, 0\nJUMP x\n" + id + "x:");
  // The twin lives on the stack and has to leave the list before the test returns.
  head->next = nullptr;
}

TEST_F(Udvm, StateAccessFindsStatesAmongManyByPrefix) {
  // Hundreds of saved states (what one peer may create in its compartment): each access
  // finds exactly its state, an unknown or shared prefix fails.
  std::vector<SigCompState*> states;
  for (int i = 0; i < 400; ++i) {
    auto* state = static_cast<SigCompState*>(calloc(1, sizeof(SigCompState)));
    state->state_value = static_cast<uint8_t*>(malloc(2));
    // The value is the index in big-endian order, so the word loaded from a state is its number.
    state->state_value[0] = static_cast<uint8_t>(i >> 8);
    state->state_value[1] = static_cast<uint8_t>(i);
    state->state_length = 2;
    state->minimum_access_length = 6;
    state->retention_priority = 5;
    ASSERT_EQ(Sigcomp_Save_State(receive, state, head, SIGCOMP_KIND_CREATED), 1u) << i;
    SigCompStateRef* ref = receive->states;
    while (ref->next != nullptr) ref = ref->next;
    states.push_back(ref->state);
  }
  // Two lookups per state in one run: the order of accesses does not matter.
  for (int i : {0, 1, 137, 398, 399}) {
    // b names the state mirrored from the other end of the list, so one run looks up an early and
    // a late state.
    const std::string id = "a: .byte " + byte_list(states[i]->state_id, 6) +
                           "\nb: .byte " + byte_list(states[399 - i]->state_id, 6) + "\n";
    // Begin 0 and length 0 load the whole two-byte state. The third access repeats the first after
    // another lookup and ends by jumping to x, past the identifier bytes.
    auto r = ok("STATE-ACCESS a, 6, 0, 0, 1000, 0\nSTATE-ACCESS b, 6, 0, 0, 1002, 0\n"
                "STATE-ACCESS a, 6, 0, 0, 1004, x\n" + id + "x:");
    EXPECT_EQ(r->word(1000), i) << i;
    EXPECT_EQ(r->word(1002), 399 - i) << i;
    EXPECT_EQ(r->word(1004), i) << i;
  }
  uint8_t unknown[6];
  memcpy(unknown, states[200]->state_id, 6);
  // Just one bit of the sixth byte differs, so the lookup has to compare the full six bytes.
  unknown[5] ^= 0x01;
  fails("STATE-ACCESS a, 6, 0, 0, 1000, 0\na: .byte " + byte_list(unknown, 6));

  SigCompState twin{};
  memcpy(twin.state_id, states[200]->state_id, 9);
  // The twin agrees in nine bytes, and the flipped bit makes the tenth differ: lengths 6 and 9 are
  // ambiguous, length 10 is not.
  twin.state_id[9] = static_cast<uint8_t>(states[200]->state_id[9] ^ 0x80);
  twin.minimum_access_length = 6;
  SigCompState* last = states[399];
  last->next = &twin;
  twin.prev = last;
  const std::string id = "a: .byte " + byte_list(states[200]->state_id, 10) + "\n";
  fails("STATE-ACCESS a, 6, 0, 0, 1000, 0\n" + id);
  fails("STATE-ACCESS a, 9, 0, 0, 1000, 0\n" + id);
  auto r = ok("STATE-ACCESS a, 10, 0, 0, 1000, x\n" + id + "x:");
  EXPECT_EQ(r->word(1000), 200);
  // Unlinks the stack object again, as in the test above.
  last->next = nullptr;
}

TEST_F(Udvm, StateRequestsAreRecordedInOrder) {
  auto r = ok(R"(
    STATE-CREATE 0, 300, 0, 6, 0
    STATE-FREE 400, 6
    STATE-CREATE 10, 300, 310, 7, 5
    STATE-FREE 410, 9
    STATE-CREATE 20, 320, 0, 20, 65534
)");
  const SigCompMessage& m = r->message;
  // Three STATE-CREATE instructions ran, but the one with length 0 succeeds without being
  // recorded.
  EXPECT_EQ(m.create_count, 2);
  EXPECT_EQ(m.free_count, 2);
  ASSERT_EQ(m.request_count, 4);
  // Kind 1 stands for a free and 0 for a creation: the recorded order is free, create, free,
  // create.
  EXPECT_EQ(Bytes(m.request_kinds, m.request_kinds + 4), (Bytes{1, 0, 1, 0}));
  EXPECT_EQ(m.free_requests[0].partial_identifier_start, 400);
  EXPECT_EQ(m.free_requests[1].partial_identifier_length, 9);
  ASSERT_NE(m.create_requests, nullptr);
  EXPECT_EQ(m.create_requests->state_length, 10);
  EXPECT_EQ(m.create_requests->state_instruction, 310);
  EXPECT_EQ(m.create_requests->minimum_access_length, 7);
  // The request holds addresses and numbers; the state's bytes have not been copied at this point.
  EXPECT_EQ(m.create_requests->state_value, nullptr);
  ASSERT_NE(m.create_requests->next, nullptr);
  EXPECT_EQ(m.create_requests->next->retention_priority, 65534);

  // The minimum access length must be 6 to 20 and the priority at most 65534; the program above
  // uses the accepted limits 20 and 65534.
  fails("STATE-CREATE 10, 300, 0, 5, 0");
  fails("STATE-CREATE 10, 300, 0, 21, 0");
  fails("STATE-CREATE 10, 300, 0, 6, 65535");
  const std::string four = "STATE-CREATE 1, 300, 0, 6, 0\n"
                           "STATE-CREATE 1, 300, 0, 6, 0\n"
                           "STATE-CREATE 1, 300, 0, 6, 0\n"
                           "STATE-CREATE 1, 300, 0, 6, 0\n";
  ok(four);
  // Creations and frees each have their own limit of four per message, and the fifth fails the
  // run.
  fails(four + "STATE-CREATE 1, 300, 0, 6, 0");
  const std::string frees = "STATE-FREE 1, 6\nSTATE-FREE 1, 6\nSTATE-FREE 1, 6\nSTATE-FREE 1, 6\n";
  ok(frees);
  fails(frees + "STATE-FREE 1, 6");
}

TEST_F(Udvm, EndMessageRecordsLocationsAndItsOwnRequest) {
  auto r = run("END-MESSAGE 300, 302, 10, 300, 0, 5, 0");
  ASSERT_EQ(r->result, 1u);
  EXPECT_EQ(r->message.create_count, 0);  // an invalid request of END-MESSAGE is just skipped
  EXPECT_EQ(r->message.requested_feedback_location, 300);
  EXPECT_EQ(r->message.returned_parameters_location, 302);
  r = run("END-MESSAGE 0, 0, 10, 300, 0, 6, 65535");
  EXPECT_EQ(r->result, 1u);
  EXPECT_EQ(r->message.create_count, 0);
  r = run("END-MESSAGE 0, 0, 10, 300, 0, 6, 0");
  EXPECT_EQ(r->message.create_count, 1);
  const std::string four = "STATE-CREATE 1, 300, 0, 6, 0\n"
                           "STATE-CREATE 1, 300, 0, 6, 0\n"
                           "STATE-CREATE 1, 300, 0, 6, 0\n"
                           "STATE-CREATE 1, 300, 0, 6, 0\n";
  // A valid request in END-MESSAGE counts as the fifth creation and fails the message. With access
  // length 5 the request is skipped before it is counted, so the same program succeeds.
  EXPECT_EQ(run(four + "END-MESSAGE 0, 0, 10, 300, 0, 6, 0")->result, 0u);
  EXPECT_EQ(run(four + "END-MESSAGE 0, 0, 10, 300, 0, 5, 0")->result, 1u);
}

TEST_F(Udvm, OutputReachesExactly65535Bytes) {
  const std::string code = R"(
    INPUT-BYTES 200, 1000, e
    OUTPUT 0, 30000
    OUTPUT 0, 30000
    OUTPUT 0, 5535
e:
)";
  // The 200 input bytes pay for the output: they earn 200 * 256 = 51200 cycles, without which the
  // starting budget would not cover 65535 bytes.
  auto r = ok(code, Bytes(200, 'x'));
  ASSERT_EQ(r->result, 1u);
  EXPECT_EQ(r->message.plain_length, 65535);
  EXPECT_EQ(r->message.buffer_capacity, 65535);
  // The third OUTPUT starts at text offset 60000 and memory address 0, so the last text byte,
  // 65534, comes from address 5534.
  EXPECT_EQ(r->message.plain[65534], r->byte(5534));
  // The limit is exact: one more byte turns the whole message into a failure.
  fails(code + "OUTPUT 0, 1", Bytes(200, 'x'));
}

}  // namespace

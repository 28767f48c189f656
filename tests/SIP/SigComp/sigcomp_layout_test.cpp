// The compressed message as it goes on the wire: header, bytecode or its partial
// identifier, instruction blocks, the values they hand the peer, and the driver's paths.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "sigcomp_compress_support.h"
#include "sigcomp_layout.h"

namespace {

using sigcomptest::Endpoint;
using Bytes = std::vector<uint8_t>;

// Digits are read in pairs and spaces between pairs are skipped, so "0F 86" gives {0x0F, 0x86}.
// They must come in whole pairs: the pointer moves by two, and a lone last digit would carry it
// past the terminator.
Bytes hex(const char* text) {
  Bytes out;
  for (const char* p = text; *p != '\0';) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    out.push_back(static_cast<uint8_t>(strtoul(std::string(p, 2).c_str(), nullptr, 16)));
    p += 2;
  }
  return out;
}

// The iterators are not range-checked, so from + length must stay within the message; the tests
// assert the result code before they slice.
Bytes slice(const Bytes& bytes, size_t from, size_t length) {
  return Bytes(bytes.begin() + static_cast<long>(from),
               bytes.begin() + static_cast<long>(from + length));
}

// The adjacent literals join with no space at the seams, which hex accepts because each piece ends
// on a whole pair.
const char kImage1[] =
    "0F 86 04 87 BF FF 00 B6 E4 0F 20 03 9B E5 A7 DF 80 E5 E6 1F 20 06 00 B2"
    "E4 8A 00 1D 08 20 A0 B2 1C 50 A1 7C A0 AD 18 A0 D6 12 28 04 63 1D 08 20"
    "A0 A0 1C 50 A1 4D A0 9B 1E 20 A0 95 04 07 00 17 88 01 A0 C0 A0 C7 A1 18"
    "00 30 A0 BF 00 01 A1 90 A1 FF A0 90 17 50 88 07 A0 79 11 22 21 01 13 21"
    "01 23 16 9F D6 1E 22 A0 68 0C 05 00 03 01 01 08 0B 05 01 18 1F 09 01 86"
    "A0 4F 11 01 A0 A0 A0 BF 21 01 A1 80 A1 BF A0 41 01 A3 80 A3 FF A0 81 01"
    "8B A8 FF A1 01 01 B2 00 B3 FF A2 01 01 80 28 00 80 2B FF A4 01 01 80 58"
    "00 80 5F FF A8 01 01 80 C0 00 80 CF FF B0 01 07 10 88 12 A0 46 02 A0 4A"
    "07 25 51 22 65 50 13 65 50 23 16 9F 6E 19";
const char kImage0[] =
    "0F 86 04 B4 E4 B6 E4 00 B4 E4 0F 20 03 9B E5 A7 DF 80 E5 E6 1F 20 06 00"
    "B2 E4 89 00 1D 08 20 A0 46 1C 50 A1 00 A0 41 18 A0 59 12 28 04 63 1D 08"
    "20 34 1C 50 A0 E2 30 1D 03 20 2B 06 10 01 17 50 02 06 13 13 1C 01 22 1E"
    "22 22 01 13 22 01 23 16 E8 1D 0D 22 11 06 11 89 22 51 50 13 51 50 23 16"
    "9F D8 19";

const std::string kInvite =
    "INVITE sip:bob@example.com SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.6.1:5060;branch=z9hG4bK1\r\n"
    "From: <sip:alice@example.com>;tag=1\r\nTo: <sip:bob@example.com>\r\nCall-ID: 1@127.0.6.1\r\n"
    "CSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n";

// SigComp_Config names no compartment, so its settings are not tied to one endpoint. SetUp puts
// algorithm 1 back before each test of this fixture.
class SigcompLayout : public ::testing::Test {
 protected:
  void SetUp() override { configure(1); }
  // The argument order differs from SigComp_Config: dynamic comes before framing here, so
  // configure(1, 0, 1) turns framing on. A failed ASSERT_EQ leaves only this helper: in SetUp that
  // skips the test body, but after a test's own call the test goes on.
  static void configure(uint32_t algorithm, uint32_t dynamic = 0, uint32_t framing = 0) {
    ASSERT_EQ(SigComp_Config(1, framing, dynamic, 32768, 32768, algorithm), 1u);
  }
};

TEST_F(SigcompLayout, ImagesZeroAndOneAreTheGivenBytes) {
  uint16_t length = 0;
  const uint8_t* image = Sigcomp_Bytecode_Image(1, &length);
  EXPECT_EQ(Bytes(image, image + length), hex(kImage1));
  image = Sigcomp_Bytecode_Image(0, &length);
  EXPECT_EQ(Bytes(image, image + length), hex(kImage0));
  // Indexed by algorithm number. An algorithm past the last one gets a null image, so a caller has
  // to test the pointer before it uses the length.
  const uint16_t lengths[] = {99, 206, 383, 280};
  for (uint32_t algorithm = 0; algorithm < 4; ++algorithm) {
    ASSERT_NE(Sigcomp_Bytecode_Image(algorithm, &length), nullptr);
    EXPECT_EQ(length, lengths[algorithm]);
  }
  EXPECT_EQ(Sigcomp_Bytecode_Image(4, &length), nullptr);
}

// First message under the stack's configuration. The returned parameters are this side's
// own (cpb 32, dms 32768, sms 32768: 0x6D, version 1), and byte_copy_right is the peer's
// memory, 8192 until the peer announces one.
TEST_F(SigcompLayout, FirstMessageCarriesImageAndBlocks) {
  Endpoint a;
  const auto out = a.compress(kInvite);
  ASSERT_EQ(out.result, 1u);
  // After F8, twelve bits hold the bytecode length and four the destination: 0x0CE is 206, and
  // destination 1 stands for UDVM address 128.
  EXPECT_EQ(slice(out.bytes, 0, 3), hex("F8 0C E1"));
  EXPECT_EQ(slice(out.bytes, 3, 206), hex(kImage1));
  const Bytes init = hex("0F 86 04 87 80 20 00 00 B6 E4  0F A2 29 03 80 6D 01 A0 00 A4 01"
                         "12 63 04 28  0F 63 02 01 A0 A9  19");
  // Each instruction block follows a byte with its length. The first length is at 3 + 206 = 209
  // and its block at 210; the second is found from the size of the first block, so a change in
  // that block moves everything behind it.
  EXPECT_EQ(out.bytes.at(209), init.size());
  EXPECT_EQ(slice(out.bytes, 210, init.size()), init);
  const Bytes end = hex("0E A1 4C 80 6E 19  23 A2 2D A2 29 A0 CE 87 87 06 00");
  EXPECT_EQ(out.bytes.at(210 + init.size()), end.size());
  EXPECT_EQ(slice(out.bytes, 211 + init.size(), end.size()), end);
  // The first message carries counter 1, and the compartment then holds 2 for the next one.
  EXPECT_EQ(a.send->message_counter, 2);
  EXPECT_EQ(a.send->bytecode_sent, 1u);
}

TEST_F(SigcompLayout, PeerMemoryBoundsTheCircularBuffer) {
  Endpoint a;
  // Set by hand in place of an announcement from the peer. Of the first ten bytes only the second
  // loaded value changes: 80 20 00 for 8192 becomes 80 80 00 for 32768.
  a.send->peer_decompression_memory_size = 32768;
  const auto out = a.compress(kInvite);
  ASSERT_EQ(out.result, 1u);
  EXPECT_EQ(slice(out.bytes, 210, 10), hex("0F 86 04 87 80 80 00 00 B6 E4"));
}

TEST_F(SigcompLayout, ReturnedFeedbackItemFollowsByteZero) {
  struct Case {
    Bytes item;
    Bytes header;
  };
  // A following item turns F8 into FC. An item with its top bit clear, such as 05, is complete in
  // one byte; in 83 the top bit is set and the low seven bits announce three more bytes. The
  // bytecode length moves back by the size of the item.
  const Case cases[] = {{hex("05"), hex("FC 05 0C E1")},
                        {hex("83 11 22 33"), hex("FC 83 11 22 33 0C E1")}};
  for (const Case& c : cases) {
    Endpoint a;
    a.send->feedback_pending = 1;
    memcpy(a.send->returned_feedback_item, c.item.data(), c.item.size());
    const auto out = a.compress(kInvite);
    ASSERT_EQ(out.result, 1u);
    EXPECT_EQ(slice(out.bytes, 0, c.header.size()), c.header);
  }
}

TEST_F(SigcompLayout, AcknowledgedBytecodeIsNamedByItsPartialIdentifier) {
  Endpoint a;
  ASSERT_EQ(a.compress(kInvite).result, 1u);
  const auto again = a.compress(kInvite);  // not acknowledged yet: uploaded again
  ASSERT_EQ(again.result, 1u);
  EXPECT_EQ(slice(again.bytes, 0, 3), hex("F8 0C E1"));
  // Two uploads of the same image leave one reference, so the loop below can find only one
  // bytecode state.
  EXPECT_EQ(a.count(SIGCOMP_KIND_BYTECODE), 1);

  a.acknowledge_bytecode();
  const SigCompState* bytecode = nullptr;
  for (SigCompStateRef* ref = a.send->states; ref != nullptr; ref = ref->next)
    if (ref->kind == SIGCOMP_KIND_BYTECODE) bytecode = ref->state;
  ASSERT_NE(bytecode, nullptr);
  const auto named = a.compress(kInvite);
  ASSERT_EQ(named.result, 1u);
  // The low two bits of byte zero tell the forms apart: 0 means uploaded bytecode, 1 means a
  // six-byte partial identifier. Seven bytes thus replace the 3-byte header and the 206-byte
  // image.
  EXPECT_EQ(named.bytes.at(0), 0xF9);
  EXPECT_EQ(slice(named.bytes, 1, 6), Bytes(bytecode->state_id, bytecode->state_id + 6));
  // The first block's length is at offset 7 and its content starts at 8, so adding that length
  // lands on the length byte of the closing block; a length of 20 would give 28. The ten expected
  // bytes are that length byte, 09, and the nine bytes it counts.
  const size_t endAt = 7 + 1 + named.bytes.at(7);
  EXPECT_EQ(slice(named.bytes, endAt, 10), hex("09 23 00 A2 29 00 00 00 00 00"));
}

TEST_F(SigcompLayout, AlgorithmZeroRingRegistersAndReturnAddress) {
  configure(0);
  Endpoint a;
  const auto out = a.compress(kInvite);
  ASSERT_EQ(out.result, 1u);
  EXPECT_EQ(slice(out.bytes, 0, 3), hex("F8 06 31"));  // 99 bytes, destination 1
  // Three header bytes, the image and one length byte put the block at 103, with its length at
  // 102.
  const size_t initAt = 3 + 99 + 1;
  const size_t initLength = out.bytes.at(initAt - 1);
  // byte_copy_left T = 5348, byte_copy_right T + 512, input_bit_order 0, stack at T
  EXPECT_EQ(slice(out.bytes, initAt, 10), hex("0F 86 04 B4 E4 B6 E4 00 B4 E4"));
  EXPECT_EQ(slice(out.bytes, initAt + initLength - 7, 7), hex("0F 63 02 01 A0 AA 19"));
}

TEST_F(SigcompLayout, StateLoaderNamesAndLoadsTheState) {
  SigCompState state = {};
  const uint8_t id[20] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC};
  memcpy(state.state_id, id, sizeof(id));
  state.state_length = 300;
  state.minimum_access_length = 6;
  uint8_t buffer[2 + SIGCOMP_STATE_LOADER_MAX] = {0xEE, 0xEE};
  uint16_t position = 2;
  // Writing starts at the caller's position, so the two EE bytes must survive and position ends at
  // 22. The six identifier bytes go out as three 16-bit values: 0x1234 is below 8192 and fits the
  // two-byte form B2 34, while 0x5678 and 0x9ABC need the prefix 80 and both bytes. The length 300
  // is 0x12C, written A1 2C.
  ASSERT_EQ(Sigcomp_Write_State_Loader(&state, buffer, 5860, &position), 1u);
  EXPECT_EQ(Bytes(buffer, buffer + position),
            hex("EE EE 0F 20 03 B2 34 80 56 78 80 9A BC 1F 20 06 00 A1 2C B6 E4 00"));
}

// The values that END-MESSAGE hands the peer, read back from the UDVM memory of this
// side's decompressor: returned parameters are always this side's own, and the requested
// feedback is the message counter as a 1-byte item.
TEST_F(SigcompLayout, PeerReadsTrueParametersAndTheCounter) {
  for (uint32_t algorithm = 0; algorithm < 3; ++algorithm) {
    configure(algorithm);
    Endpoint a;
    Endpoint b;
    // Both endpoints live through all three rounds, because round 2 names the bytecode instead of
    // carrying it and b can decode that only from what it kept earlier.
    for (int round = 0; round < 3; ++round) {
      if (round == 2) a.acknowledge_bytecode();
      // Read before compress, which moves the counter on. Until the bytecode has been sent the
      // expected value is 1, whatever the field holds.
      const uint8_t counter = a.send->bytecode_sent ? a.send->message_counter : 1;
      const auto out = a.compress(kInvite);
      ASSERT_EQ(out.result, 1u);
      const auto in = b.receive_message(out.bytes);
      ASSERT_EQ(in.result, 1u) << algorithm << " " << round;
      EXPECT_EQ(in.text, kInvite);
      ASSERT_NE(in.returnedParameters, 0);
      // In bits this is 01 101 101, the three sizes packed as two, three and three bits.
      EXPECT_EQ(in.memory.at(in.returnedParameters), 0x6D) << algorithm << " " << round;
      EXPECT_EQ(in.memory.at(in.returnedParameters + 1), 1);
      EXPECT_EQ(in.memory.at(in.returnedParameters + 2), 0);  // no identifiers
      if (round < 2) {
        ASSERT_NE(in.requestedFeedback, 0);
        EXPECT_EQ(in.memory.at(in.requestedFeedback), 0x04);
        EXPECT_EQ(in.memory.at(in.requestedFeedback + 1), counter);
      }
      EXPECT_EQ(b.send->peer_version, 1);
    }
  }
}

TEST_F(SigcompLayout, MessageCounterStaysASevenBitItem) {
  Endpoint a;
  ASSERT_EQ(a.compress(kInvite).result, 1u);
  // Set after a first message, since the counter counts from 1 until bytecode has been sent. 127
  // is the largest value that leaves the top bit clear, and the next step goes to 1, not 0.
  a.send->message_counter = 126;
  ASSERT_EQ(a.compress(kInvite).result, 1u);
  EXPECT_EQ(a.send->message_counter, 127);
  ASSERT_EQ(a.compress(kInvite).result, 1u);
  EXPECT_EQ(a.send->message_counter, 1);
}

// Until the peer announces its memory, messages are bounded by the 8 KiB a SIP peer must
// offer; once it announces 32 KiB, the same text fits.
TEST_F(SigcompLayout, MessagesAreBoundedByThePeersMemory) {
  const std::string big = sigcomptest::read_file(IMS_SOURCE_DIR
                                                 "/tests/SIP/SigComp/corpus/23_invite_3000.txt");
  ASSERT_EQ(big.size(), 3000u);
  Endpoint a;
  Endpoint b;
  EXPECT_EQ(a.compress(big).result, 0u);
  // b answers; its message announces b's 32 KiB, and a keeps that with its send compartment.
  b.send->peer_decompression_memory_size = 32768;
  const auto reply = b.compress(kInvite);
  ASSERT_EQ(reply.result, 1u);
  // Receiving updates a's send compartment, so the text refused above is accepted on the next call
  // without a new endpoint.
  ASSERT_EQ(a.receive_message(reply.bytes).result, 1u);
  EXPECT_EQ(a.send->peer_decompression_memory_size, 32768u);
  const auto out = a.compress(big);
  ASSERT_EQ(out.result, 1u);
  EXPECT_EQ(b.receive_message(out.bytes).text, big);
}

TEST_F(SigcompLayout, RefusesWhatItCannotCompress) {
  Endpoint a;
  SigCompMessage message = {};
  // Each call removes one reason for refusal and leaves the next: no text, zero length, no
  // compartment, no state list, unknown algorithm.
  EXPECT_EQ(Sigcomp_Compress(&message, a.send, a.head), 0u);  // no text
  message.plain = reinterpret_cast<uint8_t*>(const_cast<char*>("x"));
  EXPECT_EQ(Sigcomp_Compress(&message, a.send, a.head), 0u);  // length 0
  message.plain_length = 1;
  EXPECT_EQ(Sigcomp_Compress(&message, nullptr, a.head), 0u);
  EXPECT_EQ(Sigcomp_Compress(&message, a.send, nullptr), 0u);
  // The configuration call accepts algorithm 4; the refusal comes from the compressor.
  ASSERT_EQ(SigComp_Config(1, 0, 0, 32768, 32768, 4), 1u);
  EXPECT_EQ(Sigcomp_Compress(&message, a.send, a.head), 0u);  // no such algorithm
  // Refused calls leave no buffer to free and do not mark the bytecode as sent.
  EXPECT_EQ(message.compressed, nullptr);
  EXPECT_EQ(a.send->bytecode_sent, 0u);
}

TEST(SigcompFraming, QuotesEveryFFAndClosesWithFFFF) {
  struct Case {
    Bytes in;
    Bytes out;
  };
  Bytes allFF(300, 0xFF);
  Bytes allFFFramed;
  for (size_t i = 0; i < 300;) {  // each 0xFF quotes up to 127 bytes after it
    // For 300 bytes the quoted counts are 127, 127 and 43, with i going 0, 128, 256, 300. That
    // makes 297 quoted bytes, three FF and count pairs and the closing FF FF: 305 bytes.
    const size_t quoted = std::min<size_t>(127, 300 - i - 1);
    allFFFramed.push_back(0xFF);
    allFFFramed.push_back(static_cast<uint8_t>(quoted));
    allFFFramed.insert(allFFFramed.end(), quoted, 0xFF);
    i += 1 + quoted;
  }
  allFFFramed.push_back(0xFF);
  allFFFramed.push_back(0xFF);
  const Case cases[] = {
      {hex("F8 01 02"), hex("F8 01 02 FF FF")},
      {hex("F8 01 FF"), hex("F8 01 FF 00 FF FF")},
      {hex("FF"), hex("FF 00 FF FF")},
      {hex("F8 FF FF 07"), hex("F8 FF 02 FF 07 FF FF")},
      {allFF, allFFFramed},
  };
  for (const Case& c : cases) {
    SigCompMessage message = {};
    // The buffer has exactly the input's size and each framed result is longer, so framing has to
    // put a larger block in its place. The test frees the pointer it finds afterwards.
    message.compressed = static_cast<uint8_t*>(malloc(c.in.size()));
    memcpy(message.compressed, c.in.data(), c.in.size());
    message.compressed_length = static_cast<uint16_t>(c.in.size());
    ASSERT_TRUE(sigcomp_frame_stream(&message, true));
    EXPECT_EQ(Bytes(message.compressed, message.compressed + message.compressed_length), c.out);
    free(message.compressed);
  }
}

TEST(SigcompFraming, DictionaryModePrefixesTheLength) {
  SigCompMessage message = {};
  message.compressed = static_cast<uint8_t*>(malloc(3));
  memcpy(message.compressed, "\xF8\x01\x02", 3);
  message.compressed_length = 3;
  // With false the payload is neither quoted nor closed by FF FF; five bytes go in front, the last
  // four being the length 3 in big-endian order.
  ASSERT_TRUE(sigcomp_frame_stream(&message, false));
  EXPECT_EQ(Bytes(message.compressed, message.compressed + message.compressed_length),
            hex("C1 00 00 00 03 F8 01 02"));
  free(message.compressed);
}

// A framed message goes through this side's decompressor with stream framing on.
TEST_F(SigcompLayout, FramedMessageDecompresses) {
  configure(1, 0, 1);
  Endpoint a;
  Endpoint b;
  const auto out = a.compress(kInvite);
  ASSERT_EQ(out.result, 1u);
  EXPECT_EQ(slice(out.bytes, out.bytes.size() - 2, 2), hex("FF FF"));
  EXPECT_EQ(b.receive_message(out.bytes).text, kInvite);
}

// Dictionary mode: the first message carries the user-specific dictionary in its header.
TEST(SigcompDictionaryMode, FirstMessageCarriesTheUserDictionary) {
  ASSERT_EQ(SigComp_Config(0, 0, 0, 32768, 16384, 1), 1u);
  uint8_t user[] = "Alice Liddell <sip:alice@example.com>";
  {
    Endpoint a;
    EXPECT_EQ(a.compress(kInvite).result, 2u);  // no user-specific dictionary yet
  }
  // The global points into this test's stack array, so it must be cleared before the function
  // returns.
  sigcomp_user_dictionary = user;
  sigcomp_user_dictionary_length = sizeof(user) - 1;
  {
    Endpoint a;
    const auto out = a.compress(kInvite);
    ASSERT_EQ(out.result, 1u);
    // The byte after 8A 00 is the text's length without the terminator, 37, and the usual bytecode
    // length and destination follow the text.
    Bytes expected = hex("F8 8A 00");
    expected.push_back(static_cast<uint8_t>(sizeof(user) - 1));
    expected.insert(expected.end(), user, user + sizeof(user) - 1);
    const Bytes code = hex("0C E1");
    expected.insert(expected.end(), code.begin(), code.end());
    EXPECT_EQ(slice(out.bytes, 0, expected.size()), expected);
    Endpoint b;
    EXPECT_EQ(b.receive_message(out.bytes).text, kInvite);
  }
  sigcomp_user_dictionary = nullptr;
  sigcomp_user_dictionary_length = 0;
  ASSERT_EQ(SigComp_Config(1, 0, 0, 32768, 32768, 1), 1u);
}

}  // namespace

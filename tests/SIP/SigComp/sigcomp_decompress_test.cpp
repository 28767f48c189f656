// Reception of compressed messages: header forms, framing, UDVM memory set-up, refusals,
// and whole messages decompressed by real bytecode, uploaded or named by partial identifier.
#include <cstring>

#include "lzss_fixture.h"
#include "sigcomp_test_util.h"
#include "trace_reader.h"

using namespace sigcomptest;

namespace {

// Adds two ways to plant a state without receiving a message: a heap record saved through the
// compartment, and a member record linked straight into the list to force identifier clashes or
// impossible sizes.
class Decompress : public SigCompFixture {
 protected:
  // A bytecode state as compression saves it (address and instruction 128).
  SigCompState* save_code_state(const Bytes& code) {
    auto* state = static_cast<SigCompState*>(calloc(1, sizeof(SigCompState)));
    state->state_value = static_cast<uint8_t*>(malloc(code.size()));
    memcpy(state->state_value, code.data(), code.size());
    state->state_length = static_cast<uint16_t>(code.size());
    state->state_address = 128;
    state->state_instruction = 128;
    state->minimum_access_length = 6;
    state->retention_priority = 65533;
    EXPECT_EQ(Sigcomp_Save_State(receive, state, head, SIGCOMP_KIND_BYTECODE), 1u);
    // The record is looked up through the newest reference of the compartment instead of reusing
    // the pointer that was handed to Sigcomp_Save_State.
    SigCompStateRef* last = receive->states;
    while (last->next != nullptr) last = last->next;
    return last->state;
  }
  // Puts a record with a chosen identifier at the end of the state list (removed by TearDown).
  SigCompState* add_twin(const uint8_t* idPrefix, size_t prefixLength) {
    // Identifier bytes past the prefix stay zero, so the twin matches another state only up to
    // prefixLength. It has no state value, so it suits only messages that are refused before a
    // copy.
    twin_ = SigCompState{};
    memcpy(twin_.state_id, idPrefix, prefixLength);
    twin_.minimum_access_length = 6;
    SigCompState* last = head;
    while (last->next != nullptr) last = last->next;
    last->next = &twin_;
    twin_.prev = last;
    return &twin_;
  }
  void TearDown() override {
    // The twin is a member and not a heap block, so it must leave the list before the base class
    // tears down. A null prev means that no test linked it.
    if (twin_.prev != nullptr) twin_.prev->next = twin_.next;
    SigCompFixture::TearDown();
  }
  SigCompState twin_{};
};

TEST_F(Decompress, UploadedBytecodeSetsUpMemoryInputAndBudget) {
  // The .org pads the code to 148 - 128 = 20 bytes. One header byte, two bytes of length and
  // destination, the code and 17 input bytes make 40; input starts at 1 + 2 + 20 = 23, and memory
  // is 32768 - 40 = 32728.
  const Bytes code = assemble(std::string(kEnd) + ".org 148");
  ASSERT_EQ(code.size(), 20u);
  auto r = receive_bytes(message_with_code(code, Bytes(17, 0x55)));
  ASSERT_EQ(r->message.compressed_length, 40);
  ASSERT_EQ(r->result, 1u);
  EXPECT_EQ(r->message.udvm_memory_size, 32728);
  EXPECT_EQ(r->message.input_position, 23);
  // The budget equals (8 * 23 + 1000) * 32, where 23 is the input position and 32 the value in
  // word 2.
  EXPECT_EQ(r->message.cycles_left, 37888 - 1);  // END-MESSAGE costs one cycle
  EXPECT_EQ(r->word(0), 32728);
  EXPECT_EQ(r->word(2), 32);
  EXPECT_EQ(r->word(4), 1);
  EXPECT_EQ(r->word(6), 0);
  EXPECT_EQ(r->word(8), 0);
  EXPECT_EQ(0, memcmp(r->message.udvm_memory + 128, code.data(), code.size()));
  EXPECT_EQ(r->message.plain_length, 0);
  EXPECT_EQ(r->message.buffer_capacity, 2048);

  // destination 15 loads at 1024
  r = receive_bytes(message_with_code(assemble(kEnd, 1024), {}, 1024));
  ASSERT_EQ(r->result, 1u);
  // The program counter ends just past the eight bytes of END-MESSAGE: one opcode and seven
  // one-byte operands.
  EXPECT_EQ(r->message.start_pc, 1024 + 8);
}

TEST_F(Decompress, PartialIdentifierLoadsTheNamedState) {
  // The program prints the four bytes at address 6, which are the registers for the identifier
  // length and the state length. The expected text is therefore 0, 6, 0 and the code size, which
  // must stay below 256.
  const Bytes code = assemble(std::string("OUTPUT 6, 4\n") + kEnd);
  SigCompState* state = save_code_state(code);
  auto r = receive_bytes(message_with_id(state->state_id, 6));
  ASSERT_EQ(r->result, 1u);
  EXPECT_EQ(r->text(), std::string("\x00\x06\x00", 3) + static_cast<char>(code.size()));
  EXPECT_EQ(r->message.input_position, 7);
  EXPECT_EQ(0, memcmp(r->message.udvm_memory + 128, code.data(), code.size()));

  imstest::clear_trace();
  const uint8_t unknown[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(receive_bytes(message_with_id(unknown, 6))->result, 0u);
  EXPECT_NE(imstest::read_trace().find("Bytecode state not found\n"), std::string::npos);

  imstest::clear_trace();
  // The header announces 12 identifier bytes, but after the cut only nine follow the first byte.
  Bytes shortened = message_with_id(state->state_id, 12);
  shortened.resize(10);
  EXPECT_EQ(receive_bytes(shortened)->result, 0u);
  EXPECT_NE(imstest::read_trace().find("Not enough data available 1\n"), std::string::npos);

  // With a minimum of 9 the six-byte prefix no longer grants access, although it still matches;
  // nine bytes do.
  state->minimum_access_length = 9;
  EXPECT_EQ(receive_bytes(message_with_id(state->state_id, 6))->result, 0u);
  EXPECT_EQ(receive_bytes(message_with_id(state->state_id, 9))->result, 1u);
}

TEST_F(Decompress, AmbiguousOrOversizedNamedStatesAreRefused) {
  // Nine shared bytes make the nine-byte identifier fit two states, and neither may be picked.
  add_twin(SIGCOMP_STATIC_DICTIONARY_ID, 9);
  EXPECT_EQ(receive_bytes(message_with_id(SIGCOMP_STATIC_DICTIONARY_ID, 9))->result, 0u);
  EXPECT_EQ(receive_bytes(message_with_id(SIGCOMP_STATIC_DICTIONARY_ID, 12))->result, 0u);  // dictionary runs no code

  const uint8_t far[6] = {9, 9, 9, 9, 9, 9};
  twin_.state_id[0] = 9;
  memcpy(twin_.state_id, far, 6);
  // The state would end at 32000 + 2000 = 34000, past the 32768 configured bytes. The message
  // itself takes seven of those as well.
  twin_.state_address = 32000;
  twin_.state_length = 2000;
  imstest::clear_trace();
  EXPECT_EQ(receive_bytes(message_with_id(far, 6))->result, 0u);
  EXPECT_NE(imstest::read_trace().find("Not enough UDVM memory\n"), std::string::npos);
}

TEST_F(Decompress, ReturnedFeedbackItemIsReadAndChecked) {
  const Bytes code = assemble(kEnd);
  // A set top bit makes the low seven bits a length: 0x83 means three more bytes. Input then
  // starts after one header byte, four feedback bytes, two length bytes and the code. 0x17 has the
  // bit clear and is the whole item.
  auto r = receive_bytes(message_with_code(code, {}, 128, {0x83, 1, 2, 3}));
  ASSERT_EQ(r->result, 1u);
  EXPECT_TRUE(r->message.feedback_present);
  EXPECT_EQ(Bytes(r->message.returned_feedback, r->message.returned_feedback + 4), (Bytes{0x83, 1, 2, 3}));
  EXPECT_EQ(r->message.input_position, 5 + 2 + code.size());

  r = receive_bytes(message_with_code(code, {}, 128, {0x17}));
  ASSERT_EQ(r->result, 1u);
  EXPECT_EQ(r->message.returned_feedback[0], 0x17);
  EXPECT_EQ(r->message.input_position, 2 + 2 + code.size());

  // an item longer than the message is refused before anything is copied
  EXPECT_EQ(receive_bytes({0xFC, 0xFF, 1, 2})->result, 0u);
  // 0x85 asks for five bytes and four follow; 0xFF above asks for 127 and two follow.
  EXPECT_EQ(receive_bytes({0xFC, 0x85, 1, 2, 3, 4})->result, 0u);
}

TEST_F(Decompress, MalformedMessagesAreRefused) {
  const Bytes code = assemble(kEnd);
  Bytes noDestination = message_with_code(code);
  // The low half of this byte is the destination, while the high half still belongs to the code
  // length and must survive.
  noDestination[2] &= 0xF0;
  Bytes shortCode = message_with_code(code);
  // The header keeps announcing the full code length, so the message ends one byte too early.
  shortCode.pop_back();
  struct Case {
    const char* what;
    Bytes bytes;
    const char* trace;
  } cases[] = {
      {"empty", {}, nullptr},
      {"one byte", {0xF8}, nullptr},
      {"two bytes, nothing after the header", {0xF8, 0x00}, nullptr},
      {"not a SigComp message", {0xF0, 0x01, 0x01, 0x23}, nullptr},
      {"destination 0", noDestination, nullptr},
      {"message shorter than its bytecode", shortCode, "Not enough compressed message\n"},
      {"bytecode past the memory", {0xF8, 0xFF, 0xFF}, nullptr},
  };
  // Every refusal must leave both output pointers null, so a caller has no buffer to release.
  // Where trace is null, the wording of the trace is not checked.
  for (const Case& c : cases) {
    imstest::clear_trace();
    auto r = receive_bytes(c.bytes);
    EXPECT_EQ(r->result, 0u) << c.what;
    EXPECT_EQ(r->message.plain, nullptr) << c.what;
    EXPECT_EQ(r->message.udvm_memory, nullptr) << c.what;
    if (c.trace != nullptr) {
      EXPECT_NE(imstest::read_trace().find(c.trace), std::string::npos) << c.what;
    }
  }
}

TEST_F(Decompress, MemoryBelow128BytesOrAWrappedSizeIsRefused) {
  const Bytes message = message_with_code(assemble(kEnd), Bytes(29, 0));  // 40 bytes, 8 of code
  // The message length is taken off the configured memory. 136 bytes remain here, exactly enough
  // for eight bytes of code at 128; with 135 the last code byte does not fit, and with 40 nothing
  // remains.
  SigComp_Config(1, 0, 0, 40 + 136, 8192, 1);
  EXPECT_EQ(receive_bytes(message)->result, 1u);
  SigComp_Config(1, 0, 0, 40 + 135, 8192, 1);
  EXPECT_EQ(receive_bytes(message)->result, 0u);
  SigComp_Config(1, 0, 0, 40, 8192, 1);
  EXPECT_EQ(receive_bytes(message)->result, 0u);
  // a tiny memory is refused before the registers of a named state are written
  for (uint32_t size : {8u, 20u, 127u}) {
    // The message is one header byte and a six-byte identifier, so adding 7 leaves exactly `size`
    // bytes of memory.
    SigComp_Config(1, 0, 0, 7 + size, 8192, 1);
    EXPECT_EQ(receive_bytes(message_with_id(SIGCOMP_STATIC_DICTIONARY_ID, 6))->result, 0u);
  }
}

TEST_F(Decompress, StreamFramingIsUndoneInPlace) {
  // The second argument switches on stream framing, in which 0xFF 0x00 stands for a data byte 0xFF
  // and 0xFF 0xFF closes the message. The six bytes below thus shrink to three in the same buffer.
  SigComp_Config(1, 1, 0, 32768, 32768, 1);
  auto r = receive_bytes({0xF8, 0xFF, 0x00, 0x05, 0xFF, 0xFF});
  EXPECT_EQ(r->message.compressed_length, 3);
  EXPECT_EQ(Bytes(r->bytes().begin(), r->bytes().begin() + 3), (Bytes{0xF8, 0xFF, 0x05}));

  // a whole message with 0xFF bytes quoted
  const Bytes plain = message_with_code(assemble(std::string("LOAD 200, 0xFFFF\nOUTPUT 200, 2\n") + kEnd));
  Bytes framed;
  for (uint8_t byte : plain) {
    framed.push_back(byte);
    if (byte == 0xFF) framed.push_back(0x00);
  }
  framed.push_back(0xFF);
  framed.push_back(0xFF);
  r = receive_bytes(framed);
  ASSERT_EQ(r->result, 1u);
  EXPECT_EQ(r->text(), "\xFF\xFF");

  // After 0xFF, the values 0x80 to 0xFE are reserved, so this pair cannot be unquoted.
  EXPECT_EQ(receive_bytes({0xF8, 0xFF, 0x80, 0x05, 0xFF, 0xFF})->result, 0u);
  EXPECT_EQ(receive_bytes({0xF8, 0x01, 0x02, 0x03})->result, 0u);  // no closing 0xFF 0xFF
  imstest::clear_trace();
  // 0xFF 0x05 stands for a quoted 0xFF followed by five bytes to take literally, but only one is
  // left.
  EXPECT_EQ(receive_bytes({0xF8, 0xFF, 0x05, 0x01})->result, 0u);
  EXPECT_NE(imstest::read_trace().find("Not enough data available\n"), std::string::npos);
}

TEST_F(Decompress, DictionaryModeHeaders) {
  use_dictionary_mode();
  const Bytes code = assemble(std::string("OUTPUT text, 2\n") + kEnd + "text: .ascii \"ok\"");
  const Bytes body = message_with_code(code);  // F8, code_len, code
  // Each variant below brings its own first byte and optional fields, so only the code length,
  // destination and code are reused.
  const Bytes tail(body.begin() + 1, body.end());

  auto r = receive_bytes(body);
  ASSERT_EQ(r->result, 1u);
  EXPECT_EQ(r->text(), "ok");

  // 0xC1 and a 32-bit length in front
  Bytes prefixed = {0xC1, 0, 0, 0, static_cast<uint8_t>(body.size())};
  prefixed.insert(prefixed.end(), body.begin(), body.end());
  r = receive_bytes(prefixed);
  EXPECT_EQ(r->result, 1u);
  // The length in front must agree with what follows; claiming one byte more is refused.
  prefixed[4] = static_cast<uint8_t>(body.size() + 1);
  EXPECT_EQ(receive_bytes(prefixed)->result, 0u);

  // a handed-back identifier of 6 to 20 bytes
  for (uint8_t length : {5, 6, 20, 21}) {
    Bytes withId = {0xFC, 0x81, length};
    withId.insert(withId.end(), length, 0xA5);
    withId.insert(withId.end(), tail.begin(), tail.end());
    r = receive_bytes(withId);
    const bool valid = length >= 6 && length <= 20;
    EXPECT_EQ(r->result, valid ? 1u : 0u) << int(length);
    if (valid) {
      ASSERT_NE(r->message.returned_id, nullptr);
      EXPECT_EQ(r->message.returned_id_length, length);
      EXPECT_EQ(r->message.returned_id[length - 1], 0xA5);
    } else {
      EXPECT_EQ(r->message.returned_id, nullptr);
    }
  }
  EXPECT_EQ(receive_bytes({0xFC, 0x81, 20, 1, 2, 3})->result, 0u);  // identifier past the end

  // a user-specific dictionary
  Bytes withDictionary = {0xF8, 0x8A, 0x00, 0x03, 'u', 's', 'd'};
  withDictionary.insert(withDictionary.end(), tail.begin(), tail.end());
  r = receive_bytes(withDictionary);
  ASSERT_EQ(r->result, 1u);
  ASSERT_EQ(r->message.user_dictionary_length, 3);
  EXPECT_EQ(0, memcmp(r->message.user_dictionary, "usd", 3));
  EXPECT_EQ(receive_bytes({0xF8, 0x8A, 0x01, 0x00, 'u'})->result, 0u);

  // a failure after the header copies leaves nothing owned behind
  Bytes failing = {0xFC, 0x81, 6, 1, 2, 3, 4, 5, 6};
  const Bytes bad = message_with_code(assemble("DECOMPRESSION-FAILURE"));
  failing.insert(failing.end(), bad.begin() + 1, bad.end());
  r = receive_bytes(failing);
  EXPECT_EQ(r->result, 0u);
  EXPECT_EQ(r->message.returned_id, nullptr);
  EXPECT_EQ(r->message.returned_id_length, 0);
}

TEST_F(Decompress, InviteWithBytecodeThenByPartialIdentifier) {
  const std::string& invite = sample_invite();
  const Bytes input = lzss_encode(invite);
  // Guards the fixture: if the encoder stopped finding matches, each byte would cost nine bits and
  // the round trip alone would still pass.
  EXPECT_LT(input.size(), invite.size() / 2);
  auto first = run_and_update(message_with_code(lzss_decoder(), input));
  ASSERT_EQ(first->result, 1u);
  EXPECT_EQ(first->text(), invite);
  ASSERT_EQ(receive->state_count, 2);  // the decoder saved its own bytecode
  EXPECT_EQ(receive->states->next->kind, SIGCOMP_KIND_CREATED);

  // The identifier is computed from the bytecode and not read from the saved state, so the lookup
  // also proves that END-MESSAGE created the state with the expected parameters.
  const Bytes id = lzss_decoder_state_id();
  const std::string reply = "SIP/2.0 180 Ringing\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n";
  // This works only because run_and_update applied the first message's state request; the message
  // carries six identifier bytes in place of the decoder.
  auto second = run_and_update(message_with_id(id.data(), 6, lzss_encode(reply)));
  ASSERT_EQ(second->result, 1u);
  EXPECT_EQ(second->text(), reply);
  EXPECT_EQ(receive->state_count, 2);  // re-created state, same reference
}

}  // namespace

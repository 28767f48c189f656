// The state update after decompression: state requests, requested and returned feedback,
// returned parameters, dictionary-mode identifiers and dynamic states.
#include <cstring>

#include "sigcomp_test_util.h"
#include "trace_reader.h"

using namespace sigcomptest;

namespace {

// Builds a heap state from a text. calloc leaves the identifier, the addresses and the links zero;
// tests read the identifier from the reference after Sigcomp_Save_State. The extra byte keeps the
// allocation non-empty for an empty text and is not counted in state_length. The length is cut to
// 16 bits, so values must stay below 65536 bytes.
SigCompState* text_state(const std::string& value, uint16_t priority) {
  auto* state = static_cast<SigCompState*>(calloc(1, sizeof(SigCompState)));
  state->state_value = static_cast<uint8_t*>(malloc(value.size() + 1));
  memcpy(state->state_value, value.data(), value.size());
  state->state_length = static_cast<uint16_t>(value.size());
  state->minimum_access_length = 6;
  state->retention_priority = priority;
  return state;
}

// Finds the reference saved last, since new ones are added at the end of the list. It returns null
// for an empty list, so callers use it after a save or an update that must have left an entry.
SigCompStateRef* last_ref(SigCompCompartment* compartment) {
  SigCompStateRef* ref = compartment->states;
  while (ref != nullptr && ref->next != nullptr) ref = ref->next;
  return ref;
}

// Sends assembled programs through decompression and the state update that follows, then checks
// the send and receive compartments. update() requires success and expects the UDVM memory and
// creation requests to be gone, so its result cannot be used to read memory words.
class Update : public SigCompFixture {
 protected:
  std::unique_ptr<Received> update(const std::string& source, const Bytes& input = {}) {
    auto r = run_and_update(message_with_code(assemble(source), input));
    EXPECT_EQ(r->result, 1u) << source;
    EXPECT_EQ(r->message.udvm_memory, nullptr);  // released by the update
    EXPECT_EQ(r->message.create_requests, nullptr);
    return r;
  }
};

TEST_F(Update, MessageWithoutRequestsOnlyRenewsTheReturnedParameters) {
  // Set beforehand to show that the update clears it, since this message requests no feedback.
  send->feedback_pending = 1;
  imstest::clear_trace();
  update(std::string("OUTPUT 0, 4\n") + kEnd);
  // The one remaining reference is the static dictionary.
  EXPECT_EQ(receive->state_count, 1);
  ASSERT_EQ(send->feedback_length, 2);
  EXPECT_EQ(send->feedback[0], 0x5B);
  EXPECT_EQ(send->feedback[1], 0x01);
  EXPECT_EQ(send->feedback_pending, 0u);
  const std::string trace = imstest::read_trace();
  EXPECT_NE(trace.find("State updation SigComp\n"), std::string::npos);
  EXPECT_NE(trace.find("State updation SigComp Over\n"), std::string::npos);
}

TEST_F(Update, StateFreeRequestsReleaseTheNamedReferences) {
  Sigcomp_Save_State(receive, text_state("state at one hundred", 5), head, SIGCOMP_KIND_CREATED);
  Sigcomp_Save_State(receive, text_state("state at two hundred", 5), head, SIGCOMP_KIND_CREATED);
  Sigcomp_Save_State(receive, text_state("a state that stays", 5), head, SIGCOMP_KIND_CREATED);
  // These point into references that the update will release, so they are used just to build the
  // program text and not afterwards.
  const uint8_t* first = receive->states->next->state_id;
  const uint8_t* second = receive->states->next->next->state_id;
  // STATE-FREE takes the address of an identifier, so the program first copies both to 100 and
  // 200. Using lengths 6 and 9 covers a short and a longer prefix.
  update("COPY a, 6, 100\nCOPY b, 9, 200\nSTATE-FREE 100, 6\nSTATE-FREE 200, 9\n" + std::string(kEnd) +
         "a: .byte " + byte_list(first, 6) + "\nb: .byte " + byte_list(second, 9));
  ASSERT_EQ(receive->state_count, 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(receive->states->next->state->state_value), 18),
            "a state that stays");
  EXPECT_EQ(head->next->next, nullptr);  // the released states left the list
}

TEST_F(Update, StateFreeOutsideMemoryIsRefusedWithoutWrapAround) {
  // The failed request marks feedback pending, so a requested feedback item is not stored.
  struct Case {
    // In 16 bits 65535 + 20 would wrap to 19 and seem to lie inside memory. The second request is
    // in range and names no state, which is not an error, so its feedback item 0x05 is stored.
    const char* free;
    uint8_t stored;
  } cases[] = {{"STATE-FREE 65535, 20", 0}, {"STATE-FREE 100, 6", 0x05}};
  for (const Case& c : cases) {
    // The compartment lives on through both rounds, so the byte is cleared for each.
    send->returned_feedback_item[0] = 0;
    update(std::string(c.free) + "\nMULTILOAD 300, 1, 0x0405\nEND-MESSAGE 300, 0, 0, 0, 0, 0, 0");
    EXPECT_EQ(send->returned_feedback_item[0], c.stored) << c.free;
    EXPECT_EQ(send->feedback_pending, c.stored ? 1u : 0u) << c.free;
    EXPECT_EQ(receive->state_count, 1);
  }
}

TEST_F(Update, CreationRequestsMakeStatesOthersCanName) {
  auto r = update(R"(
    STATE-CREATE 5, text, 0, 6, 7
    END-MESSAGE 0, 0, 5, text, 0, 6, 7
text: .ascii "hello"
)");
  ASSERT_EQ(receive->state_count, 2);  // the second request found the same state
  SigCompStateRef* created = receive->states->next;
  EXPECT_EQ(created->kind, SIGCOMP_KIND_CREATED);
  EXPECT_EQ(created->retention_priority, 7);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(created->state->state_value), 5), "hello");
  // Each state is charged its length plus 64: the dictionary 4836 + 64 = 4900, and "hello" 5 + 64.
  EXPECT_EQ(receive->memory_used, 4900 + 5 + 64);

  imstest::clear_trace();
  // The message still succeeds; the refused creation shows in the trace, and the reference count
  // stays as it was.
  update("END-MESSAGE 0, 0, 30000, 128, 0, 6, 7");  // larger than the state memory allows
  EXPECT_NE(imstest::read_trace().find("State creation failure\n"), std::string::npos);
  EXPECT_EQ(receive->state_count, 2);
}

TEST_F(Update, RequestedFeedbackStoresTheItemOrResetsTheCompartment) {
  // The words put 0x04 at 300 and the item from 301. Its first byte 0x85 announces 0x85 - 0x80 = 5
  // further bytes, so six are stored and the final 0x00 is left out.
  update("MULTILOAD 300, 4, 0x0485, 0x0102, 0x0304, 0x0500\nEND-MESSAGE 300, 0, 0, 0, 0, 0, 0");
  EXPECT_EQ(send->feedback_pending, 1u);
  EXPECT_EQ(Bytes(send->returned_feedback_item, send->returned_feedback_item + 6),
            (Bytes{0x85, 1, 2, 3, 4, 5}));

  // Saved first, so that the reset requested by 0x06 in the next message has something to drop
  // besides the dictionary.
  Sigcomp_Save_State(receive, text_state("dropped by the reset", 5), head, SIGCOMP_KIND_CREATED);
  update("MULTILOAD 300, 1, 0x0600\nEND-MESSAGE 300, 0, 0, 0, 0, 0, 0");
  EXPECT_EQ(receive->state_count, 1);
  EXPECT_EQ(receive->states->kind, SIGCOMP_KIND_STATIC_DICTIONARY);
}

TEST_F(Update, ReturnedParametersAcknowledgeSendStates) {
  SigCompState* code = text_state("bytecode of the send side", 65533);
  code->state_address = code->state_instruction = 128;
  ASSERT_EQ(Sigcomp_Save_State(send, code, head, SIGCOMP_KIND_BYTECODE), 1u);
  SigCompStateRef* ref = last_ref(send);
  // Cleared here so that the count of trace lines below covers this update alone.
  imstest::clear_trace();
  // The parameters at p hold 0x5B, the version 2, and then identifiers, each behind its length.
  // The length 0 ends the list, so the entry 6, 1, 2, 3, 4, 5, 6 after it must not be processed.
  update(std::string("END-MESSAGE 0, p, 0, 0, 0, 0, 0\np: .byte 0x5B, 0x02, 6, ") +
         byte_list(ref->state_id, 6) + ", 0, 6, 1, 2, 3, 4, 5, 6");
  EXPECT_TRUE(ref->acknowledged);
  EXPECT_EQ(send->peer_version, 2);
  const std::string trace = imstest::read_trace();
  EXPECT_NE(trace.find("Acking of state items\n"), std::string::npos);
  // The first and last match being the same position means that the line was written exactly once.
  EXPECT_EQ(trace.find("Acking of state items\n"), trace.rfind("Acking of state items\n"));  // ended at the 0
}

TEST_F(Update, PeerMessageStatesFollowTheTextIdentifier) {
  const std::string text = "SIP/2.0 200 OK\r\n\r\n";
  uint8_t textId[20];
  // The identifier is worked out from the same bytes the program outputs, so the returned entry
  // names the very message that carries it. The line ends are written as byte values to make the
  // output equal to text.
  Sigcomp_Text_State_Id(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint16_t>(text.size()), textId);
  const std::string source = "OUTPUT t, " + std::to_string(text.size()) +
                             "\nEND-MESSAGE 0, p, 0, 0, 0, 0, 0\np: .byte 0x5B, 1, 6, " +
                             byte_list(textId, 6) + "\nt: .ascii \"SIP/2.0 200 OK\"\n.byte 13, 10, 13, 10";
  update(source);
  SigCompStateRef* peer = last_ref(send);
  ASSERT_EQ(peer->kind, SIGCOMP_KIND_PEER_MESSAGE);
  // The peer sent this text and named it, so the new reference counts as acknowledged at once.
  EXPECT_TRUE(peer->acknowledged);
  EXPECT_EQ(peer->retention_priority, 65531);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(peer->state->state_value), peer->state->state_length), text);

  // With two acknowledged peer messages, the first of them gives way to the new one.
  SigCompState* older = text_state("older peer message", 65531);
  Sigcomp_Save_State(send, older, head, SIGCOMP_KIND_PEER_MESSAGE);
  last_ref(send)->acknowledged = 1;
  // Removes the copy saved by the first update, so that two peer messages, "older" and then
  // "oldest", stand in the list.
  Sigcomp_Release_By_Id(send, textId, 6);  // only "older" and a new copy of the text remain
  SigCompState* oldest = text_state("oldest peer message", 65531);
  Sigcomp_Save_State(send, oldest, head, SIGCOMP_KIND_PEER_MESSAGE);
  last_ref(send)->acknowledged = 1;
  ASSERT_EQ(Sigcomp_Count_Kind(send, SIGCOMP_KIND_PEER_MESSAGE, 0), 2);
  update(source);
  ASSERT_EQ(Sigcomp_Count_Kind(send, SIGCOMP_KIND_PEER_MESSAGE, 0), 2);
  // The list order decides, not the names: "older" was saved first and is dropped. The 19 bytes of
  // "oldest peer message" tell it from the 18 of the other.
  EXPECT_EQ(send->states->next->state->state_length, std::string("oldest peer message").size());
  EXPECT_EQ(last_ref(send)->state->state_length, text.size());
}

TEST_F(Update, RepeatedTextEntryKeepsTheTextOnce) {
  // Each entry naming the text again would copy and hash the text once more (unpaid work
  // that grows with UDVM memory) and give away one more older peer message.
  const std::string text = "SIP/2.0 180 Ringing\r\n\r\n";
  uint8_t textId[20];
  Sigcomp_Text_State_Id(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint16_t>(text.size()), textId);
  // Here "oldest" is saved first and is therefore the one to give way.
  for (const char* value : {"oldest peer message", "older peer message"}) {
    Sigcomp_Save_State(send, text_state(value, 65531), head, SIGCOMP_KIND_PEER_MESSAGE);
    last_ref(send)->acknowledged = 1;
  }
  const std::string entry = ", 6, " + byte_list(textId, 6);
  // The same entry appears three times. The first one stores the text and displaces "oldest"; the
  // other two must change nothing, or "older" would be lost as well.
  update("OUTPUT t, " + std::to_string(text.size()) +
         "\nEND-MESSAGE 0, p, 0, 0, 0, 0, 0\np: .byte 0x5B, 1" + entry + entry + entry +
         "\nt: .ascii \"SIP/2.0 180 Ringing\"\n.byte 13, 10, 13, 10");
  ASSERT_EQ(Sigcomp_Count_Kind(send, SIGCOMP_KIND_PEER_MESSAGE, 1), 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(send->states->next->state->state_value),
                        send->states->next->state->state_length),
            "older peer message");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(last_ref(send)->state->state_value),
                        last_ref(send)->state->state_length),
            text);
  EXPECT_TRUE(last_ref(send)->acknowledged);
}

TEST_F(Update, MessageCounterWrapsAt127InStandardMode) {
  // 126 stays 126, as this update does not advance the counter. At 127 it restarts at 1 and not at
  // 0.
  send->message_counter = 126;
  update(kEnd);
  EXPECT_EQ(send->message_counter, 126);
  send->message_counter = 127;
  update(kEnd);
  EXPECT_EQ(send->message_counter, 1);
}

TEST_F(Update, DynamicStatesKeepTheFirstMessageAsPeerMessage) {
  SigComp_Config(1, 0, 1, 32768, 32768, 1);
  send->save_first_message = 1;
  // The update takes this reference out of the send compartment and files it in the receive
  // compartment as a peer message, lowering its priority from 65532 to 65531.
  Sigcomp_Save_State(send, text_state("first text we sent", 65532), head, SIGCOMP_KIND_FIRST_MESSAGE);
  update(kEnd);
  EXPECT_EQ(Sigcomp_Count_Kind(send, SIGCOMP_KIND_FIRST_MESSAGE, 1), 0);
  ASSERT_EQ(Sigcomp_Count_Kind(receive, SIGCOMP_KIND_PEER_MESSAGE, 1), 1);
  EXPECT_EQ(last_ref(receive)->retention_priority, 65531);
  EXPECT_EQ(send->save_first_message, 1u);  // one peer message so far
}

TEST_F(Update, DictionaryModeHandsIdentifiersBack) {
  use_dictionary_mode();
  // Drops the first byte of an ordinary message, so that the cases below can put their own header
  // in front of the same bytecode. The program creates a state from "hello" with access length 9.
  const Bytes tail = [] {
    Bytes body = message_with_code(assemble("END-MESSAGE 0, 0, 5, text, 0, 9, 3\ntext: .ascii \"hello\""));
    return Bytes(body.begin() + 1, body.end());
  }();
  // After the two leading bytes, 6 gives the identifier length and 11 to 16 are its bytes, which
  // end up in send->peer_partial_id.
  Bytes message = {0xFC, 0x81, 6, 11, 12, 13, 14, 15, 16};
  message.insert(message.end(), tail.begin(), tail.end());
  auto r = run_and_update(message);
  ASSERT_EQ(r->result, 1u);
  ASSERT_EQ(send->peer_partial_id_length, 6);
  EXPECT_EQ(Bytes(send->peer_partial_id, send->peer_partial_id + 6), (Bytes{11, 12, 13, 14, 15, 16}));
  SigCompStateRef* created = last_ref(receive);
  ASSERT_EQ(created->kind, SIGCOMP_KIND_CREATED);
  ASSERT_EQ(send->returned_id_length, 9);
  EXPECT_EQ(0, memcmp(send->returned_id, created->state->state_id, 9));
  // Two parameter bytes, one length byte and nine identifier bytes make 12. The nine comes from
  // the access length in the program's END-MESSAGE.
  ASSERT_EQ(send->feedback_length, 2 + 1 + 9);
  EXPECT_EQ(send->feedback[2], 9);
  EXPECT_EQ(0, memcmp(send->feedback + 3, created->state->state_id, 9));

  // a message that named its bytecode by identifier consumes the one handed to the peer
  uint8_t codeId[20];
  const Bytes code = assemble(kEnd);
  SigCompState* codeState = text_state(std::string(code.begin(), code.end()), 65533);
  codeState->state_address = codeState->state_instruction = 128;
  Sigcomp_Save_State(receive, codeState, head, SIGCOMP_KIND_BYTECODE);
  memcpy(codeId, last_ref(receive)->state_id, 20);
  // This message carries the first six bytes of the saved bytecode's identifier and no bytecode of
  // its own.
  Bytes named = {0xF9};
  named.insert(named.end(), codeId, codeId + 6);
  auto n = run_and_update(named);
  ASSERT_EQ(n->result, 1u);
  EXPECT_EQ(send->returned_id, nullptr);
  EXPECT_EQ(send->returned_id_length, 0);

  // a user-specific dictionary becomes a state of the receive compartment
  Bytes withDictionary = {0xF8, 0x8A, 0x00, 0x03, 'u', 's', 'd'};
  withDictionary.insert(withDictionary.end(), tail.begin(), tail.end());
  run_and_update(withDictionary);
  // The reference is searched by kind because its place in the list is not fixed. Without the
  // flag, a missing dictionary would pass, as the checks inside the loop would not run.
  bool found = false;
  for (SigCompStateRef* ref = receive->states; ref != nullptr; ref = ref->next) {
    if (ref->kind == SIGCOMP_KIND_USER_DICTIONARY) {
      found = true;
      EXPECT_EQ(ref->retention_priority, 65534);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(ref->state->state_value), 3), "usd");
    }
  }
  EXPECT_TRUE(found);
}

}  // namespace

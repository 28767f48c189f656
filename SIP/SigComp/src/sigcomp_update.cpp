// State update after a decompressed message was accepted: state requests, feedback,
// returned parameters, dictionary-mode identifiers.
#include <stdlib.h>
#include <string.h>

#include "sigcomp_compress.h"
#include "sigcomp_internal.h"

namespace {

// Both values sit near the top of the 16-bit range, and they are used only for states built here
// or copied from the send compartment. States made by a creation request carry the priority of the
// request.
enum : uint16_t {
  kPeerMessagePriority = 65531,
  kUserDictionaryPriority = 65534,
};

// Returns a heap state with its own copy of the value, or null with nothing left allocated. calloc
// zeroes every field that is not set below.
SigCompState* new_state(const uint8_t* value, uint16_t length, uint16_t priority) {
  auto* state = static_cast<SigCompState*>(calloc(1, sizeof(SigCompState)));
  if (state == nullptr) return nullptr;
  // malloc(0) may return null, which would look like running out of memory, so an empty value
  // still gets one byte.
  state->state_value = static_cast<uint8_t*>(malloc(length ? length : 1));
  if (state->state_value == nullptr) {
    free(state);
    return nullptr;
  }
  if (length != 0) memcpy(state->state_value, value, length);
  state->state_length = length;
  state->minimum_access_length = SIGCOMP_MIN_PARTIAL_ID;
  state->retention_priority = priority;
  return state;
}

// The copy is made before the old buffer is freed, so a failed allocation leaves target and its
// length as they were.
bool replace_bytes(uint8_t** target, uint8_t* targetLength, const uint8_t* bytes, uint8_t length) {
  auto* copy = static_cast<uint8_t*>(malloc(length ? length : 1));
  if (copy == nullptr) return false;
  if (length != 0) memcpy(copy, bytes, length);
  free(*target);
  *target = copy;
  *targetLength = length;
  return true;
}

// Dictionary mode: the identifier of a state the message created, from the request's own
// parameters and the value in UDVM memory.
bool created_state_id(const SigCompMessage* message, const SigCompState* request,
                      uint8_t id[SIGCOMP_STATE_ID_LENGTH]) {
  // The state value may wrap around in UDVM memory, so it is first gathered into one contiguous
  // buffer for hashing. The hash runs only if that read succeeded.
  auto* value = static_cast<uint8_t*>(malloc(request->state_length ? request->state_length : 1));
  if (value == nullptr) return false;
  const bool ok = sigcomp_read_cyclic(message->udvm_memory, message->udvm_memory_size,
                                      request->state_address, request->state_length, value) &&
                  Sigcomp_State_Id(request->state_length, request->state_address,
                                   request->state_instruction, request->minimum_access_length,
                                   value, id) == SIGCOMP_OK;
  free(value);
  return ok;
}

// One creation request; false only when memory runs out.
bool apply_create(SigCompMessage* message, SigCompCompartment* receive, SigCompCompartment* send,
                  SigCompState* head) {
  SIGCOMP_TRACE("Handling state creation request\n");
  const bool dictionaryMode = sigcomp_config.mode == SIGCOMP_MODE_DICTIONARY;
  SigCompState request = {};
  // The front request is copied before the next call, which receives the whole message and may
  // change its list. The identifier is later computed from this copy. With an empty list it stays
  // all zero.
  if (message->create_requests != nullptr) request = *message->create_requests;
  uint32_t existed = 0;
  if (Sigcomp_Create_State_Request(message, receive, head, &existed) != SIGCOMP_OK) {
    SIGCOMP_TRACE("State creation failure\n");
    // A refused creation is not fatal: it only marks feedback as pending, and true lets the
    // remaining requests run.
    send->feedback_pending = 1;
    return true;
  }
  if (dictionaryMode) {
    uint8_t id[SIGCOMP_STATE_ID_LENGTH];
    const uint8_t accessLength = static_cast<uint8_t>(request.minimum_access_length);
    if (!created_state_id(message, &request, id) ||
        !replace_bytes(&send->returned_id, &send->returned_id_length, id, accessLength)) {
      return false;
    }
    // An entry is one length byte plus the identifier prefix. With an access length of 6, the
    // first entry moves feedback_length from 2 to 9. An entry that does not fit is left out, while
    // returned_id still holds the new identifier.
    if (send->feedback_length + 1u + accessLength <= SIGCOMP_RETURNED_PARAMETERS_SIZE) {
      send->feedback[send->feedback_length++] = accessLength;
      memcpy(send->feedback + send->feedback_length, id, accessLength);
      send->feedback_length = static_cast<uint16_t>(send->feedback_length + accessLength);
    }
  }
  Sigcomp_Evict_States(receive);
  return true;
}

void apply_free(SigCompMessage* message, SigCompCompartment* receive, SigCompCompartment* send,
                const SigCompFreeRequest& request) {
  // The sum is taken in 32 bits so it cannot wrap: start 65530 with length 20 gives 65550, not 14.
  // An identifier ending exactly at the memory size is accepted.
  const uint32_t end = static_cast<uint32_t>(request.partial_identifier_start) +
                       request.partial_identifier_length;
  if (end > message->udvm_memory_size) {
    send->feedback_pending = 1;
    return;
  }
  Sigcomp_Release_By_Id(receive, message->udvm_memory + request.partial_identifier_start,
                        request.partial_identifier_length);
}

// The peer saved the text of the message it just sent: keep it as a dictionary for it.
bool save_peer_message(SigCompMessage* message, SigCompCompartment* send, SigCompState* head) {
  // Room is made before saving, so the check must come ahead of Sigcomp_Save_State.
  if (Sigcomp_Count_Kind(send, SIGCOMP_KIND_PEER_MESSAGE, 0) >= 2) {
    Sigcomp_Drop_Kind(send, SIGCOMP_KIND_PEER_MESSAGE);
  }
  // The text is copied because plain stays with the caller, while the saved state must outlive
  // this message.
  SigCompState* text = new_state(message->plain, message->plain_length, kPeerMessagePriority);
  if (text == nullptr) return false;
  Sigcomp_Save_State(send, text, head, SIGCOMP_KIND_PEER_MESSAGE);
  Sigcomp_Evict_States(send);
  return true;
}

// Walks the peer's returned parameters at P: version at P + 1, then {length, identifier}
// entries from P + 2. False only when memory runs out.
bool apply_returned_parameters(SigCompMessage* message, SigCompCompartment* send,
                               SigCompState* head, const uint8_t* textId) {
  SIGCOMP_TRACE("Handling ret param location\n");
  const uint8_t* memory = message->udvm_memory;
  const uint32_t size = message->udvm_memory_size;
  const uint32_t location = message->returned_parameters_location;
  // Both header bytes must lie inside UDVM memory, otherwise neither is used.
  if (location + 1 < size) {
    // The peer's decompression memory bounds every message sent to it from now on.
    const uint32_t peerMemory = Sigcomp_Peer_Memory_From_Parameters(memory[location]);
    // A result of zero leaves the size learned from an earlier message in place.
    if (peerMemory != 0) send->peer_decompression_memory_size = peerMemory;
    send->peer_version = memory[location + 1];
  }
  // The text is kept once per message: a repeated entry would copy and hash it again for
  // every 7 bytes of UDVM memory, work that no cycle paid for.
  bool textSaved = false;
  uint32_t at = location + 2;
  while (at < size) {
    const uint8_t length = memory[at];
    // There is no entry count, so the first length out of range, such as a zero byte, ends the
    // list. The upper limit also bounds the comparison with textId below.
    if (length < SIGCOMP_MIN_PARTIAL_ID || length > SIGCOMP_MAX_PARTIAL_ID) break;
    // An entry at 100 with length 6 fills bytes 100 to 106, so size must be at least 107.
    if (at + 1 + length > size) break;
    const uint8_t* id = memory + at + 1;
    // Only the first length bytes are compared, since the peer may send a shortened identifier.
    // The save comes first, so the new state is already in send when the same identifier is
    // acknowledged.
    if (!textSaved && memcmp(id, textId, length) == 0) {
      if (!save_peer_message(message, send, head)) return false;
      textSaved = true;
    }
    SIGCOMP_TRACE("Acking of state items\n");
    Sigcomp_Acknowledge_State(send, id, length);
    at += 1 + length;
  }
  return true;
}

// Dynamic states: our first message becomes one of the peer-message dictionaries.
void keep_first_message(SigCompCompartment* receive, SigCompCompartment* send,
                        SigCompState* head) {
  // The receive side collects up to two such states. Once two are there, save_first_message is
  // cleared, either right after the save or on a later call.
  if (Sigcomp_Count_Kind(receive, SIGCOMP_KIND_PEER_MESSAGE, 1) < 2) {
    SigCompState* copy = nullptr;
    Sigcomp_Copy_First_Message(send, &copy);
    if (copy != nullptr) {
      copy->retention_priority = kPeerMessagePriority;
      Sigcomp_Save_State(receive, copy, head, SIGCOMP_KIND_PEER_MESSAGE);
      Sigcomp_Evict_States(receive);
      if (Sigcomp_Count_Kind(receive, SIGCOMP_KIND_PEER_MESSAGE, 1) >= 2) {
        send->save_first_message = 0;
      }
    }
  } else {
    send->save_first_message = 0;
  }
  // This must follow the copy above, which is taken from the first message held in send.
  Sigcomp_Drop_Kind(send, SIGCOMP_KIND_FIRST_MESSAGE);
}

// Steps run in a fixed order: reset the outgoing feedback, take over what the message carries,
// apply requests, then read the returned parameters. A false return does not undo the steps
// already done.
bool update(SigCompMessage* message, SigCompCompartment* receive, SigCompCompartment* send,
            SigCompState* head) {
  const bool standard = sigcomp_config.mode == SIGCOMP_MODE_STANDARD;
  auto* parameters = static_cast<uint8_t*>(calloc(SIGCOMP_RETURNED_PARAMETERS_SIZE, 1));
  if (parameters == nullptr) return false;
  parameters[0] = 0x5B;  // cycles_per_bit 32, decompression and state memory 8192
  parameters[1] = 0x01;  // SigComp version 1
  free(send->feedback);
  send->feedback = parameters;
  // Two header bytes are in place, and apply_create appends its entries after them.
  send->feedback_length = 2;

  uint8_t textId[SIGCOMP_STATE_ID_LENGTH];
  // The hash is computed for every message, even one without returned parameters, so its failure
  // fails the whole update.
  if (Sigcomp_Text_State_Id(message->plain, message->plain_length, textId) != SIGCOMP_OK) {
    return false;
  }
  // The old returned_id is dropped before the requests run, because apply_create may store a new
  // one that has to survive.
  if (message->peer_used_partial_id) {
    free(send->returned_id);
    send->returned_id = nullptr;
    send->returned_id_length = 0;
    message->peer_used_partial_id = 0;
  }
  if (message->feedback_present && (message->returned_feedback[0] & 0x80) == 0) {
    SIGCOMP_TRACE("Ret fbitem handling\n");
  }
  if (!standard) {
    if (message->returned_id_length != 0) {
      SIGCOMP_TRACE("Handling partial id\n");
      if (!replace_bytes(&send->peer_partial_id, &send->peer_partial_id_length,
                         message->returned_id, message->returned_id_length)) {
        return false;
      }
      free(message->returned_id);
      // Clearing the pointer keeps sigcomp_release_message from meeting the freed buffer again.
      message->returned_id = nullptr;
      message->returned_id_length = 0;
    }
    if (message->user_dictionary != nullptr) {
      auto* dictionary = static_cast<SigCompState*>(calloc(1, sizeof(SigCompState)));
      if (dictionary == nullptr) return false;
      // The dictionary buffer is moved, not copied. The message gives up its pointer so the later
      // release cannot free memory the state now owns. If the calloc fails, the buffer still
      // belongs to the message.
      dictionary->state_value = message->user_dictionary;
      dictionary->state_length = message->user_dictionary_length;
      dictionary->minimum_access_length = SIGCOMP_MIN_PARTIAL_ID;
      dictionary->retention_priority = kUserDictionaryPriority;
      message->user_dictionary = nullptr;
      message->user_dictionary_length = 0;
      Sigcomp_Save_State(receive, dictionary, head, SIGCOMP_KIND_USER_DICTIONARY);
    }
  }
  // Cleared before the loop, so afterwards the flag reflects only failures among this message's
  // requests.
  send->feedback_pending = 0;

  // request_kinds keeps the order in which creations and frees were mixed, while frees sit in
  // their own array. For create, free, create, free, the last one uses free_requests[1]. Order
  // matters, as a free may name a state created just before it.
  uint32_t freesSeen = 0;
  for (uint32_t i = 0; i < message->request_count && i < SIGCOMP_MAX_REQUESTS; ++i) {
    if (message->request_kinds[i] == SIGCOMP_REQUEST_CREATE) {
      if (!apply_create(message, receive, send, head)) return false;
    } else if (freesSeen < message->free_count && freesSeen < SIGCOMP_MAX_FREE_REQUESTS) {
      apply_free(message, receive, send, message->free_requests[freesSeen++]);
    }
  }
  // The buffer is kept whatever the creations did: its entries describe exactly them.

  if (message->requested_feedback_location != 0) {
    SIGCOMP_TRACE("Handling reqfb item\n");
    Sigcomp_Requested_Feedback(message, receive, send);
  } else {
    send->feedback_pending = 0;
  }
  if (message->returned_parameters_location != 0 &&
      !apply_returned_parameters(message, send, head, textId)) {
    return false;
  }
  if (standard && sigcomp_config.dynamic_states == 1) keep_first_message(receive, send, head);
  // The counter goes from 127 back to 1, skipping 0.
  if (standard && send->message_counter == 127) send->message_counter = 1;
  SIGCOMP_TRACE("State management over\n");
  return true;
}

}  // namespace

uint32_t Sigcomp_Update_State(SigCompMessage* message, SigCompCompartment* receive,
                              SigCompCompartment* send, SigCompState* head) {
  SIGCOMP_TRACE("State updation SigComp\n");
  if (message == nullptr) return SIGCOMP_FAILURE;
  // The null checks come first, so update can use both compartments and UDVM memory without
  // testing them again.
  const bool ok = receive != nullptr && send != nullptr && message->udvm_memory != nullptr &&
                  update(message, receive, send, head);
  // The record's buffers (UDVM memory, unapplied requests, header copies) end here on every
  // path; the caller frees only plain.
  sigcomp_release_message(message);
  if (!ok) return SIGCOMP_FAILURE;
  SIGCOMP_TRACE("State updation SigComp Over\n");
  return SIGCOMP_OK;
}

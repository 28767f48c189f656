// Operations on the states of a compartment: making a compartment, saving and creating
// states, eviction, kinds, copies, acknowledgement and requested feedback.
#include <stdlib.h>
#include <string.h>

#include "sigcomp_internal.h"

namespace {

// Largest state cost a compartment admits beside the static dictionary.
bool fits_state_memory(uint32_t stateLength) {
  return static_cast<int64_t>(stateLength) + SIGCOMP_STATE_OVERHEAD <=
         static_cast<int64_t>(sigcomp_config.state_memory_size) - SIGCOMP_DICTIONARY_COST;
}

SigCompState* find_in_list(SigCompState* head, const uint8_t* id) {
  for (SigCompState* state = head; state != nullptr; state = state->next) {
    if (memcmp(state->state_id, id, SIGCOMP_STATE_ID_LENGTH) == 0) return state;
  }
  return nullptr;
}

void append_to_list(SigCompState* head, SigCompState* state) {
  SigCompState* last = head;
  while (last->next != nullptr) last = last->next;
  last->next = state;
  state->prev = last;
  state->next = nullptr;
  state->reference_count = 0;
}

// Finds the compartment's reference to a state with the identifier; `previous` gets the
// reference before it.
SigCompStateRef* find_reference(SigCompCompartment* compartment, const uint8_t* id,
                                SigCompStateRef** previous) {
  SigCompStateRef* before = nullptr;
  for (SigCompStateRef* ref = compartment->states; ref != nullptr; before = ref, ref = ref->next) {
    if (memcmp(ref->state_id, id, SIGCOMP_STATE_ID_LENGTH) == 0) {
      *previous = before;
      return ref;
    }
  }
  return nullptr;
}

void append_reference(SigCompCompartment* compartment, SigCompStateRef* reference) {
  reference->next = nullptr;
  if (compartment->states == nullptr) {
    compartment->states = reference;
    return;
  }
  SigCompStateRef* last = compartment->states;
  while (last->next != nullptr) last = last->next;
  last->next = reference;
}

// A re-made state's reference moves to the end; the first reference never moves.
void move_to_end(SigCompCompartment* compartment, SigCompStateRef* previous,
                 SigCompStateRef* reference) {
  if (previous == nullptr || reference->next == nullptr) return;
  previous->next = reference->next;
  append_reference(compartment, reference);
}

// Joins a state (already in the state list) to the compartment through a new reference.
bool add_reference(SigCompCompartment* compartment, SigCompState* state, uint16_t priority,
                   uint8_t counter, SigCompStateKind kind) {
  // memory_used is 16 bits: a state that would wrap it would hide the compartment's real
  // size from eviction (saves without eviction in between can reach that far).
  const uint32_t cost = state->state_length + SIGCOMP_STATE_OVERHEAD;
  if (compartment->memory_used + cost > 0xFFFF) return false;
  auto* ref = static_cast<SigCompStateRef*>(calloc(1, sizeof(SigCompStateRef)));
  if (ref == nullptr) return false;
  memcpy(ref->state_id, state->state_id, SIGCOMP_STATE_ID_LENGTH);
  ref->retention_priority = priority;
  ref->message_counter = counter;
  ref->kind = static_cast<uint8_t>(kind);
  ref->state = state;
  append_reference(compartment, ref);
  ++state->reference_count;
  ++compartment->state_count;
  compartment->memory_used = static_cast<uint16_t>(compartment->memory_used + cost);
  return true;
}

// Puts a new state into the list, or reuses an equal one (then `state` is freed).
// Returns the listed state.
SigCompState* list_state(SigCompState* head, SigCompState* state, bool* existed) {
  SigCompState* equal = find_in_list(head, state->state_id);
  *existed = equal != nullptr && equal != state;
  if (equal == state) return state;
  if (equal != nullptr) {
    Sigcomp_Delete_State(state);
    return equal;
  }
  append_to_list(head, state);
  return state;
}

// Undoes list_state for a state that no reference took.
void unlist_if_unused(SigCompState* state) {
  if (state->reference_count != 0) return;
  if (state->prev != nullptr) state->prev->next = state->next;
  if (state->next != nullptr) state->next->prev = state->prev;
  Sigcomp_Delete_State(state);
}

// Joins a state with a computed identifier to the compartment: a state it already references
// only takes the new priority (the record is freed and the reference moves to the end);
// otherwise the state list's equal state or the record itself gets a new reference.
// *existed tells whether the state list held the state already.
bool join_compartment(SigCompCompartment* compartment, SigCompState* state, SigCompState* head,
                      uint8_t counter, SigCompStateKind kind, bool* existed) {
  SigCompStateRef* previous = nullptr;
  SigCompStateRef* existing = find_reference(compartment, state->state_id, &previous);
  if (existing != nullptr) {
    existing->retention_priority = state->retention_priority;
    Sigcomp_Delete_State(state);
    move_to_end(compartment, previous, existing);
    *existed = true;
    return true;
  }
  const uint16_t priority = state->retention_priority;
  SigCompState* listed = list_state(head, state, existed);
  if (!add_reference(compartment, listed, priority, counter, kind)) {
    unlist_if_unused(listed);
    return false;
  }
  return true;
}

}  // namespace

SigCompStateRef* sigcomp_find_prefix(SigCompCompartment* compartment, const uint8_t* id,
                                     uint32_t length, SigCompStateRef** previous) {
  SigCompStateRef* before = nullptr;
  for (SigCompStateRef* ref = compartment->states; ref != nullptr; before = ref, ref = ref->next) {
    if (ref->state != nullptr && sigcomp_id_starts_with(ref->state->state_id, id, length)) {
      if (previous != nullptr) *previous = before;
      return ref;
    }
  }
  return nullptr;
}

uint32_t Sigcomp_Init_Compartment(SigCompCompartment** out, SigCompState* head) {
  SIGCOMP_TRACE("Initializing Compartment\n");
  if (out == nullptr) return SIGCOMP_FAILURE;
  auto* compartment = static_cast<SigCompCompartment*>(calloc(1, sizeof(SigCompCompartment)));
  *out = compartment;
  if (compartment == nullptr) return SIGCOMP_FAILURE;
  SigCompState* dictionary = find_in_list(head, SIGCOMP_STATIC_DICTIONARY_ID);
  if (dictionary == nullptr) return SIGCOMP_OK;

  auto* ref = static_cast<SigCompStateRef*>(calloc(1, sizeof(SigCompStateRef)));
  if (ref == nullptr) {
    free(compartment);
    *out = nullptr;
    return SIGCOMP_FAILURE;
  }
  memcpy(ref->state_id, dictionary->state_id, SIGCOMP_STATE_ID_LENGTH);
  ref->kind = SIGCOMP_KIND_STATIC_DICTIONARY;
  ref->acknowledged = 1;
  ref->retention_priority = 65534;
  ref->state = dictionary;
  compartment->states = ref;
  compartment->state_count = 1;
  compartment->memory_used = SIGCOMP_DICTIONARY_COST;
  ++dictionary->reference_count;

  if (sigcomp_config.mode == SIGCOMP_MODE_DICTIONARY) {
    auto* asd = static_cast<SigCompState*>(calloc(1, sizeof(SigCompState)));
    const uint8_t* text = Sigcomp_App_Dictionary();
    if (asd != nullptr && text != nullptr) {
      asd->state_value = static_cast<uint8_t*>(malloc(SIGCOMP_APP_DICTIONARY_LENGTH));
    }
    if (asd == nullptr || asd->state_value == nullptr) {
      Sigcomp_Delete_State(asd);
      Sigcomp_Release_All(compartment);
      free(compartment);
      *out = nullptr;
      return SIGCOMP_FAILURE;
    }
    memcpy(asd->state_value, text, SIGCOMP_APP_DICTIONARY_LENGTH);
    asd->state_length = SIGCOMP_APP_DICTIONARY_LENGTH;
    asd->minimum_access_length = SIGCOMP_MIN_PARTIAL_ID;
    asd->retention_priority = 1;
    if (Sigcomp_Save_State(compartment, asd, head, SIGCOMP_KIND_APP_DICTIONARY) == SIGCOMP_OK) {
      SigCompStateRef* last = compartment->states;
      while (last->next != nullptr) last = last->next;
      if (last->kind == SIGCOMP_KIND_APP_DICTIONARY) last->acknowledged = 1;
    }
  }
  SIGCOMP_TRACE("Initializing Compartment over\n");
  return SIGCOMP_OK;
}

uint32_t Sigcomp_Save_State(SigCompCompartment* compartment, SigCompState* state,
                            SigCompState* head, SigCompStateKind kind) {
  if (state == nullptr) return SIGCOMP_FAILURE;
  if (compartment == nullptr || head == nullptr || !fits_state_memory(state->state_length) ||
      Sigcomp_State_Id(state->state_length, state->state_address, state->state_instruction,
                       SIGCOMP_MIN_PARTIAL_ID, state->state_value,
                       state->state_id) != SIGCOMP_OK) {
    Sigcomp_Delete_State(state);
    return SIGCOMP_FAILURE;
  }
  bool existed = false;
  return join_compartment(compartment, state, head, compartment->message_counter, kind, &existed)
             ? SIGCOMP_OK
             : SIGCOMP_FAILURE;
}

uint32_t Sigcomp_Create_State_Request(SigCompMessage* message, SigCompCompartment* receive,
                                      SigCompState* head, uint32_t* existed) {
  if (existed != nullptr) *existed = 0;
  if (message == nullptr || message->create_requests == nullptr) return SIGCOMP_FAILURE;
  SigCompState* request = message->create_requests;
  message->create_requests = request->next;
  request->next = nullptr;
  request->prev = nullptr;

  if (receive == nullptr || head == nullptr || message->udvm_memory == nullptr ||
      !fits_state_memory(request->state_length)) {
    Sigcomp_Delete_State(request);
    return SIGCOMP_FAILURE;
  }
  free(request->state_value);
  request->state_value = static_cast<uint8_t*>(malloc(request->state_length ? request->state_length : 1));
  if (request->state_value == nullptr ||
      !sigcomp_read_cyclic(message->udvm_memory, message->udvm_memory_size,
                           request->state_address, request->state_length,
                           request->state_value) ||
      Sigcomp_State_Id(request->state_length, request->state_address,
                       request->state_instruction, request->minimum_access_length,
                       request->state_value, request->state_id) != SIGCOMP_OK) {
    Sigcomp_Delete_State(request);
    return SIGCOMP_FAILURE;
  }
  bool wasListed = false;
  if (!join_compartment(receive, request, head, 0, SIGCOMP_KIND_CREATED, &wasListed)) {
    return SIGCOMP_FAILURE;
  }
  if (existed != nullptr) *existed = wasListed ? 1 : 0;
  return SIGCOMP_OK;
}

uint32_t Sigcomp_Evict_States(SigCompCompartment* compartment) {
  if (compartment == nullptr) return SIGCOMP_OK;
  while (compartment->memory_used > sigcomp_config.state_memory_size &&
         compartment->states != nullptr && compartment->states->next != nullptr) {
    SigCompStateRef* victimPrevious = compartment->states;
    SigCompStateRef* victim = compartment->states->next;
    for (SigCompStateRef *before = victim, *ref = victim->next; ref != nullptr;
         before = ref, ref = ref->next) {
      if (ref->retention_priority < victim->retention_priority) {
        victim = ref;
        victimPrevious = before;
      }
    }
    sigcomp_drop_reference(compartment, victimPrevious, victim);
  }
  return SIGCOMP_OK;
}

uint32_t Sigcomp_Drop_Kind(SigCompCompartment* compartment, SigCompStateKind kind) {
  if (compartment == nullptr) return SIGCOMP_FAILURE;
  SigCompStateRef* previous = nullptr;
  for (SigCompStateRef* ref = compartment->states; ref != nullptr; previous = ref, ref = ref->next) {
    if (ref->kind == kind) {
      sigcomp_drop_reference(compartment, previous, ref);
      break;
    }
  }
  return SIGCOMP_OK;
}

uint8_t Sigcomp_Count_Kind(SigCompCompartment* compartment, SigCompStateKind kind,
                           uint32_t count_all) {
  if (compartment == nullptr) return 0;
  uint8_t count = 0;
  for (SigCompStateRef* ref = compartment->states; ref != nullptr; ref = ref->next) {
    // Only peer-message states are counted unacknowledged on request.
    const bool counted = ref->acknowledged || (count_all && kind == SIGCOMP_KIND_PEER_MESSAGE);
    if (ref->kind == kind && counted) ++count;
  }
  return count;
}

uint32_t Sigcomp_Copy_Kind_States(SigCompCompartment* compartment, SigCompStateKind kind,
                                  SigCompStateCopy** list) {
  if (compartment == nullptr || list == nullptr) return SIGCOMP_FAILURE;
  SigCompStateCopy** tail = list;
  while (*tail != nullptr) tail = &(*tail)->next;
  for (SigCompStateRef* ref = compartment->states; ref != nullptr; ref = ref->next) {
    if (ref->kind != kind || !ref->acknowledged || ref->state == nullptr) continue;
    auto* node = static_cast<SigCompStateCopy*>(calloc(1, sizeof(SigCompStateCopy)));
    if (node == nullptr) return SIGCOMP_FAILURE;
    node->state = *ref->state;
    node->state.next = nullptr;
    node->state.prev = nullptr;
    *tail = node;
    tail = &node->next;
  }
  return SIGCOMP_OK;
}

uint32_t Sigcomp_Copy_First_Message(SigCompCompartment* compartment, SigCompState** out) {
  if (out != nullptr) *out = nullptr;
  if (compartment == nullptr || out == nullptr) return SIGCOMP_FAILURE;
  for (SigCompStateRef* ref = compartment->states; ref != nullptr; ref = ref->next) {
    if (ref->kind != SIGCOMP_KIND_FIRST_MESSAGE || ref->state == nullptr) continue;
    auto* copy = static_cast<SigCompState*>(calloc(1, sizeof(SigCompState)));
    if (copy == nullptr) return SIGCOMP_FAILURE;
    *copy = *ref->state;
    copy->next = copy->prev = nullptr;
    copy->reference_count = 0;
    copy->state_value = static_cast<uint8_t*>(malloc(copy->state_length ? copy->state_length : 1));
    if (copy->state_value == nullptr) {
      free(copy);
      return SIGCOMP_FAILURE;
    }
    if (copy->state_length != 0) {
      memcpy(copy->state_value, ref->state->state_value, copy->state_length);
    }
    *out = copy;
    return SIGCOMP_OK;
  }
  return SIGCOMP_OK;
}

uint32_t Sigcomp_Free_State_Copies(SigCompStateCopy* first) {
  while (first != nullptr) {
    SigCompStateCopy* next = first->next;
    free(first);
    first = next;
  }
  return SIGCOMP_OK;
}

uint32_t Sigcomp_Requested_Feedback(SigCompMessage* message, SigCompCompartment* receive,
                                    SigCompCompartment* send) {
  if (message == nullptr || message->udvm_memory == nullptr) return SIGCOMP_FAILURE;
  const uint8_t* memory = message->udvm_memory;
  const uint32_t size = message->udvm_memory_size;
  const uint32_t location = message->requested_feedback_location;
  if (location >= size) return SIGCOMP_FAILURE;
  const uint8_t requested = memory[location];
  if (requested & 0x02) {  // S: the peer lost its states; keep only the static dictionary
    while (receive != nullptr && receive->states != nullptr && receive->states->next != nullptr) {
      sigcomp_drop_reference(receive, receive->states, receive->states->next);
    }
    return SIGCOMP_OK;
  }
  if (send == nullptr) return SIGCOMP_OK;
  if (send->feedback_pending || !(requested & 0x04)) {
    send->feedback_pending = 0;
    return SIGCOMP_OK;
  }
  const uint32_t itemStart = location + 1;
  uint32_t itemLength = 1;
  if (itemStart < size && memory[itemStart] >= 0x80) itemLength += memory[itemStart] & 0x7F;
  if (itemStart + itemLength > size) {
    send->feedback_pending = 0;
    return SIGCOMP_FAILURE;
  }
  memcpy(send->returned_feedback_item, memory + itemStart, itemLength);
  send->feedback_pending = 1;
  return SIGCOMP_OK;
}

uint32_t Sigcomp_Acknowledge_State(SigCompCompartment* compartment, const uint8_t* id,
                                   uint8_t length) {
  if (compartment == nullptr || id == nullptr || length < SIGCOMP_MIN_PARTIAL_ID ||
      length > SIGCOMP_MAX_PARTIAL_ID) {
    return SIGCOMP_FAILURE;
  }
  SigCompStateRef* ref = sigcomp_find_prefix(compartment, id, length, nullptr);
  if (ref == nullptr) return SIGCOMP_OK;
  if (length < ref->state->minimum_access_length) return SIGCOMP_FAILURE;
  SIGCOMP_TRACE("state getting acknowledged\n");
  ref->acknowledged = 1;
  return SIGCOMP_OK;
}

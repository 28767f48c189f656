// The state list with the RFC 3485 dictionary state, references, compartment release and
// the byte-buffer growth shared by the UDVM and the compressors.
#include <stdlib.h>
#include <string.h>

#include "sigcomp_internal.h"

// Maintains saved states as records that many compartments can point to, each owning its value
// bytes and a reference count. Sigcomp_Init_State builds the first record from the static
// dictionary; compartments then reach states through their own linked references. Releasing by
// identifier, releasing everything and freeing a compartment all end in sigcomp_drop_reference,
// which adjusts the memory account, unlinks the reference and deletes the state once its count
// reaches zero. The dictionary getters and the buffer growth stand apart from that path.
extern "C" const unsigned char sigcomp_sip_sdp_dictionary[];
extern "C" const unsigned long sigcomp_sip_sdp_dictionary_size;
extern "C" const unsigned char sigcomp_app_dictionary[];
extern "C" const unsigned long sigcomp_app_dictionary_size;

const uint8_t SIGCOMP_STATIC_DICTIONARY_ID[SIGCOMP_STATE_ID_LENGTH] = {
    0xFB, 0xE5, 0x07, 0xDF, 0xE5, 0xE6, 0xAA, 0x5A, 0xF2, 0xAB,
    0xB9, 0x14, 0xCE, 0xAA, 0x05, 0xF9, 0x9C, 0xE6, 0x1B, 0xA5};

uint8_t* sigcomp_user_dictionary = nullptr;
uint16_t sigcomp_user_dictionary_length = 0;

// The array is declared without a length, so its companion size is compared first. On a mismatch
// callers get null, which keeps the fixed-length memcpy in Sigcomp_Init_State from reading past
// the array.
const uint8_t* Sigcomp_Static_Dictionary(void) {
  return sigcomp_sip_sdp_dictionary_size == SIGCOMP_DICTIONARY_LENGTH
             ? sigcomp_sip_sdp_dictionary
             : nullptr;
}

const uint8_t* Sigcomp_App_Dictionary(void) {
  return sigcomp_app_dictionary_size == SIGCOMP_APP_DICTIONARY_LENGTH ? sigcomp_app_dictionary
                                                                      : nullptr;
}

void Sigcomp_Delete_State(SigCompState* state) {
  if (state == nullptr) return;
  free(state->state_value);
  free(state);
}

uint32_t Sigcomp_Init_State(SigCompState** head) {
  SIGCOMP_TRACE("Initializing State\n");
  if (head == nullptr) return SIGCOMP_FAILURE;
  *head = nullptr;
  // *head is already null here, so every failure below leaves the caller with an empty list
  // instead of a stale pointer.
  const uint8_t* dictionary = Sigcomp_Static_Dictionary();
  if (dictionary == nullptr) return SIGCOMP_FAILURE;
  auto* state = static_cast<SigCompState*>(calloc(1, sizeof(SigCompState)));
  if (state == nullptr) return SIGCOMP_FAILURE;
  state->state_value = static_cast<uint8_t*>(malloc(SIGCOMP_DICTIONARY_LENGTH));
  if (state->state_value == nullptr) {
    free(state);
    return SIGCOMP_FAILURE;
  }
  memcpy(state->state_value, dictionary, SIGCOMP_DICTIONARY_LENGTH);
  memcpy(state->state_id, SIGCOMP_STATIC_DICTIONARY_ID, SIGCOMP_STATE_ID_LENGTH);
  state->state_length = SIGCOMP_DICTIONARY_LENGTH;
  state->minimum_access_length = SIGCOMP_MIN_PARTIAL_ID;
  // Starting at 1 means that references added and dropped in pairs do not bring the count to 0, so
  // the dictionary state stays until Sigcomp_Free_State.
  state->reference_count = 1;
  *head = state;
  SIGCOMP_TRACE("Initializing State Over\n");
  return SIGCOMP_OK;
}

uint32_t Sigcomp_Free_State(SigCompState* head) {
  SIGCOMP_TRACE("Freeing State \n");
  if (head != nullptr) {
    // States still referenced by live compartments stay valid; they only lose their head.
    if (head->next != nullptr) head->next->prev = nullptr;
    // The successor's prev was cleared first: sigcomp_drop_reference writes through prev when it
    // unlinks a state, and would otherwise touch the freed head.
    head->next = nullptr;
    Sigcomp_Delete_State(head);
  }
  SIGCOMP_TRACE("Freeing State Over\n");
  return SIGCOMP_OK;
}

void sigcomp_drop_reference(SigCompCompartment* compartment, SigCompStateRef* previous,
                            SigCompStateRef* reference) {
  // `previous` must be the reference directly before this one, or null when this one is first; it
  // decides which link is patched below.
  SigCompState* state = reference->state;
  if (state != nullptr) {
    // A 1000-byte state gives back 1064 bytes. The subtraction stops at 0 because memory_used is
    // unsigned and would wrap.
    const uint32_t cost = state->state_length + SIGCOMP_STATE_OVERHEAD;
    compartment->memory_used =
        static_cast<uint16_t>(compartment->memory_used > cost ? compartment->memory_used - cost : 0);
    if (state->reference_count > 0) --state->reference_count;
    // The last reference is gone, so the neighbours are joined before the record and its value are
    // freed.
    if (state->reference_count == 0) {
      if (state->prev != nullptr) state->prev->next = state->next;
      if (state->next != nullptr) state->next->prev = state->prev;
      Sigcomp_Delete_State(state);
    }
  }
  if (previous != nullptr) {
    previous->next = reference->next;
  } else {
    compartment->states = reference->next;
  }
  free(reference);
  if (compartment->state_count > 0) --compartment->state_count;
}

uint32_t Sigcomp_Release_All(SigCompCompartment* compartment) {
  if (compartment == nullptr) return SIGCOMP_OK;
  // Passing null as previous makes each call move compartment->states to the next reference, so
  // the loop ends with an empty list.
  while (compartment->states != nullptr) {
    sigcomp_drop_reference(compartment, nullptr, compartment->states);
  }
  compartment->state_count = 0;
  return SIGCOMP_OK;
}

uint32_t Sigcomp_Release_By_Id(SigCompCompartment* compartment, const uint8_t* id,
                               uint32_t length) {
  if (compartment == nullptr || id == nullptr || length < SIGCOMP_MIN_PARTIAL_ID ||
      length > SIGCOMP_MAX_PARTIAL_ID) {
    return SIGCOMP_FAILURE;
  }
  SigCompStateRef* previous = nullptr;
  SigCompStateRef* ref = sigcomp_find_prefix(compartment, id, length, &previous);
  if (ref == nullptr) return SIGCOMP_OK;
  // The limit belongs to the state found, so it can be tested only after the lookup: with a
  // minimum of 12, a matching 6-byte prefix is refused.
  if (length < ref->state->minimum_access_length) return SIGCOMP_FAILURE;
  sigcomp_drop_reference(compartment, previous, ref);
  return SIGCOMP_OK;
}

uint32_t Sigcomp_Free_Compartment(SigCompCompartment* compartment) {
  SIGCOMP_TRACE("Freeing Compartment \n");
  if (compartment != nullptr) {
    free(compartment->peer_partial_id);
    free(compartment->returned_id);
    // This must come before freeing the compartment, since it walks the compartment's list and
    // updates its counters.
    Sigcomp_Release_All(compartment);
    free(compartment->feedback);
    free(compartment);
  }
  SIGCOMP_TRACE("Freeing Compartment Over\n");
  return SIGCOMP_OK;
}

// The last growth stops at 65535 bytes so that a buffer can reach the largest u16 size.
uint32_t Sigcomp_Grow_Buffer(uint8_t** buffer, uint16_t* capacity) {
  if (buffer == nullptr || capacity == nullptr) return SIGCOMP_FAILURE;
  const uint32_t current = *capacity;
  // Integer arithmetic: 1000 grows to 1200, but 4 stays 4 and 0 stays 0, which the check below
  // reports as failure, so a caller's growth loop cannot spin forever.
  uint32_t grown = current * 12 / 10;
  if (grown > SIGCOMP_MAX_OUTPUT) grown = SIGCOMP_MAX_OUTPUT;
  if (grown <= current) return SIGCOMP_FAILURE;
  // The old buffer is released only after the copy, so a failed allocation leaves the caller's
  // buffer and capacity as they were. The added bytes are zero.
  auto* larger = static_cast<uint8_t*>(calloc(grown, 1));
  if (larger == nullptr) return SIGCOMP_FAILURE;
  if (*buffer != nullptr && current != 0) memcpy(larger, *buffer, current);
  free(*buffer);
  *buffer = larger;
  *capacity = static_cast<uint16_t>(grown);
  return SIGCOMP_OK;
}

// Compression driver: turns one outgoing SIP text into one SigComp message for a send
// compartment (bytecode state, dynamic states, layout, compressor, peer memory bound,
// stream framing).
#include <stdlib.h>
#include <string.h>

#include "sigcomp_internal.h"
#include "sigcomp_layout.h"

namespace {

// Turns one plain text into one finished message buffer in one of two modes. Standard mode can
// draw extra dictionary bytes from earlier messages; dictionary mode draws them from the
// application dictionary, sometimes followed by the user dictionary. The main function collects
// its choices in a layout plan, has the layout written, lets the chosen compressor append the
// coded text, then checks the peer's memory and frames the result if configured. The send
// compartment carries states, pending feedback, counter and first-message flags from call to call,
// so calls on one compartment must not overlap. Dictionary states are gathered before the current
// text is saved, so no message is coded against itself.
constexpr uint16_t kImageAddress = 128;
constexpr uint16_t kAccess = 6;
constexpr uint16_t kPriorityBytecode = 65533;
constexpr uint16_t kPriorityUserDictionary = 65534;
constexpr uint16_t kPriorityFirstMessage = 65532;
constexpr uint16_t kPrioritySentMessage = 65530;
constexpr uint32_t kBufferSlack = 800;
constexpr uint32_t kMaxSentStates = 2;
// Exclusive limit: algorithm 0 keeps a sent text as a state up to 512 bytes, while the other
// algorithms ignore this bound.
constexpr uint32_t kAlg0TextStateLimit = 513;
constexpr uint8_t kFeedbackCapacity = 15;
// Bound of a message that names its bytecode instead of carrying it: room kept for the
// image the peer loads from its state, per algorithm.
constexpr uint32_t kNamedImageAllowance[SIGCOMP_ALGORITHM_COUNT] = {62, 167, 344, 0};
typedef uint32_t (*Compressor)(SigCompMessage*, const uint8_t*);
// Indexed by the configured algorithm, so the order must stay 0 to 3. An index out of range never
// gets here, because Sigcomp_Bytecode_Image returns null for it and the main function gives up
// first.
constexpr Compressor kCompressors[SIGCOMP_ALGORITHM_COUNT] = {
    Sigcomp_Compress_Alg0, Sigcomp_Compress_Alg1, Sigcomp_Compress_Alg2, Sigcomp_Compress_Alg3};

// A new state record holding a copy of `bytes`; null when memory runs out.
SigCompState* new_state(const uint8_t* bytes, uint16_t length, uint16_t address,
                        uint16_t instruction, uint16_t priority) {
  // Zeroed allocation, so fields not set below start as 0 or null. The record owns its own copy of
  // the bytes, and the caller's buffer may change or go away afterwards.
  auto* state = static_cast<SigCompState*>(calloc(1, sizeof(SigCompState)));
  if (state == nullptr) return nullptr;
  state->state_value = static_cast<uint8_t*>(malloc(length));
  if (state->state_value == nullptr) {
    free(state);
    return nullptr;
  }
  memcpy(state->state_value, bytes, length);
  state->state_length = length;
  state->state_address = address;
  state->state_instruction = instruction;
  state->minimum_access_length = kAccess;
  state->retention_priority = priority;
  return state;
}

// Finds the tail by walking the list; null for an empty one. save relies on new references being
// appended there.
SigCompStateRef* last_reference(SigCompCompartment* compartment) {
  SigCompStateRef* ref = compartment->states;
  while (ref != nullptr && ref->next != nullptr) ref = ref->next;
  return ref;
}

// Saves a state this side made (taken over on every path), evicts, and stamps its
// reference with the message counter. False only when the record could not be made.
bool save(SigCompCompartment* send, SigCompState* head, SigCompState* state,
          SigCompStateKind kind) {
  // Accepting null lets callers pass the result of new_state straight in and test for exhausted
  // memory in one place.
  if (state == nullptr) return false;
  // A false result here is not an error for the caller: the state is already taken over, there is
  // just no new reference to stamp. True from this function therefore does not prove that the
  // state was stored.
  if (Sigcomp_Save_State(send, state, head, kind)) {
    SigCompStateRef* newest = last_reference(send);
    if (newest != nullptr) newest->message_counter = send->message_counter;
  }
  // Eviction may remove references, so a state pointer looked up before a save must not be used
  // after it.
  Sigcomp_Evict_States(send);
  return true;
}

// Returns the first match in list order, borrowed from the compartment. With acknowledged false, a
// reference matches whether or not the peer has confirmed it.
const SigCompStateRef* find_reference(const SigCompCompartment* compartment,
                                      SigCompStateKind kind, bool acknowledged) {
  for (const SigCompStateRef* ref = compartment->states; ref != nullptr; ref = ref->next) {
    if (ref->kind == kind && ref->state != nullptr && (!acknowledged || ref->acknowledged))
      return ref;
  }
  return nullptr;
}

// The acknowledged bytecode state that holds exactly this image.
const SigCompState* acked_image(const SigCompCompartment* compartment, const uint8_t* image,
                                uint16_t length) {
  for (const SigCompStateRef* ref = compartment->states; ref != nullptr; ref = ref->next) {
    const SigCompState* state = ref->state;
    // Length is compared first so that memcmp stays within both buffers. Comparing the bytes
    // themselves keeps a state made for another algorithm's image from being named in place of the
    // current one.
    if (ref->kind == SIGCOMP_KIND_BYTECODE && ref->acknowledged && state != nullptr &&
        state->state_length == length && memcmp(state->state_value, image, length) == 0)
      return state;
  }
  return nullptr;
}

// Replaces the compartment's returned parameters with `length` bytes: the old ones, then
// `tail`, then zeros.
bool rewrite_feedback(SigCompCompartment* send, const uint8_t* tail, uint32_t tailLength,
                      uint32_t length) {
  // The new block is filled completely before the old one is freed, so a failed allocation leaves
  // the feedback as it was. With a tail, length must be at least the kept bytes plus tailLength,
  // because the copy below does not check it.
  auto* bytes = static_cast<uint8_t*>(calloc(length, 1));
  if (bytes == nullptr) return false;
  const uint32_t kept = send->feedback_length < length ? send->feedback_length : length;
  if (send->feedback != nullptr) memcpy(bytes, send->feedback, kept);
  if (tail != nullptr) memcpy(bytes + kept, tail, tailLength);
  free(send->feedback);
  send->feedback = bytes;
  send->feedback_length = static_cast<uint16_t>(length);
  return true;
}

void drop_feedback(SigCompCompartment* send) {
  free(send->feedback);
  send->feedback = nullptr;
  send->feedback_length = 0;
}

void drop_output(SigCompMessage* message) {
  free(message->compressed);
  message->compressed = nullptr;
  message->compressed_length = 0;
  message->buffer_capacity = 0;
}

// Collects the dictionary states of a message with dynamic states: the acknowledged sent
// and peer messages, their values concatenated into *buffer (owned by the caller).
bool collect_dynamic_states(SigCompCompartment* send, SigcompLayoutPlan& plan,
                            SigCompState* loaded, uint8_t** buffer) {
  SigCompStateCopy* copies = nullptr;
  bool ok = Sigcomp_Copy_Kind_States(send, SIGCOMP_KIND_SENT_MESSAGE, &copies) &&
            Sigcomp_Copy_Kind_States(send, SIGCOMP_KIND_PEER_MESSAGE, &copies);
  uint32_t total = 0;
  for (SigCompStateCopy* copy = copies; ok && copy != nullptr; copy = copy->next) {
    // The loaded array and plan.loaded share this bound. One state too many fails the whole
    // message instead of silently leaving a state out.
    if (plan.loadedCount == SIGCOMP_MAX_LOADED_STATES) {
      ok = false;
      break;
    }
    loaded[plan.loadedCount] = copy->state;
    loaded[plan.loadedCount].state_value = nullptr;  // the record outlives no value
    // The plan points into the caller's array, so that array has to live until the layout has been
    // written.
    plan.loaded[plan.loadedCount] = &loaded[plan.loadedCount];
    ++plan.loadedCount;
    total += copy->state.state_length;
  }
  // With nothing to load, the buffer stays null and the length 0, which the compressors accept as
  // no further dictionary.
  if (ok && total > 0) {
    *buffer = static_cast<uint8_t*>(malloc(total));
    ok = *buffer != nullptr;
    uint32_t at = 0;
    for (SigCompStateCopy* copy = copies; ok && copy != nullptr; copy = copy->next) {
      // Walks the same list in the same order as the loop above, so the bytes lie in the order of
      // plan.loaded. For states of 300 and 200 bytes, the second starts at offset 300 and
      // extraLength becomes 500.
      memcpy(*buffer + at, copy->state.state_value, copy->state.state_length);
      at += copy->state.state_length;
    }
  }
  // Copies share the states' values: they are used up before anything is saved or evicted.
  Sigcomp_Free_State_Copies(copies);
  plan.extraLength = ok ? total : 0;
  // The total is later stored in the 16-bit dictionary_length, hence the limit. A buffer already
  // allocated is still released by the caller's Work object.
  return ok && total <= 0xFFFF;
}

// RFC 3320 stream framing: each 0xFF quotes up to 127 following bytes; 0xFF 0xFF ends.
bool frame_standard(SigCompMessage* message) {
  const uint32_t length = message->compressed_length;
  // At most one count byte is added per 128 input bytes (an 0xFF and the 127 it quotes), plus two
  // for the end mark. Three input bytes give 3 + 1 + 2 = 6.
  const uint32_t worst = length + (length + 127) / 128 + 2;
  if (worst > SIGCOMP_MAX_OUTPUT) return false;
  auto* framed = static_cast<uint8_t*>(malloc(worst));
  if (framed == nullptr) return false;
  uint32_t out = 0;
  for (uint32_t i = 0; i < length;) {
    const uint8_t byte = message->compressed[i++];
    framed[out++] = byte;
    if (byte != 0xFF) continue;
    // Bytes in the quoted run are copied as they are, even further 0xFF bytes. FF 01 02 becomes FF
    // 02 01 02, then FF FF; an 0xFF at the very end gets a count of 0. Since the count never
    // exceeds 127, it cannot be mistaken for the end mark.
    const uint32_t quoted = length - i < 127 ? length - i : 127;
    framed[out++] = static_cast<uint8_t>(quoted);
    memcpy(framed + out, message->compressed + i, quoted);
    out += quoted;
    i += quoted;
  }
  framed[out++] = 0xFF;
  framed[out++] = 0xFF;
  free(message->compressed);
  message->compressed = framed;
  message->compressed_length = static_cast<uint16_t>(out);
  message->buffer_capacity = static_cast<uint16_t>(worst);
  return true;
}

// Dictionary mode: 0xC1 and the message length as 32 bits, most significant byte first.
bool frame_dictionary(SigCompMessage* message) {
  const uint32_t length = message->compressed_length;
  // The five extra bytes are the marker and the length. The length excludes them: 0x0234 coded
  // bytes start with C1 00 00 02 34.
  if (length + 5 > SIGCOMP_MAX_OUTPUT) return false;
  auto* framed = static_cast<uint8_t*>(malloc(length + 5));
  if (framed == nullptr) return false;
  framed[0] = 0xC1;
  framed[1] = static_cast<uint8_t>(length >> 24);
  framed[2] = static_cast<uint8_t>(length >> 16);
  framed[3] = static_cast<uint8_t>(length >> 8);
  framed[4] = static_cast<uint8_t>(length);
  memcpy(framed + 5, message->compressed, length);
  free(message->compressed);
  message->compressed = framed;
  message->compressed_length = static_cast<uint16_t>(length + 5);
  message->buffer_capacity = static_cast<uint16_t>(length + 5);
  return true;
}

}  // namespace

// On failure the message keeps its unframed buffer, because both variants free it only after the
// framed copy is complete.
bool sigcomp_frame_stream(SigCompMessage* message, bool standardMode) {
  return standardMode ? frame_standard(message) : frame_dictionary(message);
}

namespace {

// Everything of one compression that must be released on every path.
struct Work {
  // Stays null when no extra dictionary is used, and freeing null does nothing.
  uint8_t* dictionary = nullptr;
  ~Work() { free(dictionary); }
};

}  // namespace

extern "C" uint32_t Sigcomp_Compress(SigCompMessage* message, SigCompCompartment* send,
                                     SigCompState* head) {
  SIGCOMP_TRACE("Compressing SigComp Message\n");
  if (message == nullptr) return SIGCOMP_FAILURE;
  // The old pointer is overwritten, not freed, so the caller must have released or taken over any
  // earlier output. After success the new buffer is the caller's to free.
  message->compressed = nullptr;
  message->compressed_length = 0;
  message->dictionary_length = 0;
  if (message->plain == nullptr || message->plain_length == 0 || head == nullptr ||
      send == nullptr || send->states == nullptr) {
    return SIGCOMP_FAILURE;
  }
  const uint32_t algorithm = sigcomp_config.algorithm;
  uint16_t imageLength = 0;
  const uint8_t* image = Sigcomp_Bytecode_Image(algorithm, &imageLength);
  if (image == nullptr) return SIGCOMP_FAILURE;
  const bool first = send->bytecode_sent == 0;
  const bool standard = sigcomp_config.mode == SIGCOMP_MODE_STANDARD;
  // Image 3 loads no extra states, so it compresses against the static dictionary only.
  const bool dynamic = standard && sigcomp_config.dynamic_states == 1 && algorithm != 3;
  // Set before any save, since save stamps its references with the counter.
  if (first) {
    send->save_first_message = 1;
    send->message_counter = 1;
  }

  if (first && algorithm != 3 &&
      !save(send, head,
            new_state(image, imageLength, kImageAddress, kImageAddress, kPriorityBytecode),
            SIGCOMP_KIND_BYTECODE)) {
    return SIGCOMP_NO_MEMORY;
  }
  const bool sendUserDictionary = !standard && !send->user_dictionary_known;
  if (first && sendUserDictionary) {
    if (sigcomp_user_dictionary == nullptr || sigcomp_user_dictionary_length == 0)
      return SIGCOMP_NO_MEMORY;
    if (!save(send, head,
              new_state(sigcomp_user_dictionary, sigcomp_user_dictionary_length, 0, 0,
                        kPriorityUserDictionary),
              SIGCOMP_KIND_USER_DICTIONARY)) {
      return SIGCOMP_NO_MEMORY;
    }
  }

  Work work;
  SigcompLayoutPlan plan = {};
  plan.algorithm = algorithm;
  plan.standardMode = standard;
  plan.dynamicStates = dynamic;
  plan.sentBefore = !first;
  // Until the peer announces its memory: the least a SIP peer offers, or in dictionary mode
  // (a private peer set up like this side) this side's own.
  plan.peerMemory = send->peer_decompression_memory_size != 0
                        ? send->peer_decompression_memory_size
                        : standard ? static_cast<uint32_t>(SIGCOMP_SIP_MIN_DECOMPRESSION_MEMORY)
                                   : sigcomp_config.decompression_memory_size;
  // Declared here and not inside the branch that fills it, because the plan still points into it
  // when the layout is written.
  SigCompState loaded[SIGCOMP_MAX_LOADED_STATES];
  // The first message is coded against the application dictionary alone; later ones add the user
  // dictionary for as long as user_dictionary_known is unset.
  const bool loadsUserDictionary = sendUserDictionary && !first;

  if (!standard && algorithm != 3) {
    const uint32_t length = SIGCOMP_APP_DICTIONARY_LENGTH +
                            (loadsUserDictionary ? sigcomp_user_dictionary_length : 0);
    work.dictionary = static_cast<uint8_t*>(malloc(length));
    if (work.dictionary == nullptr) return SIGCOMP_FAILURE;
    memcpy(work.dictionary, Sigcomp_App_Dictionary(), SIGCOMP_APP_DICTIONARY_LENGTH);
    if (loadsUserDictionary && sigcomp_user_dictionary_length > 0)
      memcpy(work.dictionary + SIGCOMP_APP_DICTIONARY_LENGTH, sigcomp_user_dictionary,
             sigcomp_user_dictionary_length);
    plan.extraLength = length;
  } else if (dynamic) {
    // Trims before collecting, so that dropped states cannot end up in this message's dictionary.
    // The loop depends on each drop lowering the count.
    while (Sigcomp_Count_Kind(send, SIGCOMP_KIND_SENT_MESSAGE, 0) > kMaxSentStates)
      Sigcomp_Drop_Kind(send, SIGCOMP_KIND_SENT_MESSAGE);
    if (!collect_dynamic_states(send, plan, loaded, &work.dictionary)) return SIGCOMP_FAILURE;
    uint8_t textId[SIGCOMP_STATE_ID_LENGTH];
    if (!Sigcomp_Text_State_Id(message->plain, message->plain_length, textId))
      return SIGCOMP_FAILURE;
    if (send->feedback == nullptr) {
      const uint8_t own[2] = {Sigcomp_Own_Parameters(), 0x01};
      send->feedback_length = 0;
      if (!rewrite_feedback(send, own, sizeof(own), kFeedbackCapacity)) return SIGCOMP_FAILURE;
      // The block was allocated with 15 bytes, but only two are meaningful. Cutting the length
      // back makes the next entry follow them directly instead of landing after the zeros.
      send->feedback_length = sizeof(own);
    }
    if (send->save_first_message) {
      // Announce that this side keeps the text as a state the peer may use.
      uint8_t entry[1 + kAccess] = {kAccess};
      memcpy(entry + 1, textId, kAccess);
      // One length byte of 6 and six identifier bytes are appended, so feedback of 2 bytes grows
      // to 9.
      if (!rewrite_feedback(send, entry, sizeof(entry), send->feedback_length + sizeof(entry)))
        return SIGCOMP_FAILURE;
      // The result is ignored on purpose of flow: a text that could not be kept does not stop the
      // message from being sent.
      save(send, head,
           new_state(message->plain, message->plain_length, 0, 0, kPriorityFirstMessage),
           SIGCOMP_KIND_FIRST_MESSAGE);
    }
    if (algorithm != 0 || message->plain_length < kAlg0TextStateLimit) {
      // The first address after the static dictionary and the extra states. With 500 bytes of
      // extra states it lies 500 past the end of the static dictionary. Beyond 0xFFFF it would not
      // fit the 16-bit state address, so the text is not saved.
      const uint32_t address =
          sigcomp_dictionary_base(algorithm) + SIGCOMP_DICTIONARY_LENGTH + plan.extraLength;
      if (address <= 0xFFFF)
        save(send, head,
             new_state(message->plain, message->plain_length, static_cast<uint16_t>(address), 0,
                       kPrioritySentMessage),
             SIGCOMP_KIND_SENT_MESSAGE);
    }
  }
  message->dictionary_length = static_cast<uint16_t>(plan.extraLength);

  // The returned parameters travel as 16-bit words ending with a zero length byte.
  if (standard && send->feedback != nullptr &&
      !rewrite_feedback(send, nullptr, 0,
                        send->feedback_length + ((send->feedback_length & 1) ? 1 : 2))) {
    return SIGCOMP_FAILURE;
  }

  // A starting size, not a final one, since the compressors may grow the buffer. In standard mode
  // a text of 1000 bytes with 10 bytes of feedback starts at 1810.
  const uint32_t capacity = message->plain_length + send->feedback_length + kBufferSlack +
                            (standard ? 0 : sigcomp_user_dictionary_length);
  if (capacity > SIGCOMP_MAX_OUTPUT) return SIGCOMP_FAILURE;
  message->compressed = static_cast<uint8_t*>(calloc(capacity, 1));
  if (message->compressed == nullptr) return SIGCOMP_FAILURE;
  message->buffer_capacity = static_cast<uint16_t>(capacity);

  // The static dictionary must be the head of the list; finding it further down does not count.
  if (send->states->kind != SIGCOMP_KIND_STATIC_DICTIONARY) {
    SIGCOMP_TRACE("Static dictionary not found\n");
    drop_output(message);
    return SIGCOMP_FAILURE;
  }
  if (!standard) {
    const SigCompStateRef* app = find_reference(send, SIGCOMP_KIND_APP_DICTIONARY, true);
    if (app == nullptr) {
      SIGCOMP_TRACE("ASD not found\n");
      drop_output(message);
      return SIGCOMP_FAILURE;
    }
    if (!first) {
      for (const SigCompStateRef* ref = send->states; ref != nullptr; ref = ref->next) {
        // Every bytecode reference has to match the identifier the peer returned, and a single
        // mismatch fails the message. Without a returned identifier the check is skipped.
        if (ref->kind == SIGCOMP_KIND_BYTECODE && send->peer_partial_id != nullptr &&
            !sigcomp_id_starts_with(ref->state_id, send->peer_partial_id,
                                    send->peer_partial_id_length)) {
          SIGCOMP_TRACE("Partial id not matching\n");
          drop_output(message);
          return SIGCOMP_FAILURE;
        }
      }
    }
    if (algorithm != 3) {
      // Application dictionary first, then user dictionary: the same order in which their bytes
      // were joined in work.dictionary.
      plan.loaded[plan.loadedCount++] = app->state;
      const SigCompStateRef* user =
          loadsUserDictionary ? find_reference(send, SIGCOMP_KIND_USER_DICTIONARY, false)
                              : nullptr;
      if (loadsUserDictionary && sigcomp_user_dictionary_length > 0) {
        if (user == nullptr) {
          drop_output(message);
          return SIGCOMP_FAILURE;
        }
        plan.loaded[plan.loadedCount++] = user->state;
      }
    }
  } else {
    // Looked up after the last save of this call, so eviction cannot remove the state while the
    // plan points to it. Null means that no acknowledged copy exists.
    plan.ackedBytecode = acked_image(send, image, imageLength);
  }

  // The layout has to come first, because the compressor appends at compressed_length, behind what
  // was written here.
  const bool laidOut = sigcomp_write_layout(message, send, plan) != 0;
  send->bytecode_sent = 1;
  if (!laidOut || !kCompressors[algorithm](message, work.dictionary)) {
    SIGCOMP_TRACE("Compression failure\n");
    drop_output(message);
    drop_feedback(send);
    return SIGCOMP_FAILURE;
  }

  const uint32_t allowance = first ? 0 : kNamedImageAllowance[algorithm];
  // Adds up what must fit in the peer's memory at once. With algorithm 2 on a later message, 600
  // coded, 1500 plain and 500 extra bytes plus the allowance of 344 make 2944, to which the static
  // dictionary and its base are added. Framing comes later, so its bytes are not counted.
  const uint32_t needed = static_cast<uint32_t>(message->compressed_length) +
                          message->plain_length + sigcomp_dictionary_base(1) +
                          SIGCOMP_DICTIONARY_LENGTH + message->dictionary_length + allowance;
  if (needed > plan.peerMemory) {
    SIGCOMP_TRACE("Compression failure due to memory shortage\n");
    drop_output(message);
    drop_feedback(send);
    return SIGCOMP_FAILURE;
  }

  if (sigcomp_config.stream_framing == 1 &&
      !sigcomp_frame_stream(message, standard)) {
    drop_output(message);
    return SIGCOMP_FAILURE;
  }

  // Cleared only on success, so after a failed attempt the next message still announces its text.
  send->save_first_message = 0;
  drop_feedback(send);
  // Marks the text as used up: passing the same message again without setting a new length is
  // refused at the top.
  message->plain_length = 0;
  // The counter travels as a 1-byte feedback item, so it stays within 1..127.
  send->message_counter = send->message_counter >= 127 ? 1 : send->message_counter + 1;
  SIGCOMP_TRACE("Compressing SigComp Message over\n");
  return SIGCOMP_OK;
}

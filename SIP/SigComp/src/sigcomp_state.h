// Saved states, compartments and the operations on a compartment's states (RFC 3320 state
// handling with the RFC 3485 SIP/SDP static dictionary).
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SigCompMessage SigCompMessage;

enum {
  SIGCOMP_STATE_ID_LENGTH = 20,
  SIGCOMP_MIN_PARTIAL_ID = 6,
  SIGCOMP_MAX_PARTIAL_ID = 20,
  SIGCOMP_STATE_OVERHEAD = 64,           // state memory cost beyond the value (RFC 3320)
  SIGCOMP_DICTIONARY_LENGTH = 4836,      // RFC 3485 SIP/SDP static dictionary
  SIGCOMP_DICTIONARY_COST = 4900,        // its cost in every compartment
  SIGCOMP_APP_DICTIONARY_LENGTH = 2619,  // application-specific dictionary (dictionary mode)
  SIGCOMP_FEEDBACK_ITEM_SIZE = 128,
};

// One saved state; member of the process-wide state list (head: the static dictionary).
typedef struct SigCompState {
  uint8_t state_id[SIGCOMP_STATE_ID_LENGTH];
  uint16_t state_length;
  uint16_t state_address;
  uint16_t state_instruction;
  uint16_t minimum_access_length;
  uint8_t* state_value;  // owned, state_length bytes
  uint16_t reference_count;
  uint16_t retention_priority;
  struct SigCompState* next;
  struct SigCompState* prev;
} SigCompState;

typedef enum SigCompStateKind {
  SIGCOMP_KIND_CREATED = 0,
  SIGCOMP_KIND_BYTECODE = 1,
  SIGCOMP_KIND_STATIC_DICTIONARY = 2,
  SIGCOMP_KIND_PEER_MESSAGE = 3,
  SIGCOMP_KIND_SENT_MESSAGE = 4,
  SIGCOMP_KIND_FIRST_MESSAGE = 5,
  SIGCOMP_KIND_APP_DICTIONARY = 6,
  SIGCOMP_KIND_USER_DICTIONARY = 7,
} SigCompStateKind;

// One compartment's reference to a state.
typedef struct SigCompStateRef {
  uint8_t state_id[SIGCOMP_STATE_ID_LENGTH];
  uint16_t retention_priority;
  uint32_t acknowledged;
  uint8_t message_counter;
  uint8_t kind;  // SigCompStateKind
  SigCompState* state;
  struct SigCompStateRef* next;
} SigCompStateRef;

// The states and feedback bookkeeping of one direction of one SIP session.
typedef struct SigCompCompartment {
  uint16_t peer_version;
  uint32_t bytecode_sent;
  uint8_t* returned_id;
  uint8_t returned_id_length;
  uint8_t* peer_partial_id;
  uint8_t peer_partial_id_length;
  uint16_t state_count;
  uint16_t memory_used;
  uint16_t feedback_length;
  uint8_t* feedback;  // returned parameters for the next compressed message
  uint32_t feedback_pending;
  uint32_t save_first_message;
  uint32_t user_dictionary_known;
  uint8_t returned_feedback_item[SIGCOMP_FEEDBACK_ITEM_SIZE];
  uint8_t message_counter;
  SigCompStateRef* states;  // first reference: always the static dictionary
  // Send compartment: the decompression memory the peer announced in its returned
  // parameters; 0 until it announces one.
  uint32_t peer_decompression_memory_size;
} SigCompCompartment;

// A node of a copy list: a record copy that shares the copied state's value.
typedef struct SigCompStateCopy {
  SigCompState state;
  struct SigCompStateCopy* next;
} SigCompStateCopy;

// RFC 3485 dictionary bytes and identifier; the application-specific dictionary.
extern const uint8_t SIGCOMP_STATIC_DICTIONARY_ID[SIGCOMP_STATE_ID_LENGTH];
const uint8_t* Sigcomp_Static_Dictionary(void);  // SIGCOMP_DICTIONARY_LENGTH bytes
const uint8_t* Sigcomp_App_Dictionary(void);     // SIGCOMP_APP_DICTIONARY_LENGTH bytes

// The process-wide user-specific dictionary (dictionary mode); empty in this system.
extern uint8_t* sigcomp_user_dictionary;
extern uint16_t sigcomp_user_dictionary_length;

// --- states and compartments -------------------------------------------------------------

// Makes the RFC 3485 dictionary state as the head of a new state list. 1, 0 out of memory.
uint32_t Sigcomp_Init_State(SigCompState** head);
// Frees the head state and its value. Always 1.
uint32_t Sigcomp_Free_State(SigCompState* head);
// Makes a compartment holding the static dictionary reference (and the application
// dictionary in dictionary mode). 1, 0 out of memory.
uint32_t Sigcomp_Init_Compartment(SigCompCompartment** out, SigCompState* head);
// Releases every reference and frees the compartment (null allowed). Always 1.
uint32_t Sigcomp_Free_Compartment(SigCompCompartment* compartment);
// Drops every reference of the compartment. Always 1.
uint32_t Sigcomp_Release_All(SigCompCompartment* compartment);
// Drops the first reference whose state identifier begins with id[0..length).
// 0 for a length outside 6..20, no compartment, or a length below the state's minimum
// access length; else 1 (also when nothing matches).
uint32_t Sigcomp_Release_By_Id(SigCompCompartment* compartment, const uint8_t* id,
                               uint32_t length);
// Grows a buffer by a fifth (clamped to 65535 bytes). 1; 0 out of memory or no growth.
uint32_t Sigcomp_Grow_Buffer(uint8_t** buffer, uint16_t* capacity);

// --- identifiers --------------------------------------------------------------------------

// RFC 3320 state identifier: SHA-1 over the four u16 parameters (big-endian) and the value.
uint32_t Sigcomp_State_Id(uint16_t length, uint16_t address, uint16_t instruction,
                          uint16_t minimum_access_length, const uint8_t* value,
                          uint8_t id[SIGCOMP_STATE_ID_LENGTH]);
// Identifier of a state holding the text at address 0, instruction 0, access length 6.
uint32_t Sigcomp_Text_State_Id(const uint8_t* text, uint16_t length,
                               uint8_t id[SIGCOMP_STATE_ID_LENGTH]);
// RFC 1662 FCS-16 (reflected 0x8408, initial 0xFFFF, no final complement).
uint16_t Sigcomp_Fcs16(const uint8_t* data, uint32_t length);

// --- compartment state operations ---------------------------------------------------------

// Saves a state this side made (value owned; taken over on every path). 1 saved, 0 refused.
uint32_t Sigcomp_Save_State(SigCompCompartment* compartment, SigCompState* state,
                            SigCompState* head, SigCompStateKind kind);
// Applies the first creation request of the message to the receive compartment; the
// request leaves the list on every path. *existed tells whether the state already existed.
uint32_t Sigcomp_Create_State_Request(SigCompMessage* message, SigCompCompartment* receive,
                                      SigCompState* head, uint32_t* existed);
// Drops the lowest-priority references while the compartment is over its state memory.
uint32_t Sigcomp_Evict_States(SigCompCompartment* compartment);
// Drops the first reference of the kind. 1; 0 without a compartment.
uint32_t Sigcomp_Drop_Kind(SigCompCompartment* compartment, SigCompStateKind kind);
// Counts the acknowledged references of the kind (for peer messages, all of them when
// count_all is set).
uint8_t Sigcomp_Count_Kind(SigCompCompartment* compartment, SigCompStateKind kind,
                           uint32_t count_all);
// Appends to *list a copy of the state of each acknowledged reference of the kind.
// 1; 0 out of memory.
uint32_t Sigcomp_Copy_Kind_States(SigCompCompartment* compartment, SigCompStateKind kind,
                                  SigCompStateCopy** list);
// Hands out a copy (own value) of the first SIGCOMP_KIND_FIRST_MESSAGE state, or nothing.
uint32_t Sigcomp_Copy_First_Message(SigCompCompartment* compartment, SigCompState** out);
// Frees every node of a copy list (never a value). Always 1.
uint32_t Sigcomp_Free_State_Copies(SigCompStateCopy* first);
// Acts on the requested feedback byte of a decompressed message.
uint32_t Sigcomp_Requested_Feedback(SigCompMessage* message, SigCompCompartment* receive,
                                    SigCompCompartment* send);
// Marks acknowledged the first reference whose identifier begins with id[0..length).
uint32_t Sigcomp_Acknowledge_State(SigCompCompartment* compartment, const uint8_t* id,
                                   uint8_t length);

// Frees a state record that is in no list (value included; null allowed).
void Sigcomp_Delete_State(SigCompState* state);

#ifdef __cplusplus
}
#endif

// Signalling compression (RFC 3320) as the SIP core uses it: the configuration, the message
// record that carries one message through compression or decompression, and the operations.
#pragma once
#include <stdint.h>

#include "sigcomp_state.h"

#ifdef __cplusplus
extern "C" {
#endif

// Results of the operations.
enum {
  SIGCOMP_FAILURE = 0,
  SIGCOMP_OK = 1,
  SIGCOMP_NO_MEMORY = 2,    // compression: out of memory or no user-specific dictionary
  SIGCOMP_PARAM_ERROR = 3,  // SigComp_Config: a value out of range
};

enum {
  SIGCOMP_MODE_DICTIONARY = 0,
  SIGCOMP_MODE_STANDARD = 1,
};

enum {
  SIGCOMP_MAX_CREATE_REQUESTS = 4,
  SIGCOMP_MAX_FREE_REQUESTS = 4,
  SIGCOMP_MAX_REQUESTS = 8,
  SIGCOMP_REQUEST_CREATE = 0,
  SIGCOMP_REQUEST_FREE = 1,
  SIGCOMP_PLAIN_INITIAL_SIZE = 2048,
  SIGCOMP_MAX_OUTPUT = 65535,
  // returned parameters buffer: 0x5B 0x01, four {length, identifier} entries, two pad bytes
  SIGCOMP_RETURNED_PARAMETERS_SIZE = 2 + 4 * 21 + 2,
};

// The process-wide configuration, stored by SigComp_Config.
typedef struct SigCompConfig {
  uint32_t mode;            // SIGCOMP_MODE_STANDARD or SIGCOMP_MODE_DICTIONARY
  uint32_t stream_framing;  // 1: messages are framed for a stream transport
  uint32_t dynamic_states;  // 1: sent texts become dictionaries once acknowledged
  uint32_t decompression_memory_size;
  uint32_t state_memory_size;
  uint32_t algorithm;  // compressor and bytecode image, 0..3
} SigCompConfig;

extern SigCompConfig sigcomp_config;

typedef struct SigCompFreeRequest {
  uint16_t partial_identifier_length;
  uint16_t partial_identifier_start;
} SigCompFreeRequest;

// One message through compression or decompression; owned (and cleared) by the caller.
struct SigCompMessage {
  uint16_t plain_length;
  uint16_t compressed_length;
  uint16_t dictionary_length;
  uint8_t* returned_id;  // dictionary mode: identifier the peer handed back
  uint8_t returned_id_length;
  uint16_t user_dictionary_length;
  uint8_t* user_dictionary;  // dictionary mode: user-specific dictionary received
  uint16_t buffer_capacity;
  uint16_t create_count;
  uint16_t free_count;
  uint8_t* plain;
  uint8_t* compressed;
  SigCompFreeRequest free_requests[SIGCOMP_MAX_FREE_REQUESTS];
  uint8_t returned_feedback[SIGCOMP_FEEDBACK_ITEM_SIZE];
  uint8_t request_count;
  uint8_t request_kinds[SIGCOMP_MAX_REQUESTS];  // SIGCOMP_REQUEST_CREATE / _FREE
  uint8_t feedback_present;
  uint8_t peer_used_partial_id;
  uint8_t* udvm_memory;
  uint16_t udvm_memory_size;
  uint16_t start_pc;
  uint16_t input_position;
  uint16_t input_bit_state;
  int32_t cycles_left;
  uint16_t requested_feedback_location;
  uint16_t returned_parameters_location;
  SigCompState* create_requests;  // creation requests (no value), linked by `next`
};

// Stores the six values, then validates them: 1, or 3 for a value out of range.
uint32_t SigComp_Config(uint32_t mode, uint32_t stream_framing, uint32_t dynamic_states,
                        uint32_t decompression_memory_size, uint32_t state_memory_size,
                        uint32_t algorithm);

// Compresses plain/plain_length for the send compartment: 1 compressed (the caller owns
// `compressed`), 0 failure, 2 out of memory or no user-specific dictionary.
uint32_t Sigcomp_Compress(SigCompMessage* message, SigCompCompartment* send,
                          SigCompState* head);

// Decompresses compressed/compressed_length: 1 with plain/plain_length valid; 0 on failure.
uint32_t Sigcomp_Decompress(SigCompMessage* message, SigCompState* head);

// Applies a decompressed message's state requests, feedback and returned parameters once
// the SIP layer accepted it. 1; 0 out of memory.
uint32_t Sigcomp_Update_State(SigCompMessage* message, SigCompCompartment* receive,
                              SigCompCompartment* send, SigCompState* head);

// Frees the buffers the record owns (not plain, not compressed) and clears them. Always 1.
uint32_t Sigcomp_Free_Message(SigCompMessage* message);

// Runs the UDVM on a prepared record: 1 when END-MESSAGE completed, 0 on failure.
uint32_t Sigcomp_Run_Udvm(SigCompMessage* message, SigCompState* head);
// Cycles that the last UDVM run of the calling thread charged (for diagnostics); 0 after a
// decompression that ended before the UDVM ran.
uint32_t Sigcomp_Udvm_Cycles_Used(void);

#ifdef __cplusplus
}
#endif

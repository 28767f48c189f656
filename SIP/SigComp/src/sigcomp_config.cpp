// The process-wide configuration and the release of a message record.
#include <stdlib.h>

#include "sigcomp_internal.h"

SigCompConfig sigcomp_config = {SIGCOMP_MODE_STANDARD, 0, 0, 32768, 32768, 1};

// The values stay stored even when one is refused.
uint32_t SigComp_Config(uint32_t mode, uint32_t stream_framing, uint32_t dynamic_states,
                        uint32_t decompression_memory_size, uint32_t state_memory_size,
                        uint32_t algorithm) {
  sigcomp_config = {mode, stream_framing, dynamic_states, decompression_memory_size,
                    state_memory_size, algorithm};
  const bool standard = mode == SIGCOMP_MODE_STANDARD;
  const bool refused =
      (standard && dynamic_states == 0 && state_memory_size < 8192) ||
      (standard && dynamic_states == 1 && state_memory_size < 16384) ||
      (!standard && state_memory_size < 16384) || state_memory_size >= 32769 ||
      decompression_memory_size >= 65536 || (!standard && algorithm == 0) ||
      (!standard && dynamic_states == 1);
  if (refused) {
    SIGCOMP_TRACE("Init param error\n");
    return SIGCOMP_PARAM_ERROR;
  }
  return SIGCOMP_OK;
}

void sigcomp_release_message(SigCompMessage* message) {
  free(message->udvm_memory);
  message->udvm_memory = nullptr;
  message->udvm_memory_size = 0;
  while (message->create_requests != nullptr) {
    SigCompState* request = message->create_requests;
    message->create_requests = request->next;
    Sigcomp_Delete_State(request);
  }
  free(message->returned_id);
  message->returned_id = nullptr;
  message->returned_id_length = 0;
  free(message->user_dictionary);
  message->user_dictionary = nullptr;
  message->user_dictionary_length = 0;
}

uint32_t Sigcomp_Free_Message(SigCompMessage* message) {
  SIGCOMP_TRACE("Freeing Compartment \n");
  if (message != nullptr) sigcomp_release_message(message);
  SIGCOMP_TRACE("Freeing Compartment Over\n");
  return SIGCOMP_OK;
}

// Two SigComp endpoints for the compression tests: each has its own state list and a
// send/receive compartment pair, as a SIP session of each side would.
#pragma once
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sigcomp_compress.h"

namespace sigcomptest {

struct Compressed {
  uint32_t result = 0;
  std::vector<uint8_t> bytes;
};

struct Decompressed {
  uint32_t result = 0;
  std::string text;
  std::vector<uint8_t> memory;  // the UDVM memory the message ran in
  uint16_t requestedFeedback = 0;
  uint16_t returnedParameters = 0;
};

class Endpoint {
 public:
  Endpoint() {
    Sigcomp_Init_State(&head);
    Sigcomp_Init_Compartment(&send, head);
    Sigcomp_Init_Compartment(&receive, head);
  }
  ~Endpoint() {
    Sigcomp_Free_Compartment(send);
    Sigcomp_Free_Compartment(receive);
    Sigcomp_Free_State(head);
  }
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  Compressed compress(const std::string& text) {
    SigCompMessage message = {};
    message.plain = reinterpret_cast<uint8_t*>(const_cast<char*>(text.data()));
    message.plain_length = static_cast<uint16_t>(text.size());
    Compressed out;
    out.result = Sigcomp_Compress(&message, send, head);
    if (out.result == SIGCOMP_OK) {
      out.bytes.assign(message.compressed, message.compressed + message.compressed_length);
      free(message.compressed);
    }
    return out;
  }

  // Decompresses a received message and, when `accept` is set and it decompressed, applies
  // its state update as the SIP core does once it accepted the text.
  Decompressed receive_message(const std::vector<uint8_t>& bytes, bool accept = true) {
    std::vector<uint8_t> copy = bytes;
    SigCompMessage message = {};
    message.compressed = copy.data();
    message.compressed_length = static_cast<uint16_t>(copy.size());
    Decompressed out;
    out.result = Sigcomp_Decompress(&message, head);
    if (out.result == SIGCOMP_OK) {
      out.text.assign(reinterpret_cast<const char*>(message.plain), message.plain_length);
      out.memory.assign(message.udvm_memory, message.udvm_memory + message.udvm_memory_size);
      out.requestedFeedback = message.requested_feedback_location;
      out.returnedParameters = message.returned_parameters_location;
      if (accept) {
        Sigcomp_Update_State(&message, receive, send, head);
      } else {
        Sigcomp_Free_Message(&message);
      }
    } else {
      Sigcomp_Free_Message(&message);
    }
    free(message.plain);
    return out;
  }

  // The peer confirms holding the bytecode state (as its returned parameters would).
  void acknowledge_bytecode() {
    for (SigCompStateRef* ref = send->states; ref != nullptr; ref = ref->next) {
      if (ref->kind == SIGCOMP_KIND_BYTECODE)
        Sigcomp_Acknowledge_State(send, ref->state_id, SIGCOMP_MIN_PARTIAL_ID);
    }
  }

  int count(SigCompStateKind kind) const {
    int n = 0;
    for (const SigCompStateRef* ref = send->states; ref != nullptr; ref = ref->next)
      n += ref->kind == kind;
    return n;
  }

  SigCompState* head = nullptr;
  SigCompCompartment* send = nullptr;
  SigCompCompartment* receive = nullptr;
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace sigcomptest

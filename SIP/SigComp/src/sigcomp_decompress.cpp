// Reception of one compressed message: framing, header, UDVM memory set-up, UDVM run.
#include <stdlib.h>
#include <string.h>

#include "sigcomp_internal.h"

namespace {

enum : uint32_t {
  kUdvmMinimumSize = 128,  // the registers and the stack area must exist
  kBytecodeUnit = 64,
};

// Dictionary mode: a 0xC1 prefix carries the message length in bytes 3-4.
bool strip_length_prefix(SigCompMessage* message) {
  if (message->compressed[0] != 0xC1) return true;
  if (message->compressed_length < 5) return false;
  const uint32_t length = (message->compressed[3] << 8) | message->compressed[4];
  if (length < 2 || 5 + length > message->compressed_length) return false;
  message->compressed += 5;
  message->compressed_length = static_cast<uint16_t>(length);
  return true;
}

// Standard mode on a stream: undoes the RFC 3320 quoting in place up to 0xFF 0xFF.
bool unquote_stream(SigCompMessage* message) {
  uint8_t* bytes = message->compressed;
  const uint32_t length = message->compressed_length;
  uint32_t read = 0;
  uint32_t written = 0;
  while (read < length) {
    const uint8_t byte = bytes[read++];
    if (byte != 0xFF) {
      bytes[written++] = byte;
      continue;
    }
    if (read >= length) return false;
    const uint8_t count = bytes[read++];
    if (count == 0xFF) {
      message->compressed_length = static_cast<uint16_t>(written);
      return true;
    }
    if (count >= 0x80) return false;
    if (count > length - read) {
      SIGCOMP_TRACE("Not enough data available\n");
      return false;
    }
    bytes[written++] = 0xFF;
    memmove(bytes + written, bytes + read, count);
    written += count;
    read += count;
  }
  return false;
}

uint8_t* copy_bytes(const uint8_t* source, uint32_t length) {
  auto* copy = static_cast<uint8_t*>(malloc(length ? length : 1));
  if (copy != nullptr && length != 0) memcpy(copy, source, length);
  return copy;
}

// Dictionary-mode header after byte 0; returns its length, 0 when refused.
uint32_t read_dictionary_header(SigCompMessage* message) {
  const uint8_t* in = message->compressed;
  const uint32_t length = message->compressed_length;
  if (in[0] & 0x04) {
    if (length < 3) return 0;
    const uint32_t idLength = in[2];
    if (idLength < SIGCOMP_MIN_PARTIAL_ID || idLength > SIGCOMP_MAX_PARTIAL_ID ||
        3 + idLength > length) {
      return 0;
    }
    message->returned_id = copy_bytes(in + 3, idLength);
    if (message->returned_id == nullptr) return 0;
    message->returned_id_length = static_cast<uint8_t>(idLength);
    return 3 + idLength;
  }
  if ((in[1] & 0x70) != 0 || (in[1] & 0x8A) != 0x8A) return 1;
  if (length < 4) return 0;
  const uint32_t dictionaryLength = (in[2] << 8) | in[3];
  if (4 + dictionaryLength > length) return 0;
  if (dictionaryLength != 0) {
    message->user_dictionary = copy_bytes(in + 4, dictionaryLength);
    if (message->user_dictionary == nullptr) return 0;
    message->user_dictionary_length = static_cast<uint16_t>(dictionaryLength);
  }
  return 4 + dictionaryLength;
}

// Standard-mode returned feedback item; returns the header length so far, 0 when refused.
uint32_t read_feedback_header(SigCompMessage* message) {
  const uint8_t* in = message->compressed;
  if ((in[0] & 0x04) == 0) return 1;
  SIGCOMP_TRACE("Decompression start\n");
  message->feedback_present = 1;
  if ((in[1] & 0x80) == 0) {
    message->returned_feedback[0] = in[1];
    return 2;
  }
  const uint32_t itemLength = 1 + (in[1] & 0x7F);
  if (1 + itemLength > message->compressed_length) return 0;
  memcpy(message->returned_feedback, in + 1, itemLength);
  return 1 + itemLength;
}

// Loads the state that a partial identifier names; returns where the input starts, 0 refused.
uint32_t load_named_state(SigCompMessage* message, SigCompState* head, uint32_t header,
                          bool standard) {
  const uint32_t idLength = 3 * (message->compressed[0] & 0x03) + 3;
  if (header + idLength > message->compressed_length) {
    if (standard) SIGCOMP_TRACE("Not enough data available 1\n");
    return 0;
  }
  const uint8_t* id = message->compressed + header;
  uint8_t* memory = message->udvm_memory;
  sigcomp_put_word(memory, 6, static_cast<uint16_t>(idLength));
  const SigCompState* found = nullptr;
  for (const SigCompState* state = head; state != nullptr; state = state->next) {
    if (!sigcomp_id_starts_with(state->state_id, id, idLength)) continue;
    if (found != nullptr) return 0;
    found = state;
  }
  if (found == nullptr) {
    SIGCOMP_TRACE("Bytecode state not found\n");
    return 0;
  }
  if (idLength < found->minimum_access_length) return 0;
  sigcomp_put_word(memory, 8, found->state_length);
  if (static_cast<uint32_t>(found->state_address) + found->state_length > message->udvm_memory_size) {
    if (standard) SIGCOMP_TRACE("Not enough UDVM memory\n");
    return 0;
  }
  if (found->state_length != 0) {
    memcpy(memory + found->state_address, found->state_value, found->state_length);
  }
  message->start_pc = found->state_instruction;
  return header + idLength;
}

// Loads uploaded bytecode; returns where the input starts, 0 when refused.
uint32_t load_bytecode(SigCompMessage* message, uint32_t header) {
  const uint8_t* in = message->compressed;
  if (header + 2 > message->compressed_length) return 0;
  const uint32_t codeLength = (in[header] << 4) | (in[header + 1] >> 4);
  const uint32_t destination = in[header + 1] & 0x0F;
  if (destination == 0) return 0;
  const uint32_t loadAddress = (destination + 1) * kBytecodeUnit;
  if (loadAddress + codeLength > message->udvm_memory_size) return 0;
  if (header + 2 + codeLength > message->compressed_length) {
    SIGCOMP_TRACE("Not enough compressed message\n");
    return 0;
  }
  memcpy(message->udvm_memory + loadAddress, in + header + 2, codeLength);
  message->start_pc = static_cast<uint16_t>(loadAddress);
  return header + 2 + codeLength;
}

// Everything after the plain buffer exists: set up memory, read the header, run.
bool prepare_and_run(SigCompMessage* message, SigCompState* head) {
  const bool standard = sigcomp_config.mode == SIGCOMP_MODE_STANDARD;
  uint32_t header = 1;
  if (standard) {
    header = read_feedback_header(message);
    if (header == 0) return false;
  }
  // A message as long as the decompression memory would leave a wrapped memory size.
  if (message->compressed_length >= sigcomp_config.decompression_memory_size) return false;
  const uint32_t memorySize = sigcomp_config.decompression_memory_size - message->compressed_length;
  if (memorySize < kUdvmMinimumSize || memorySize > 0xFFFF) return false;
  message->udvm_memory = static_cast<uint8_t*>(calloc(memorySize, 1));
  if (message->udvm_memory == nullptr) return false;
  message->udvm_memory_size = static_cast<uint16_t>(memorySize);
  sigcomp_put_word(message->udvm_memory, 0, static_cast<uint16_t>(memorySize));
  sigcomp_put_word(message->udvm_memory, 2, 32);
  sigcomp_put_word(message->udvm_memory, 4, 1);
  if (!standard) {
    header = read_dictionary_header(message);
    if (header == 0) return false;
  }
  uint32_t inputStart;
  if ((message->compressed[0] & 0x03) != 0) {
    if (!standard) message->peer_used_partial_id = 1;
    inputStart = load_named_state(message, head, header, standard);
  } else {
    inputStart = load_bytecode(message, header);
  }
  if (inputStart == 0) return false;
  message->input_position = static_cast<uint16_t>(inputStart);
  message->cycles_left = static_cast<int32_t>((8 * inputStart + 1000) * 32);
  if (Sigcomp_Run_Udvm(message, head) != SIGCOMP_OK) {
    SIGCOMP_TRACE("Decompression failure while running UDVM\n");
    Sigcomp_Free_Message(message);
    return false;
  }
  return true;
}

}  // namespace

uint32_t Sigcomp_Decompress(SigCompMessage* message, SigCompState* head) {
  SIGCOMP_TRACE("De Compressing SigComp Message\n");
  sigcomp_clear_cycles();
  if (message == nullptr) return SIGCOMP_FAILURE;
  message->plain_length = 0;
  message->create_requests = nullptr;
  message->free_count = 0;
  message->create_count = 0;
  message->request_count = 0;
  if (message->compressed == nullptr || message->compressed_length < 2) return SIGCOMP_FAILURE;
  if (sigcomp_config.mode == SIGCOMP_MODE_DICTIONARY) {
    if (!strip_length_prefix(message)) return SIGCOMP_FAILURE;
  } else if (sigcomp_config.stream_framing == 1) {
    if (!unquote_stream(message)) return SIGCOMP_FAILURE;
  }
  if (message->compressed_length < 2 || (message->compressed[0] & 0xF8) != 0xF8) {
    return SIGCOMP_FAILURE;
  }
  message->plain = static_cast<uint8_t*>(calloc(SIGCOMP_PLAIN_INITIAL_SIZE, 1));
  if (message->plain == nullptr) return SIGCOMP_FAILURE;
  message->buffer_capacity = SIGCOMP_PLAIN_INITIAL_SIZE;
  message->input_bit_state = 0;
  message->feedback_present = 0;
  if (!prepare_and_run(message, head)) {
    free(message->plain);
    message->plain = nullptr;
    message->plain_length = 0;
    sigcomp_release_message(message);
    return SIGCOMP_FAILURE;
  }
  SIGCOMP_TRACE("De Compressing SigComp Message Over\n");
  return SIGCOMP_OK;
}

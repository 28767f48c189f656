// Layout of a compressed message: header, the bytecode image or the partial identifier of
// its saved state, and the init and end blocks of UDVM instructions that the image runs
// (registers, extra dictionary states, returned parameters, requested feedback, state
// creation).
#include <string.h>

#include "sigcomp_internal.h"
#include "sigcomp_layout.h"

namespace {

// UDVM opcodes that the blocks use.
enum : uint8_t {
  kOpLoad = 0x0E,
  kOpMultiload = 0x0F,
  kOpCopy = 0x12,
  kOpReturn = 0x19,
  kOpStateAccess = 0x1F,
  kOpStateCreate = 0x20,
  kOpEndMessage = 0x23,
};

// Operands of the image skeleton (algorithms 0 to 2): where the image reads the init block,
// where it reads the end block, and where the init block returns to.
struct ImageAreas {
  uint16_t initBlock;
  uint16_t returnAddress;
};
constexpr ImageAreas kAreas[3] = {{256, 170}, {380, 169}, {550, 169}};
constexpr uint16_t kFeedbackOffset = 347;  // feedback words lie at image length + 347
constexpr uint16_t kImageAddress = 128;
constexpr uint8_t kMinimumAccess = 6;
constexpr uint16_t kAlg0RingSize = 512;
constexpr uint32_t kAlg0TextStateLimit = 513;
constexpr uint16_t kAlg2RestoreAddress = 509;
constexpr uint16_t kAlg2RestoreWord = 0x3519;

// A bounded byte builder for one block; refuses (and remembers) anything past its size.
class Bytes {
 public:
  Bytes(uint8_t* buffer, uint32_t capacity, uint32_t start = 0)
      : b_(buffer), capacity_(capacity), n_(start) {}
  void put(uint8_t value) {
    if (n_ < capacity_) {
      b_[n_] = value;
    } else {
      overflow_ = true;
    }
    ++n_;
  }
  // 101nnnnn nnnnnnnn (values up to 8191); larger values fall back to the word form.
  void twoByte(uint32_t value) {
    if (value > 0x1FFF) {
      word(value);
      return;
    }
    put(static_cast<uint8_t>(0xA0 | (value >> 8)));
    put(static_cast<uint8_t>(value));
  }
  // Values up to 8191 as two-byte, 61440 and above as 1001nnnn nnnnnnnn, else 0x80 + word.
  void word(uint32_t value) {
    if (value <= 0x1FFF) {
      twoByte(value);
    } else if (value >= 61440) {
      put(static_cast<uint8_t>(0x90 | ((value - 61440) >> 8)));
      put(static_cast<uint8_t>(value - 61440));
    } else {
      put(0x80);
      put(static_cast<uint8_t>(value >> 8));
      put(static_cast<uint8_t>(value));
    }
  }
  void raw(const uint8_t* data, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i) put(data[i]);
  }
  uint32_t length() const { return n_; }
  bool overflow() const { return overflow_; }

 private:
  uint8_t* b_;
  uint32_t capacity_;
  uint32_t n_;
  bool overflow_ = false;
};

// Appends to message->compressed, growing it as needed.
bool append(SigCompMessage* message, const uint8_t* data, uint32_t length) {
  while (static_cast<uint32_t>(message->compressed_length) + length > message->buffer_capacity) {
    const uint16_t old = message->buffer_capacity;
    if (!Sigcomp_Grow_Buffer(&message->compressed, &message->buffer_capacity)) return false;
    memset(message->compressed + old, 0, message->buffer_capacity - old);
  }
  memcpy(message->compressed + message->compressed_length, data, length);
  message->compressed_length = static_cast<uint16_t>(message->compressed_length + length);
  return true;
}

bool start_buffer(SigCompMessage* message) {
  if (message == nullptr || message->compressed == nullptr || message->buffer_capacity == 0)
    return false;
  message->compressed_length = 0;
  return true;
}

// Bytes of a partial identifier that `length` allows: 6, 9 or 12, never more than known.
uint32_t partial_bytes_within(uint32_t length) {
  if (length >= 12) return 12;
  if (length >= 9) return 9;
  return 6;
}

// Header bits 01, 10, 11 for a partial identifier of 6, 9 or 12 bytes.
uint8_t partial_bits(uint32_t bytes) { return static_cast<uint8_t>(bytes / 3 - 1); }

// The returned parameters this message announces: the compartment's padded buffer with
// this side's own parameter byte first, or that byte and version 1 padded to four bytes.
uint32_t returned_parameters(const SigCompCompartment* send, uint8_t* out, uint32_t capacity) {
  uint32_t length = 4;
  if (send->feedback != nullptr && send->feedback_length >= 2) {
    length = send->feedback_length < capacity ? send->feedback_length : capacity & ~1u;
    memcpy(out, send->feedback, length);
  } else {
    out[1] = 1;
    out[2] = 0;
    out[3] = 0;
  }
  out[0] = Sigcomp_Own_Parameters();
  return length;
}

// Where the write pointer of the decoded text starts on the peer.
uint32_t text_start(const SigcompLayoutPlan& plan) {
  return sigcomp_dictionary_base(plan.algorithm) + SIGCOMP_DICTIONARY_LENGTH + plan.extraLength;
}

bool write_code_part(SigCompMessage* message, const SigcompLayoutPlan& plan,
                     const uint8_t* image, uint16_t imageLength) {
  if (plan.standardMode && plan.ackedBytecode != nullptr) {
    SIGCOMP_TRACE("Bytecode has been acked\n");
    const uint32_t access = plan.ackedBytecode->minimum_access_length;
    const uint32_t bytes = access <= 6 ? 6 : access <= 9 ? 9 : 12;
    message->compressed[0] = static_cast<uint8_t>((message->compressed[0] & ~3u) | partial_bits(bytes));
    return append(message, plan.ackedBytecode->state_id, bytes);
  }
  const uint8_t destination = plan.algorithm == 3 ? 4 : 1;
  const uint8_t lengths[2] = {static_cast<uint8_t>(imageLength >> 4),
                              static_cast<uint8_t>(((imageLength & 0x0F) << 4) | destination)};
  return append(message, lengths, 2) && append(message, image, imageLength);
}

// Init block: registers, extra states, returned parameters and requested feedback, then a
// one-entry stack at T so that RETURN continues in the image.
bool build_init_block(const SigCompCompartment* send, const SigcompLayoutPlan& plan,
                      uint16_t imageLength, Bytes& block) {
  const uint32_t base = sigcomp_dictionary_base(plan.algorithm);
  const uint32_t textStart = text_start(plan);
  block.put(kOpMultiload);
  block.put(0x86);  // 64
  block.put(4);
  if (plan.algorithm == 0) {
    block.word(textStart);
    block.word(textStart + kAlg0RingSize);
  } else {
    block.put(0x87);  // 128
    block.word(plan.peerMemory > 0xFFFF ? 0xFFFF : plan.peerMemory);
  }
  block.put(0);
  block.word(textStart);

  uint8_t loader[SIGCOMP_STATE_LOADER_MAX];
  uint32_t address = base + SIGCOMP_DICTIONARY_LENGTH;
  for (uint32_t i = 0; i < plan.loadedCount; ++i) {
    uint16_t position = 0;
    Sigcomp_Write_State_Loader(plan.loaded[i], loader, static_cast<uint16_t>(address), &position);
    block.raw(loader, position);
    address += plan.loaded[i]->state_length;
  }

  if (plan.standardMode) {
    uint8_t parameters[SIGCOMP_FEEDBACK_ITEM_SIZE];
    const uint32_t length = returned_parameters(send, parameters, sizeof(parameters));
    const uint32_t words = length / 2;
    block.put(kOpMultiload);
    block.twoByte(imageLength + kFeedbackOffset);
    block.put(static_cast<uint8_t>(words + 1));
    for (uint32_t i = 0; i < words; ++i)
      block.word(static_cast<uint32_t>(parameters[2 * i] << 8) | parameters[2 * i + 1]);
    block.twoByte(0x0400u + send->message_counter);
    SIGCOMP_TRACE("Sending feedback packet\n");
  }

  const uint8_t tail[] = {kOpCopy, 0x63, 0x04, 0x28,  // COPY [70], 4, 40
                          kOpMultiload, 0x63, 0x02, 0x01, 0xA0,
                          static_cast<uint8_t>(kAreas[plan.algorithm].returnAddress),
                          kOpReturn};
  block.raw(tail, sizeof(tail));
  return !block.overflow();
}

// END-MESSAGE requested feedback, returned parameters, state length/address/instruction,
// minimum access length 6, priority 0.
void end_message(Bytes& block, uint32_t feedback, uint32_t parameters, uint32_t length,
                 uint32_t address, uint32_t instruction) {
  block.put(kOpEndMessage);
  if (feedback == 0) {
    block.put(0);
  } else {
    block.twoByte(feedback);
  }
  if (parameters == 0) {
    block.put(0);
  } else {
    block.twoByte(parameters);
  }
  if (length == 0) {
    block.raw(reinterpret_cast<const uint8_t*>("\0\0\0\0\0"), 5);
    return;
  }
  block.twoByte(length);
  if (address == kImageAddress) {
    block.put(0x87);
  } else {
    block.word(address);
  }
  if (instruction == kImageAddress) {
    block.put(0x87);
  } else {
    block.put(static_cast<uint8_t>(instruction));
  }
  block.put(kMinimumAccess);
  block.put(0);
}

// STATE-CREATE of the decoded text at T (priority 1).
void create_text_state(Bytes& block, uint32_t plainLength, uint32_t textStart) {
  block.put(kOpStateCreate);
  block.twoByte(plainLength);
  block.twoByte(textStart);
  block.put(0);
  block.put(kMinimumAccess);
  block.put(1);
}

// LOAD that puts back the image's last two bytes, which the end block was read over.
void restore_image_tail(Bytes& block, uint32_t algorithm, const uint8_t* image,
                        uint16_t imageLength) {
  const bool alg2 = algorithm == 2;
  const uint32_t address = alg2 ? kAlg2RestoreAddress : imageLength + 126u;
  const uint32_t word = alg2 ? kAlg2RestoreWord
                             : static_cast<uint32_t>(image[imageLength - 2] << 8) |
                                   image[imageLength - 1];
  block.put(kOpLoad);
  block.twoByte(address);
  block.put(0x80);
  block.put(static_cast<uint8_t>(word >> 8));
  block.put(static_cast<uint8_t>(word));
}

bool build_end_block(const SigCompMessage* message, const SigcompLayoutPlan& plan,
                     uint32_t feedbackWords, const uint8_t* image, uint16_t imageLength,
                     Bytes& block) {
  const uint32_t textStart = text_start(plan);
  if (!plan.standardMode) {
    if (plan.sentBefore) {
      end_message(block, 0, 0, 0, 0, 0);
    } else {
      restore_image_tail(block, plan.algorithm, image, imageLength);
      end_message(block, 0, 0, imageLength, kImageAddress, kImageAddress);
    }
    return !block.overflow();
  }
  const uint32_t feedbackAt = imageLength + kFeedbackOffset;
  const uint32_t requestAt = feedbackAt + 2 * feedbackWords;
  if (plan.ackedBytecode != nullptr && plan.sentBefore) {
    if (plan.dynamicStates) {
      end_message(block, requestAt, feedbackAt, message->plain_length, textStart, 0);
    } else {
      end_message(block, 0, feedbackAt, 0, 0, 0);
    }
    return !block.overflow();
  }
  const bool createText = plan.algorithm == 2 ||
                          (plan.dynamicStates && (plan.algorithm == 1 ||
                                                  message->plain_length < kAlg0TextStateLimit));
  if (createText) create_text_state(block, message->plain_length, textStart);
  restore_image_tail(block, plan.algorithm, image, imageLength);
  end_message(block, requestAt, feedbackAt, imageLength, kImageAddress, kImageAddress);
  return !block.overflow();
}

// Appends a block with its length byte.
bool append_block(SigCompMessage* message, const uint8_t* block, uint32_t length) {
  const uint8_t size = static_cast<uint8_t>(length);
  return append(message, &size, 1) && append(message, block, length);
}

uint8_t memory_code(uint32_t bytes) {
  uint8_t code = 0;
  while (code < 7 && (1024u << (code + 1)) <= bytes) ++code;
  return code;
}

}  // namespace

uint32_t sigcomp_dictionary_base(uint32_t algorithm) { return algorithm == 0 ? 512 : 1024; }

extern "C" uint8_t Sigcomp_Own_Parameters(void) {
  // cycles_per_bit 32 (cpb 1); memory sizes rounded down to what the byte can say.
  uint8_t dms = memory_code(sigcomp_config.decompression_memory_size);
  if (dms == 0) dms = 1;  // 2048, the least a SigComp endpoint offers
  const uint8_t sms = memory_code(sigcomp_config.state_memory_size);
  return static_cast<uint8_t>(0x40 | (dms << 3) | sms);
}

extern "C" uint32_t Sigcomp_Peer_Memory_From_Parameters(uint8_t parameters) {
  const uint32_t dms = (parameters >> 3) & 7u;
  return dms == 0 ? 0 : 1024u << dms;
}

extern "C" uint32_t Sigcomp_Write_Header(SigCompMessage* message, SigCompCompartment* send) {
  if (!start_buffer(message) || send == nullptr) return 0;
  uint8_t header[1 + SIGCOMP_FEEDBACK_ITEM_SIZE];
  uint32_t length = 1;
  header[0] = 0xF8;
  if (send->feedback_pending) {
    header[0] |= 0x04;
    const uint8_t first = send->returned_feedback_item[0];
    const uint32_t itemLength = first >= 0x80 ? 1u + (first & 0x7Fu) : 1u;
    memcpy(header + 1, send->returned_feedback_item, itemLength);
    length += itemLength;
  }
  return append(message, header, length) ? 1 : 0;
}

extern "C" uint32_t Sigcomp_Write_Dictionary_Header(SigCompMessage* message,
                                                    SigCompCompartment* send,
                                                    uint32_t algorithm3) {
  if (!start_buffer(message) || send == nullptr) return 0;
  uint8_t byte0 = 0xF8;
  if ((!send->bytecode_sent || send->peer_partial_id == nullptr) &&
      !send->user_dictionary_known) {
    const uint16_t usdLength = sigcomp_user_dictionary_length;
    const uint8_t lead[4] = {byte0, static_cast<uint8_t>(algorithm3 ? 0x8B : 0x8A),
                             static_cast<uint8_t>(usdLength >> 8),
                             static_cast<uint8_t>(usdLength)};
    return append(message, lead, 4) &&
                   (usdLength == 0 || append(message, sigcomp_user_dictionary, usdLength))
               ? 1
               : 0;
  }
  // Image 3 creates no state on the peer, so it is never named by an identifier.
  const bool namesState = send->peer_partial_id != nullptr && !algorithm3;
  const uint32_t partialBytes =
      namesState ? partial_bytes_within(send->peer_partial_id_length) : 0;
  if (namesState && send->peer_partial_id_length < partialBytes) return 0;
  if (namesState) byte0 |= partial_bits(partialBytes);
  const bool handsBack = send->returned_id != nullptr && send->returned_id_length > 0;
  if (handsBack) byte0 |= 0x04;
  if (!append(message, &byte0, 1)) return 0;
  if (handsBack) {
    const uint8_t lead[2] = {static_cast<uint8_t>(algorithm3 ? 0x82 : 0x81),
                             send->returned_id_length};
    if (!append(message, lead, 2) ||
        !append(message, send->returned_id, send->returned_id_length))
      return 0;
  }
  if (namesState && !append(message, send->peer_partial_id, partialBytes)) return 0;
  return 1;
}

extern "C" uint32_t Sigcomp_Write_State_Loader(const SigCompState* state, uint8_t* buffer,
                                               uint16_t address, uint16_t* position) {
  if (state == nullptr || buffer == nullptr || position == nullptr) return 0;
  Bytes out(buffer, *position + SIGCOMP_STATE_LOADER_MAX, *position);
  out.put(kOpMultiload);
  out.put(0x20);  // 32
  out.put(3);
  for (int i = 0; i < 6; i += 2)
    out.word(static_cast<uint32_t>(state->state_id[i] << 8) | state->state_id[i + 1]);
  out.put(kOpStateAccess);
  out.put(0x20);
  out.put(static_cast<uint8_t>(state->minimum_access_length));
  out.put(0);
  out.twoByte(state->state_length);
  out.word(address);
  out.put(0);
  *position = static_cast<uint16_t>(out.length());
  return 1;
}

uint32_t sigcomp_write_layout(SigCompMessage* message, SigCompCompartment* send,
                              const SigcompLayoutPlan& plan) {
  uint16_t imageLength = 0;
  const uint8_t* image = Sigcomp_Bytecode_Image(plan.algorithm, &imageLength);
  if (image == nullptr) return 0;
  const uint32_t algorithm3 = plan.algorithm == 3;
  if (plan.standardMode) {
    if (!Sigcomp_Write_Header(message, send)) return 0;
    if (!write_code_part(message, plan, image, imageLength)) return 0;
  } else {
    if (!Sigcomp_Write_Dictionary_Header(message, send, algorithm3)) return 0;
    const bool namedByPeer = send->peer_partial_id != nullptr && !algorithm3 &&
                             (send->bytecode_sent || send->user_dictionary_known);
    if (!namedByPeer && !write_code_part(message, plan, image, imageLength)) return 0;
  }
  if (algorithm3) return 1;

  uint8_t init[SIGCOMP_BLOCK_MAX];
  Bytes initBlock(init, sizeof(init));
  if (!build_init_block(send, plan, imageLength, initBlock)) return 0;
  // The init block is read into the image's init area and must end before the feedback
  // words that it writes.
  if (plan.standardMode &&
      kAreas[plan.algorithm].initBlock + initBlock.length() >
          static_cast<uint32_t>(imageLength + kFeedbackOffset))
    return 0;

  uint8_t parameters[SIGCOMP_FEEDBACK_ITEM_SIZE];
  const uint32_t feedbackWords = returned_parameters(send, parameters, sizeof(parameters)) / 2;
  uint8_t end[SIGCOMP_BLOCK_MAX];
  Bytes endBlock(end, sizeof(end));
  if (!build_end_block(message, plan, feedbackWords, image, imageLength, endBlock)) return 0;
  return append_block(message, init, initBlock.length()) &&
                 append_block(message, end, endBlock.length())
             ? 1
             : 0;
}

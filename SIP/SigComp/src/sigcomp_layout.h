// Message layout of the compression side, as Sigcomp_Compress hands it over: what the
// header, code part and instruction blocks of one message must say.
#pragma once
#include <stdint.h>

#include "sigcomp_compress.h"

enum {
  SIGCOMP_MAX_LOADED_STATES = 8,  // extra dictionary states one message can load
  SIGCOMP_BLOCK_MAX = 255,        // an instruction block's length travels in one byte
};

struct SigcompLayoutPlan {
  uint32_t algorithm;
  uint32_t standardMode;
  uint32_t dynamicStates;
  uint32_t sentBefore;                  // the compartment's bytecode_sent before this message
  const SigCompState* ackedBytecode;    // standard mode: the acknowledged image state, or null
  const SigCompState* loaded[SIGCOMP_MAX_LOADED_STATES];  // extra states, dictionary order
  uint32_t loadedCount;
  uint32_t extraLength;                 // total length of the loaded states
  uint32_t peerMemory;                  // the peer's decompression memory size
};

// Writes header, code part and both blocks from the start of message->compressed and sets
// compressed_length. 0 when a block would not fit its area on the peer or the buffer
// cannot grow; 1 otherwise.
uint32_t sigcomp_write_layout(SigCompMessage* message, SigCompCompartment* send,
                              const SigcompLayoutPlan& plan);

// Dictionary base on the peer (where the static dictionary is loaded) for an algorithm.
uint32_t sigcomp_dictionary_base(uint32_t algorithm);

// Frames a compressed message for a stream transport (RFC 3320 quoting in standard mode,
// a 0xC1 length prefix in dictionary mode), replacing `compressed`. False when memory runs
// out or the framed message would pass 65535 bytes.
bool sigcomp_frame_stream(SigCompMessage* message, bool standardMode);

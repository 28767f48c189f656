// Compression side of SigComp: the four compressors, the message layout that carries their
// output (header, bytecode or its partial identifier, instruction blocks) and the bytecode
// images that decompress it on the peer. Sigcomp_Compress itself is in sigcomp_api.h.
#pragma once
#include <stdint.h>

#include "sigcomp_api.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  SIGCOMP_ALGORITHM_COUNT = 4,
  SIGCOMP_SIP_MIN_DECOMPRESSION_MEMORY = 8192,  // a SIP peer that announced nothing
};

// Compressors: append the coded text (plain/plain_length) at compressed + compressed_length,
// growing `compressed` as needed. `extra` holds dictionary_length bytes of further
// dictionary (null when dictionary_length is 0). 1 when the whole text is coded; 0 when a
// work buffer cannot be allocated, a limit of the algorithm is exceeded or the output cannot
// grow.
uint32_t Sigcomp_Compress_Alg0(SigCompMessage* message, const uint8_t* extra);
uint32_t Sigcomp_Compress_Alg1(SigCompMessage* message, const uint8_t* extra);
uint32_t Sigcomp_Compress_Alg2(SigCompMessage* message, const uint8_t* extra);
uint32_t Sigcomp_Compress_Alg3(SigCompMessage* message, const uint8_t* extra);

// The bytecode image of an algorithm (0..3) and its length; null for any other value.
const uint8_t* Sigcomp_Bytecode_Image(uint32_t algorithm, uint16_t* length);

// The standard-mode header at the start of `compressed` (byte 0 and the returned feedback
// item); sets compressed_length to its length. 1; 0 when the buffer cannot hold it.
uint32_t Sigcomp_Write_Header(SigCompMessage* message, SigCompCompartment* send);
// The dictionary-mode header, likewise.
uint32_t Sigcomp_Write_Dictionary_Header(SigCompMessage* message, SigCompCompartment* send,
                                         uint32_t algorithm3);
// Appends at buffer[*position] the instructions that load the state at `address` on the
// peer and advances *position (at most SIGCOMP_STATE_LOADER_MAX bytes).
uint32_t Sigcomp_Write_State_Loader(const SigCompState* state, uint8_t* buffer,
                                    uint16_t address, uint16_t* position);
enum { SIGCOMP_STATE_LOADER_MAX = 24 };

// RFC 3320 returned-parameters byte (cpb, dms, sms) announcing this side's configuration.
uint8_t Sigcomp_Own_Parameters(void);
// Decompression memory of a peer from its returned-parameters byte (0 when reserved).
uint32_t Sigcomp_Peer_Memory_From_Parameters(uint8_t parameters);

#ifdef __cplusplus
}
#endif

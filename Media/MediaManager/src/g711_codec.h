// Glue between the G.711 media path and the G.711 codec kit: one encoder and one decoder
// for the process, each with its control record and the three memory tables it lives in.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int G711Codec_CreateEncoder(int16_t payloadType, int16_t vad);
int G711Codec_CreateDecoder(int16_t payloadType);
// 1 the frame is silence, 0 speech, -1 failure; *produced the bytes written to out.
int G711Codec_Encode(const uint8_t* pcm, uint32_t inBytes, uint8_t* out, uint32_t capacity,
                     uint32_t* produced);
// 0 with 320 bytes of PCM in out; -1 with none. frameFlag 1 marks a gap frame.
int G711Codec_Decode(const uint8_t* payload, uint32_t payloadBytes, uint8_t* out, uint32_t* produced,
                     int32_t frameFlag);
int G711Codec_DeleteEncoder(void);
int G711Codec_DeleteDecoder(void);

#ifdef __cplusplus
}
#endif

// The G.711 media path of the media manager's own sessions (payload types 0 and 8): capture,
// encode and queue on the sending side; receive, cover gaps, trim and play out with
// concealment and comfort noise on the receiving side.
#pragma once
#include <stdint.h>

#include "media_buffer.h"
#include "rtp_session.h"

#ifdef __cplusplus
extern "C" {
#endif

// MediaIoDirection
#define MEDIA_IO_CAPTURE 8
#define MEDIA_IO_PLAYBACK 16

#define G711_POOL_FRAMES 50
#define G711_FRAME_BYTES 160
#define G711_CN_PAYLOAD_TYPE 13

int G711_Open(uint32_t direction, MediaBuffer* pool, uint32_t unused, uint16_t sessionId, int16_t payloadType,
              int16_t vad);
int G711_Close(uint32_t direction);
int G711_GetEncodedFrames(MediaFrameNode** list);
int G711_PutReceivedFrame(RtpContext* recv);
int G711_WaveControl(uint32_t direction, uint32_t on, uint32_t unused);
// 1 and the timestamp of the oldest unsent capture frame (or the capture position); 0 none.
int G711_GetCaptureTimestamp(uint32_t* timestamp);
void G711_CaptureCallback(uint8_t* buffer, uint32_t bytes, uint32_t position);
void G711_PlaybackCallback(uint8_t* buffer, uint32_t bytes, uint32_t position);
void G711_ResetPools(uint32_t flag);

#ifdef __cplusplus
}
#endif

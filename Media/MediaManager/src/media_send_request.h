// The record that asks the scheduler thread to send queued frames of a session. The poster
// allocates it and posts it on the media ring as an RTP send request; the send dispatcher
// frees it.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MEDIA_SEND_AUDIO 1
#define MEDIA_SEND_DTMF 3
#define MEDIA_SEND_REQUEST_BYTES 8
// MediaEventKind of a send request on the media ring.
#define MEDIA_SEND_EVENT_KIND 0

typedef struct MediaSendRequest {
  uint8_t session_id;
  uint32_t payload_kind;  // MEDIA_SEND_AUDIO or MEDIA_SEND_DTMF
} MediaSendRequest;

// Allocates a request and posts it on the media ring; a refused request is freed. 0 posted,
// 1 not allocated (nothing posted), -1 refused by the ring.
int MediaSendRequest_Post(uint8_t sessionId, uint32_t payloadKind);

#ifdef __cplusplus
static_assert(sizeof(MediaSendRequest) == MEDIA_SEND_REQUEST_BYTES, "a send request is 8 bytes");
}
#endif

// Posting a send request on the media ring.
#include "media_send_request.h"

#include <stdlib.h>

#include "sipstk_queue.h"

extern "C" int MediaSendRequest_Post(uint8_t sessionId, uint32_t payloadKind) {
  MediaSendRequest* request = static_cast<MediaSendRequest*>(malloc(sizeof(MediaSendRequest)));
  if (!request) return 1;
  request->session_id = sessionId;
  request->payload_kind = payloadKind;
  if (RVB_EnQMediaMessage(MEDIA_SEND_EVENT_KIND, request, MEDIA_SEND_REQUEST_BYTES, nullptr) != 0) {
    free(request);
    return -1;
  }
  return 0;
}

// Allocation and release of the SDP description record.
#include <stdlib.h>
#include <string.h>

#include "sdp_message.h"
#include "sdp_internal.h"

void sdp_reset_media_slot(SdpMedia* media) {
  memset(media, 0, sizeof(*media));
  for (SdpAttribute& attribute : media->attributes) attribute.unused = 1;
  // A slot brought into use without a parse writes no i= or k= line.
  media->informationAbsent = 1;
  media->keyAbsent = 1;
  media->unused = 1;
}

extern "C" SdpMessage* sdp_alloc_message(void) {
  SdpMessage* msg = static_cast<SdpMessage*>(calloc(1, sizeof(SdpMessage)));
  if (msg == nullptr) return nullptr;
  for (SdpMedia& media : msg->session.media) sdp_reset_media_slot(&media);
  return msg;
}

extern "C" SdpMessage* sdp_copy_message(const SdpMessage* from) {
  if (from == nullptr) return nullptr;
  auto* msg = static_cast<SdpMessage*>(malloc(sizeof(SdpMessage)));
  if (msg != nullptr) memcpy(msg, from, sizeof(SdpMessage));
  return msg;
}

extern "C" SdpResult sdp_free_message(SdpMessage** holder) {
  if (holder == nullptr) return SDP_RESULT_OK;
  free(*holder);
  *holder = nullptr;
  return SDP_RESULT_OK;
}

static const char* const kMediaTypeNames[SDP_MAX_MEDIA] = {"audio", "video", "application",
                                                           "data", "message"};

const char* sdp_media_type_name(uint32_t mediaType) {
  return mediaType < SDP_MAX_MEDIA ? kMediaTypeNames[mediaType] : nullptr;
}

int sdp_media_type_from_name(const char* name) {
  for (int i = 0; i < SDP_MAX_MEDIA; ++i) {
    if (strcmp(name, kMediaTypeNames[i]) == 0) return i;
  }
  return -1;
}

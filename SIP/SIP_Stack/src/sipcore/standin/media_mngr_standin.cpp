// Stand-in for the media manager's start, stop and media-ring handlers. The ring's request
// buffers belong to the handler, so they are freed here as the engine would.
#include <stdlib.h>

#include "media_standin.h"
#include "sipstk_media.h"

extern "C" {

int MediaMngr_Init(void) {
  MediaStandin_Record(__func__);
  return 0;
}

int MediaMngr_Shutdown(void) {
  MediaStandin_Record(__func__);
  return 0;
}

void MediaMngrHandleRTPSendEvent(void* data, uint32_t) {
  MediaStandin_Record(__func__);
  free(data);
}

void MediaMngrHandleRTPRecvEvent(void* data, uint32_t) {
  MediaStandin_Record(__func__);
  free(data);
}

void MediaMngrHandleRTCPRecvEvent(void* data, uint32_t) {
  MediaStandin_Record(__func__);
  free(data);
}

}  // extern "C"

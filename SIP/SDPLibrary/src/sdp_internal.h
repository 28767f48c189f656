// Helpers shared inside the SDP library.
#pragma once
#include "sdp_message.h"

// Clears a media slot: unused, no i= or k= line, every attribute record unused.
void sdp_reset_media_slot(SdpMedia* media);

// Names of the media types and their parse back ("audio" .. "message"); -1 when unknown.
const char* sdp_media_type_name(uint32_t mediaType);
int sdp_media_type_from_name(const char* name);

// The dialer's tones (ring-back, busy, weak signal) through the media engine's tone player.
#include "media_wave.h"
#include "qelims_api.h"

extern "C" {

int QelIms_PlayPcm(const WCHAR* path) { return path ? Wave_PlayPcmFile(path) : 0; }

int QelIms_StopPcm(void) { return Wave_StopPcmFile(); }

}  // extern "C"

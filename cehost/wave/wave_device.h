// The wave device of one process: its open streams, the audio thread that plays and records
// them on the device clock, and the backend. The waveIn/waveOut calls (wave_api.cpp) check
// their arguments and come here.
#pragma once
#include "wave_internal.h"

namespace cehost::wave {

struct OpenRequest {
  bool output;
  uint32_t bytesPerSample;  // 1: 8-bit unsigned, 2: 16-bit
  LPWAVECALLBACK callback;  // nullptr: no callback
  DWORD_PTR instance;
};

MMRESULT device_open(const OpenRequest& request, HANDLE* handle);
MMRESULT device_prepare(HANDLE handle, bool output, WAVEHDR* header, bool prepare);
MMRESULT device_queue(HANDLE handle, bool output, WAVEHDR* header);
MMRESULT device_start(HANDLE handle, bool output);
MMRESULT device_pause(HANDLE handle);
MMRESULT device_reset(HANDLE handle, bool output);
MMRESULT device_close(HANDLE handle, bool output);
MMRESULT device_volume(HANDLE handle, DWORD volume);
// A message on an open handle of this process, or on handle 0 (device 0, any process).
MMRESULT device_message(HANDLE handle, bool output, UINT message, DWORD param1, DWORD param2);

}  // namespace cehost::wave

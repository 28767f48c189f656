// waveIn/waveOut: argument checks, then the process's wave device (wave_device.cpp). The
// device takes PCM mono at 8000 Hz, 8-bit unsigned or 16-bit, on device 0 (or the mapper).
#include "wave_device.h"

using namespace cehost::wave;

namespace {

// Writes the sample size only on success, so a refused format leaves the caller's value as it was.
MMRESULT check_format(LPCWAVEFORMATEX format, uint32_t* bytesPerSample) {
  if (format->wFormatTag != WAVE_FORMAT_PCM || format->nChannels != 1 || format->nSamplesPerSec != kRate ||
      (format->wBitsPerSample != 8 && format->wBitsPerSample != 16))
    return WAVERR_BADFORMAT;
  uint32_t bytes = format->wBitsPerSample / 8u;
  // The derived fields must match the sample size: 2 and 16000 for 16-bit, 1 and 8000 for 8-bit.
  if (format->nBlockAlign != bytes || format->nAvgBytesPerSec != kRate * bytes) return WAVERR_BADFORMAT;
  *bytesPerSample = bytes;
  return MMSYSERR_NOERROR;
}

// Shared by both directions. The order of the checks decides which error a call with several wrong
// arguments gets, and the device is reached only when all have passed.
MMRESULT open_stream(bool output, HANDLE* handle, UINT deviceId, LPCWAVEFORMATEX format,
                     DWORD_PTR callback, DWORD_PTR instance, DWORD flags) {
  if (deviceId != 0 && deviceId != WAVE_MAPPER) return MMSYSERR_BADDEVICEID;
  if (!format) return MMSYSERR_INVALPARAM;
  // Any flag bit besides the callback type and the format query is refused, not ignored.
  if (flags & ~(CALLBACK_TYPEMASK | WAVE_FORMAT_QUERY)) return MMSYSERR_INVALFLAG;
  DWORD type = flags & CALLBACK_TYPEMASK;
  // Callbacks by window, thread or event are turned down; a stream has a function or nothing to
  // notify.
  if (type != CALLBACK_FUNCTION && type != CALLBACK_NULL) return MMSYSERR_NOTSUPPORTED;
  if (type == CALLBACK_FUNCTION && !callback) return MMSYSERR_INVALPARAM;
  uint32_t bytesPerSample = 0;
  // MMSYSERR_NOERROR is 0, so this returns only on an error. The same pattern serves the header
  // checks below.
  if (MMRESULT rc = check_format(format, &bytesPerSample)) return rc;
  // A query ends here, before the handle is looked at, so it may pass a null handle and opens
  // nothing.
  if (flags & WAVE_FORMAT_QUERY) return MMSYSERR_NOERROR;
  if (!handle) return MMSYSERR_INVALPARAM;
  // With CALLBACK_NULL the callback argument is dropped even if it is not null, while the instance
  // value is passed on regardless.
  OpenRequest request{output, bytesPerSample,
                      type == CALLBACK_FUNCTION ? reinterpret_cast<LPWAVECALLBACK>(callback) : nullptr,
                      instance};
  return device_open(request, handle);
}

// A size larger than the structure is accepted, a smaller one is not, so the fields read
// afterwards lie within what the caller declared.
MMRESULT check_header(const WAVEHDR* header, UINT size) {
  if (!header || size < sizeof(WAVEHDR) || !header->lpData) return MMSYSERR_INVALPARAM;
  return MMSYSERR_NOERROR;
}

// One path for preparing (on is true) and unpreparing (on is false), so both refuse the same
// headers before the device sees them.
MMRESULT prepare(HANDLE handle, bool output, LPWAVEHDR header, UINT size, bool on) {
  if (MMRESULT rc = check_header(header, size)) return rc;
  return device_prepare(handle, output, header, on);
}

// Capture and playout buffers take this same path; only the direction flag tells the device
// whether the buffer is to be filled or played.
MMRESULT queue(HANDLE handle, bool output, LPWAVEHDR header, UINT size) {
  if (MMRESULT rc = check_header(header, size)) return rc;
  return device_queue(handle, output, header);
}

}  // namespace

extern "C" {

// The capture entry points pass false as the direction and the playout ones true; apart from that
// the pairs share their code, so a change to a helper affects both.
MMRESULT waveInOpen(LPHWAVEIN phwi, UINT deviceId, LPCWAVEFORMATEX format, DWORD_PTR callback,
                    DWORD_PTR instance, DWORD flags) {
  return open_stream(false, phwi, deviceId, format, callback, instance, flags);
}
MMRESULT waveInPrepareHeader(HWAVEIN hwi, LPWAVEHDR header, UINT size) {
  return prepare(hwi, false, header, size, true);
}
MMRESULT waveInUnprepareHeader(HWAVEIN hwi, LPWAVEHDR header, UINT size) {
  // Differs from preparing only in the last argument.
  return prepare(hwi, false, header, size, false);
}
MMRESULT waveInAddBuffer(HWAVEIN hwi, LPWAVEHDR header, UINT size) { return queue(hwi, false, header, size); }
MMRESULT waveInStart(HWAVEIN hwi) { return device_start(hwi, false); }
// Reset, start and close take no header, so they go to the device without a check here.
MMRESULT waveInReset(HWAVEIN hwi) { return device_reset(hwi, false); }
MMRESULT waveInClose(HWAVEIN hwi) { return device_close(hwi, false); }
MMRESULT waveInMessage(HWAVEIN hwi, UINT message, DWORD param1, DWORD param2) {
  return device_message(hwi, false, message, param1, param2);
}

MMRESULT waveOutOpen(LPHWAVEOUT phwo, UINT deviceId, LPCWAVEFORMATEX format, DWORD_PTR callback,
                     DWORD_PTR instance, DWORD flags) {
  return open_stream(true, phwo, deviceId, format, callback, instance, flags);
}
MMRESULT waveOutPrepareHeader(HWAVEOUT hwo, LPWAVEHDR header, UINT size) {
  return prepare(hwo, true, header, size, true);
}
MMRESULT waveOutUnprepareHeader(HWAVEOUT hwo, LPWAVEHDR header, UINT size) {
  return prepare(hwo, true, header, size, false);
}
MMRESULT waveOutWrite(HWAVEOUT hwo, LPWAVEHDR header, UINT size) { return queue(hwo, true, header, size); }
// Volume and pause carry no direction flag, as they exist for playout alone.
MMRESULT waveOutSetVolume(HWAVEOUT hwo, DWORD volume) { return device_volume(hwo, volume); }
MMRESULT waveOutPause(HWAVEOUT hwo) { return device_pause(hwo); }
// Restart is the same device call as waveInStart, with the playout direction; it is the
// counterpart of the pause above.
MMRESULT waveOutRestart(HWAVEOUT hwo) { return device_start(hwo, true); }
MMRESULT waveOutReset(HWAVEOUT hwo) { return device_reset(hwo, true); }
MMRESULT waveOutClose(HWAVEOUT hwo) { return device_close(hwo, true); }
// The message and both parameters are forwarded unexamined, so their meaning and the result are up
// to the device.
MMRESULT waveOutMessage(HWAVEOUT hwo, UINT message, DWORD param1, DWORD param2) {
  return device_message(hwo, true, message, param1, param2);
}

}  // extern "C"

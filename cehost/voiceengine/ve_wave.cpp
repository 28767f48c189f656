/*
 * Keeps a small fixed set of buffers circulating between a wave device and the pump. Opening
 * prepares and queues them; from then on the device's callback hands each finished one to the pump
 * or has it refilled, and queues it again until closing begins. For playout the pump already runs
 * inside open, on the caller's thread, so its context must be ready before that call. The handle
 * and the closing flag are atomic because the callback reads them while other threads open and
 * close.
 */
#include "ve_wave.h"

#include <cstring>

namespace ve {

namespace {

MMRESULT open_device(bool output, HANDLE* handle, DWORD_PTR callback, DWORD_PTR instance) {
  WAVEFORMATEX format{};
  format.wFormatTag = WAVE_FORMAT_PCM;
  format.nChannels = 1;
  format.nSamplesPerSec = 8000;
  format.wBitsPerSample = 16;
  // One channel of 2 bytes, and 8000 such blocks a second give the 16000 below; the fields must
  // agree or the format is refused.
  format.nBlockAlign = 2;
  format.nAvgBytesPerSec = 16000;
  return output ? waveOutOpen(handle, WAVE_MAPPER, &format, callback, instance, CALLBACK_FUNCTION)
                : waveInOpen(handle, WAVE_MAPPER, &format, callback, instance, CALLBACK_FUNCTION);
}

}  // namespace

bool WaveStream::open(Pump pump, void* context, uint32_t volume) {
  if (handle_ != 0 || !pump) return false;
  pump_ = pump;
  context_ = context;
  // Cleared before the device opens, since the callback drops buffers while it is set and a
  // reopened stream would run dry.
  closing_ = false;
  volume_ = volume;
  HANDLE handle = 0;
  if (open_device(output_, &handle, reinterpret_cast<DWORD_PTR>(&WaveStream::on_buffer),
                  reinterpret_cast<DWORD_PTR>(this)) != MMSYSERR_NOERROR) {
    return false;
  }
  // Stored before any buffer is queued: queue() reads it, and close() on the failure paths returns
  // at once while it is 0.
  handle_ = handle;
  if (output_) waveOutSetVolume(handle, volume);
  for (int i = 0; i < buffers(); ++i) {
    WAVEHDR& header = headers_[i];
    header = WAVEHDR{};
    header.lpData = reinterpret_cast<LPSTR>(data_[i]);
    header.dwBufferLength = sizeof data_[i];
    const MMRESULT prepared = output_ ? waveOutPrepareHeader(handle, &header, sizeof header)
                                      : waveInPrepareHeader(handle, &header, sizeof header);
    if (prepared != MMSYSERR_NOERROR) {
      close();
      return false;
    }
    queue(&header);
  }
  // Capture starts once all its buffers are queued. Playout needs no such call, as writing to the
  // open device sets it going.
  if (!output_ && waveInStart(handle) != MMSYSERR_NOERROR) {
    close();
    return false;
  }
  return true;
}

void WaveStream::queue(WAVEHDR* header) {
  const HANDLE handle = handle_;
  if (output_) {
    pump_(context_, reinterpret_cast<int16_t*>(header->lpData));
    waveOutWrite(handle, header, sizeof *header);
  } else {
    waveInAddBuffer(handle, header, sizeof *header);
  }
}

void CALLBACK WaveStream::on_buffer(HANDLE, UINT message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR) {
  auto* stream = reinterpret_cast<WaveStream*>(instance);
  // The same callback also gets the open and close messages, which carry no buffer.
  if (message != MM_WOM_DONE && message != MM_WIM_DATA) return;
  if (stream->closing_) return;
  auto* header = reinterpret_cast<WAVEHDR*>(param1);
  // A capture buffer cut short by a reset carries no full 10 ms.
  if (!stream->output_ && header->dwBytesRecorded == sizeof stream->data_[0]) {
    stream->pump_(stream->context_, reinterpret_cast<int16_t*>(header->lpData));
  }
  // A short capture buffer skips the pump but still goes back to the device, so the set does not
  // shrink.
  stream->queue(header);
}

void WaveStream::close() {
  const HANDLE handle = handle_;
  if (handle == 0) return;
  // Set before the reset, which returns the queued buffers through the callback; otherwise they
  // would be queued straight back.
  closing_ = true;
  // A callback that was already past its check may queue its buffer once more: reset again
  // until the device lets the stream go.
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (output_) {
      waveOutReset(handle);
    } else {
      waveInReset(handle);
    }
    const MMRESULT closed = output_ ? waveOutClose(handle) : waveInClose(handle);
    // Success and any error other than buffers still playing both end the loop.
    if (closed != WAVERR_STILLPLAYING) break;
  }
  handle_ = 0;
}

void WaveStream::set_volume(uint32_t volume) {
  volume_ = volume;
  const HANDLE handle = handle_;
  if (output_ && handle != 0) waveOutSetVolume(handle, volume);
}

}  // namespace ve

// The wave audio layer: one capture and one playback stream, each with two buffers that the
// driver's callback hands to the user's data callback and gives back to the driver. A stop
// is a handshake: the caller sets the stream stopping and waits until the callback has seen
// it (and so no longer re-queues), then resets the device and unprepares the buffers.
#include "media_wave.h"

#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "qel_platform.h"
#include "qel_trace.h"

namespace {

constexpr DWORD kVolume = 0xEFFF;  // low word: the handset's wave volume
constexpr auto kStopPoll = std::chrono::milliseconds(3);
// The handshake waits this long, in real time, for a callback that may never come.
constexpr auto kStopBound = std::chrono::milliseconds(500);

struct WaveStream {
  bool output;
  HANDLE device;
  std::atomic<int> state;
  WaveFormatDesc* desc;
  uint8_t buffers[2][WAVE_BUFFER_BYTES_MAX];
  WAVEHDR headers[2];
  std::atomic<uint32_t> nextHeader;
  std::atomic<bool> seenStop;
};

WaveStream g_capture{false, 0, {WAVE_STATE_IDLE}, nullptr, {}, {}, {1}, {false}};
WaveStream g_playback{true, 0, {WAVE_STATE_IDLE}, nullptr, {}, {}, {1}, {false}};

bool is_8bit(const WaveFormatDesc* desc) { return desc->sample_type <= 1; }

MMRESULT dev_prepare(WaveStream& s, WAVEHDR* h) {
  return s.output ? waveOutPrepareHeader(s.device, h, sizeof *h) : waveInPrepareHeader(s.device, h, sizeof *h);
}
MMRESULT dev_unprepare(WaveStream& s, WAVEHDR* h) {
  return s.output ? waveOutUnprepareHeader(s.device, h, sizeof *h) : waveInUnprepareHeader(s.device, h, sizeof *h);
}
MMRESULT dev_queue(WaveStream& s, WAVEHDR* h) {
  return s.output ? waveOutWrite(s.device, h, sizeof *h) : waveInAddBuffer(s.device, h, sizeof *h);
}
MMRESULT dev_reset(WaveStream& s) { return s.output ? waveOutReset(s.device) : waveInReset(s.device); }
MMRESULT dev_close(WaveStream& s) { return s.output ? waveOutClose(s.device) : waveInClose(s.device); }
// The handset driver routes a stream only after it was told of its start.
MMRESULT dev_stream_start(WaveStream& s) {
  return s.output ? waveOutMessage(s.device, WAVMSG_STREAM_START, 0, 0)
                  : waveInMessage(s.device, WAVMSG_STREAM_START, 0, 0);
}

// Prepares both buffers, each of the descriptor's size, and hands them to the device.
void queue_both(WaveStream& s) {
  for (int i = 0; i < 2; ++i) {
    WAVEHDR& h = s.headers[i];
    memset(&h, 0, sizeof h);
    h.lpData = reinterpret_cast<LPSTR>(s.buffers[i]);
    h.dwBufferLength = s.desc->buffer_bytes;
    dev_prepare(s, &h);
    dev_queue(s, &h);
  }
  s.nextHeader = 1;  // so that the first buffer back is header 0
}

// Sets the stream stopping and waits for the callback to see it, then resets the device
// and unprepares the buffers. The result is the reset's.
MMRESULT stop_stream(WaveStream& s) {
  s.seenStop = false;
  s.state = WAVE_STATE_STOPPING;
  auto start = std::chrono::steady_clock::now();
  while (!s.seenStop) {
    if (std::chrono::steady_clock::now() - start >= kStopBound) {
      QEL_TRACE(QEL_TRACE_LEVEL_ERROR, "Wave: %s callback did not come within 500 ms; resetting the device\n",
                s.output ? "playback" : "capture");
      break;
    }
    std::this_thread::sleep_for(kStopPoll);
  }
  MMRESULT rc = dev_reset(s);
  for (WAVEHDR& h : s.headers)
    if (h.dwFlags & WHDR_PREPARED) dev_unprepare(s, &h);
  return rc;
}

void advance_over_pause(WaveFormatDesc* desc) {
  desc->position += (qel_get_tick_count() - desc->pause_tick) * desc->samples_per_ms;
}

// The two driver callbacks: in the stopping state only the hand-over; otherwise a buffer
// back from the device goes through the data callback and back to the device.
void on_buffer_back(WaveStream& s, UINT message, UINT doneMessage, DWORD_PTR instance) {
  if (s.state == WAVE_STATE_STOPPING) {
    s.seenStop = true;
    return;
  }
  if (message != doneMessage) return;
  auto* desc = reinterpret_cast<WaveFormatDesc*>(instance);
  uint32_t index = s.nextHeader ^ 1u;
  s.nextHeader = index;
  WAVEHDR& h = s.headers[index];
  if (desc && desc->data_callback) desc->data_callback(s.buffers[index], desc->buffer_bytes, desc->position);
  if (desc) desc->position += desc->position_step;
  dev_queue(s, &h);
}

int open_capture(WaveFormatDesc* desc, const WAVEFORMATEX& format) {
  WaveStream& s = g_capture;
  s.desc = desc;
  s.state = WAVE_STATE_IDLE;
  MMRESULT rc = waveInOpen(&s.device, WAVE_MAPPER, &format, reinterpret_cast<DWORD_PTR>(&Wave_InCallback),
                           reinterpret_cast<DWORD_PTR>(desc), CALLBACK_FUNCTION);
  if (rc != MMSYSERR_NOERROR) {
    QEL_TRACE(QEL_TRACE_LEVEL_ERROR, "Wave_Open: capture device did not open (%u)\n", rc);
    s.device = 0;
    s.desc = nullptr;
    return -1;
  }
  queue_both(s);
  s.seenStop = false;
  return 0;
}

int open_playback(WaveFormatDesc* desc, const WAVEFORMATEX& format) {
  WaveStream& s = g_playback;
  s.desc = desc;
  s.state = WAVE_STATE_IDLE;
  MMRESULT rc = waveOutOpen(&s.device, WAVE_MAPPER, &format, reinterpret_cast<DWORD_PTR>(&Wave_OutCallback),
                            reinterpret_cast<DWORD_PTR>(desc), CALLBACK_FUNCTION);
  if (rc != MMSYSERR_NOERROR) {
    QEL_TRACE(QEL_TRACE_LEVEL_ERROR, "Wave_Open: playback device did not open (%u)\n", rc);
    s.device = 0;
    s.desc = nullptr;
    return -1;
  }
  // The device starts on two silent buffers (silence of 8-bit unsigned PCM is 0x80).
  memset(s.buffers, is_8bit(desc) ? 0x80 : 0, sizeof s.buffers);
  queue_both(s);
  s.state = WAVE_STATE_RUNNING;
  s.seenStop = false;
  waveOutSetVolume(s.device, kVolume);
  return 0;
}

// Stops and closes one stream; a stream still running or paused is stopped first, so
// that no buffer is queued (the device refuses to close) and no callback reaches a
// descriptor its owner frees after the close.
int close_stream(WaveStream& s) {
  if (!s.device) return 0;
  if (s.state == WAVE_STATE_PAUSED) waveOutRestart(s.device);
  if (s.state == WAVE_STATE_RUNNING || s.state == WAVE_STATE_PAUSED) stop_stream(s);
  MMRESULT rc = dev_close(s);
  s.device = 0;
  s.desc = nullptr;
  s.state = WAVE_STATE_IDLE;
  return rc == MMSYSERR_NOERROR ? 0 : -1;
}

}  // namespace

extern "C" {

int Wave_Open(WaveFormatDesc* desc, uint32_t flags) {
  if (!desc || desc->buffer_bytes == 0 || desc->buffer_bytes > WAVE_BUFFER_BYTES_MAX || desc->channels == 0 ||
      (flags & ~static_cast<uint32_t>(WAVE_CAPTURE | WAVE_PLAYBACK)) || !flags) {
    QEL_TRACE(QEL_TRACE_LEVEL_ERROR, "Wave_Open: bad descriptor or flags %u\n", flags);
    return -1;
  }
  if (((flags & WAVE_CAPTURE) && g_capture.device) || ((flags & WAVE_PLAYBACK) && g_playback.device)) {
    QEL_TRACE(QEL_TRACE_LEVEL_ERROR, "Wave_Open: stream %u is open already\n", flags);
    return -1;
  }
  WORD bits = is_8bit(desc) ? 8 : 16;
  WAVEFORMATEX format{};
  format.wFormatTag = WAVE_FORMAT_PCM;
  format.nChannels = static_cast<WORD>(desc->channels);
  format.nSamplesPerSec = desc->sample_rate;
  format.wBitsPerSample = bits;
  format.nBlockAlign = static_cast<WORD>(desc->channels * bits / 8);
  format.nAvgBytesPerSec = desc->sample_rate * format.nBlockAlign;
  format.cbSize = 0;
  int rc = 0;
  if ((flags & WAVE_CAPTURE) && open_capture(desc, format) != 0) rc = -1;
  if ((flags & WAVE_PLAYBACK) && open_playback(desc, format) != 0) rc = -1;
  return rc;
}

int Wave_Control(uint32_t action) {
  MMRESULT rc = MMSYSERR_NOERROR;
  switch (action) {
    case WAVE_START_CAPTURE:
      if (!g_capture.device) return -1;  // handle 0 would name device 0, not this stream
      dev_stream_start(g_capture);
      g_capture.state = WAVE_STATE_RUNNING;
      rc = waveInStart(g_capture.device);
      break;
    case WAVE_STOP_CAPTURE:
      if (g_capture.state != WAVE_STATE_RUNNING) return 0;
      rc = stop_stream(g_capture);
      break;
    case WAVE_START_PLAYBACK:
      if (!g_playback.device) return -1;
      dev_stream_start(g_playback);
      g_playback.state = WAVE_STATE_RUNNING;
      rc = waveOutRestart(g_playback.device);
      break;
    case WAVE_STOP_PLAYBACK:
      if (g_playback.state == WAVE_STATE_PAUSED && waveOutRestart(g_playback.device) != MMSYSERR_NOERROR) return -1;
      if (g_playback.state != WAVE_STATE_RUNNING && g_playback.state != WAVE_STATE_PAUSED) return 0;
      rc = stop_stream(g_playback);
      break;
    default:
      return -1;
  }
  return rc == MMSYSERR_NOERROR ? 0 : -1;
}

int Wave_PauseResume(uint32_t action) {
  MMRESULT rc = MMSYSERR_NOERROR;
  switch (action) {
    case WAVE_PAUSE_CAPTURE: {
      if (g_capture.state != WAVE_STATE_RUNNING) return 0;
      WaveFormatDesc* desc = g_capture.desc;
      rc = stop_stream(g_capture);  // left stopping until the resume
      if (desc) {
        desc->position += desc->position_step;
        desc->pause_tick = qel_get_tick_count();
        if (desc->pause_hook) desc->pause_hook(WAVE_PAUSE_CAPTURE);
      }
      break;
    }
    case WAVE_RESUME_CAPTURE: {
      if (g_capture.state != WAVE_STATE_STOPPING) return 0;
      WaveFormatDesc* desc = g_capture.desc;
      if (desc) {
        advance_over_pause(desc);
        if (desc->pause_hook) desc->pause_hook(WAVE_RESUME_CAPTURE);
        queue_both(g_capture);
      }
      dev_stream_start(g_capture);
      g_capture.state = WAVE_STATE_RUNNING;
      rc = waveInStart(g_capture.device);
      break;
    }
    case WAVE_PAUSE_PLAYBACK: {
      if (g_playback.state != WAVE_STATE_RUNNING) return 0;
      g_playback.state = WAVE_STATE_PAUSED;
      rc = waveOutPause(g_playback.device);
      if (WaveFormatDesc* desc = g_playback.desc) {
        desc->pause_tick = qel_get_tick_count();
        if (desc->pause_hook) desc->pause_hook(WAVE_PAUSE_PLAYBACK);
      }
      break;
    }
    case WAVE_RESUME_PLAYBACK: {
      if (g_playback.state != WAVE_STATE_PAUSED) return 0;
      if (WaveFormatDesc* desc = g_playback.desc) {
        advance_over_pause(desc);
        if (desc->pause_hook) desc->pause_hook(WAVE_RESUME_PLAYBACK);
      }
      dev_stream_start(g_playback);
      g_playback.state = WAVE_STATE_RUNNING;
      rc = waveOutRestart(g_playback.device);
      break;
    }
    default:
      return -1;
  }
  return rc == MMSYSERR_NOERROR ? 0 : -1;
}

int Wave_GetPosition(uint32_t flags, uint32_t* position) {
  WaveStream* s = flags == WAVE_CAPTURE ? &g_capture : (flags == WAVE_PLAYBACK ? &g_playback : nullptr);
  if (!s || !position || !s->desc) return 0;
  const WaveFormatDesc* desc = s->desc;
  if (s->state == WAVE_STATE_RUNNING) {
    *position = desc->position;
    return 1;
  }
  if (s->output && s->state == WAVE_STATE_PAUSED) {
    *position = desc->position + (qel_get_tick_count() - desc->pause_tick) * desc->samples_per_ms;
    return 1;
  }
  return 0;
}

int Wave_Close(uint32_t flags) {
  int rc = 0;
  if ((flags & WAVE_CAPTURE) && close_stream(g_capture) != 0) rc = -1;
  if ((flags & WAVE_PLAYBACK) && close_stream(g_playback) != 0) rc = -1;
  return rc;
}

void Wave_InCallback(HANDLE, UINT message, DWORD_PTR instance, DWORD_PTR, DWORD_PTR) {
  on_buffer_back(g_capture, message, MM_WIM_DATA, instance);
}

void Wave_OutCallback(HANDLE, UINT message, DWORD_PTR instance, DWORD_PTR, DWORD_PTR) {
  on_buffer_back(g_playback, message, MM_WOM_DONE, instance);
}

}  // extern "C"

// The wave audio layer: one capture and one playback stream over waveIn/waveOut, each with
// two buffers that the driver's callback refills in turn through the user's descriptor,
// and the PCM tone player that loops a raw 8-bit tone file on the playback stream.
#pragma once
#include <stdint.h>

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

// Consumes a filled capture buffer or fills a playback buffer; position in samples.
typedef void (*WaveCallbackFn)(uint8_t* buffer, uint32_t bytes, uint32_t position);
// Told of a pause or resume, with the Wave_PauseResume flag.
typedef void (*WavePauseHook)(uint32_t flag);

#define WAVE_BUFFER_BYTES_MAX 960

typedef struct WaveFormatDesc {
  WaveCallbackFn data_callback;
  uint32_t position;        // sample position of the next buffer
  uint32_t position_step;   // added to position after each buffer
  uint32_t sample_rate;     // Hz
  uint32_t sample_type;     // 0, 1: 8 bits per sample; 2, 3: 16 bits per sample
  uint32_t buffer_bytes;    // size of each of the two buffers, at most 960
  uint32_t channels;
  uint32_t pause_tick;      // tick count in ms when the stream was paused
  uint32_t samples_per_ms;  // moves the position on over a pause
  WavePauseHook pause_hook; // or none
} WaveFormatDesc;

typedef enum WaveStreamState {
  WAVE_STATE_STOPPING = 0,  // the caller waits for the callback
  WAVE_STATE_IDLE = 1,      // open but not started, or closed
  WAVE_STATE_PAUSED = 2,    // playback only
  WAVE_STATE_RUNNING = 3
} WaveStreamState;

// Stream flags of Wave_Open, Wave_GetPosition and Wave_Close.
#define WAVE_CAPTURE 1
#define WAVE_PLAYBACK 2
// Actions of Wave_Control.
#define WAVE_START_CAPTURE 1
#define WAVE_STOP_CAPTURE 2
#define WAVE_START_PLAYBACK 16
#define WAVE_STOP_PLAYBACK 32
// Actions of Wave_PauseResume.
#define WAVE_PAUSE_CAPTURE 1
#define WAVE_RESUME_CAPTURE 2
#define WAVE_PAUSE_PLAYBACK 16
#define WAVE_RESUME_PLAYBACK 32

// 0; -1 when the device does not open, the stream is open already or the descriptor is
// unusable (the stream then keeps nothing).
int Wave_Open(WaveFormatDesc* desc, uint32_t flags);
// 0; -1 when the platform reported a failure for the action.
int Wave_Control(uint32_t action);
int Wave_PauseResume(uint32_t action);
// 1 and *position for a running (or, playback, paused) stream; else 0.
int Wave_GetPosition(uint32_t flags, uint32_t* position);
// 0; -1 when closing the device failed.
int Wave_Close(uint32_t flags);
void Wave_InCallback(HANDLE device, UINT message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR param2);
void Wave_OutCallback(HANDLE device, UINT message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR param2);

// 1 playing (also when a tone plays already: it goes on); 0 the file cannot be read, is
// empty, or the playback device does not open.
int Wave_PlayPcmFile(const WCHAR* path);
// 1; stops and closes the playback of a tone, if one plays.
int Wave_StopPcmFile(void);
void Wave_PcmFileSource(uint8_t* buffer, uint32_t bytes, uint32_t position);

#ifdef __cplusplus
}
#endif

// The PCM tone player: a tone file (raw 8-bit PCM at 8000 Hz from its first byte) read into
// memory once and looped on the playback stream in 120 ms blocks until it is stopped.
#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "media_wave.h"
#include "qel_trace.h"

namespace {

constexpr uint32_t kBlockBytes = 960;  // 120 ms of 8-bit samples

// Play and stop are serialised; the file source on the audio thread reads the image and
// moves the offset without the lock (play sets them before the stream opens, stop frees
// the image only after the stream is closed), so a stop waiting for the callback never
// holds up the callback.
std::mutex g_toneLock;
bool g_playing = false;
uint8_t* g_image = nullptr;
uint32_t g_imageBytes = 0;
uint32_t g_offset = 0;
WaveFormatDesc g_toneDesc = {Wave_PcmFileSource, 0, 60, 8000, 1, kBlockBytes, 1, 0, 8, nullptr};

void free_image() {
  free(g_image);
  g_image = nullptr;
  g_imageBytes = 0;
  g_offset = 0;
}

// Reads the whole file; a file shorter than one block is repeated to fill the block.
bool load_image(const WCHAR* path) {
  HANDLE file = CreateFileW(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, 0);
  if (file == INVALID_HANDLE_VALUE) {
    QEL_TRACE(QEL_TRACE_LEVEL_ERROR, "Wave_PlayPcmFile: the tone file cannot be opened (%u)\n", GetLastError());
    return false;
  }
  DWORD size = GetFileSize(file, nullptr);
  if (size == 0 || size == INVALID_FILE_SIZE) {
    QEL_TRACE(QEL_TRACE_LEVEL_ERROR, "Wave_PlayPcmFile: the tone file is empty or unreadable\n");
    CloseHandle(file);
    return false;
  }
  uint32_t imageBytes = size < kBlockBytes ? kBlockBytes : size;
  auto* image = static_cast<uint8_t*>(malloc(imageBytes));
  DWORD got = 0;
  bool ok = image && ReadFile(file, image, size, &got, nullptr) && got == size;
  CloseHandle(file);
  if (!ok) {
    QEL_TRACE(QEL_TRACE_LEVEL_ERROR, "Wave_PlayPcmFile: no memory for the tone or the read failed\n");
    free(image);
    return false;
  }
  for (uint32_t i = size; i < imageBytes; ++i) image[i] = image[i % size];
  g_image = image;
  g_imageBytes = imageBytes;
  g_offset = 0;
  return true;
}

}  // namespace

extern "C" {

int Wave_PlayPcmFile(const WCHAR* path) {
  std::lock_guard<std::mutex> guard(g_toneLock);
  if (g_playing) return 1;  // the tone that plays goes on
  if (!path || !load_image(path)) return 0;
  g_toneDesc.position = 0;
  g_toneDesc.pause_tick = 0;
  if (Wave_Open(&g_toneDesc, WAVE_PLAYBACK) != 0) {
    free_image();
    return 0;
  }
  Wave_Control(WAVE_START_PLAYBACK);
  g_playing = true;
  return 1;
}

int Wave_StopPcmFile(void) {
  std::lock_guard<std::mutex> guard(g_toneLock);
  if (g_playing) {
    Wave_Control(WAVE_STOP_PLAYBACK);
    Wave_Close(WAVE_PLAYBACK);
    free_image();
  }
  g_playing = false;
  return 1;
}

void Wave_PcmFileSource(uint8_t* buffer, uint32_t bytes, uint32_t) {
  if (!g_image || bytes > g_imageBytes) {
    memset(buffer, 0x80, bytes);  // 8-bit silence
    return;
  }
  // The tail shorter than a block is never played: the tone starts again instead.
  if (g_imageBytes - g_offset < bytes) g_offset = 0;
  memcpy(buffer, g_image + g_offset, bytes);
  g_offset += bytes;
}

}  // extern "C"

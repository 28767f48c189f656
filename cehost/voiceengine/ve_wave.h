// One wave stream of the engine: capture (waveIn) or playout (waveOut) of 16-bit 8 kHz mono
// in 10 ms buffers, kept queued from the stream's callback on the audio thread. The pump
// gets each captured buffer, or fills each playout buffer before it is queued again.
// open and close are never called under a lock that the pump takes: closing waits for the
// callbacks under way.
#pragma once
#include <atomic>
#include <cstdint>

#include <windows.h>
#include <mmsystem.h>

namespace ve {

class WaveStream {
 public:
  using Pump = void (*)(void* context, int16_t* samples);
  static constexpr int kSamples = 80;  // 10 ms

  explicit WaveStream(bool output) : output_(output) {}
  ~WaveStream() { close(); }
  WaveStream(const WaveStream&) = delete;
  WaveStream& operator=(const WaveStream&) = delete;

  // Opens the device's stream and starts it; false (nothing left open) when refused.
  bool open(Pump pump, void* context, uint32_t volume);
  // Stops and closes; once it returns the pump is not called again.
  void close();
  bool is_open() const { return handle_ != 0; }
  HANDLE handle() const { return handle_; }
  // Playout loudness, 0..0xFFFF; kept for the next open when the stream is closed.
  void set_volume(uint32_t volume);

 private:
  // Playout keeps two buffers queued (10 ms ahead of the one playing); capture four, so a
  // late callback never loses input.
  static constexpr int kBuffers = 4;
  static constexpr int kPlayoutBuffers = 2;

  static void CALLBACK on_buffer(HANDLE handle, UINT message, DWORD_PTR instance, DWORD_PTR param1,
                                 DWORD_PTR param2);
  void queue(WAVEHDR* header);
  int buffers() const { return output_ ? kPlayoutBuffers : kBuffers; }

  const bool output_;
  std::atomic<HANDLE> handle_{0};
  std::atomic<bool> closing_{false};
  std::atomic<uint32_t> volume_{0xFFFF};
  Pump pump_ = nullptr;
  void* context_ = nullptr;
  WAVEHDR headers_[kBuffers] = {};
  int16_t data_[kBuffers][kSamples] = {};
};

}  // namespace ve

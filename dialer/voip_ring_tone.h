// The ring of an incoming VoIP call: the caller's own ring tone or the profile's, played
// through the platform's sound-script library (loaded for each use), or vibration (1 s on,
// 1 s off, on the "RingTone Thread") when the profile is vibrate-only or silent or a cellular
// call is in progress. Stop ends what Play started, whatever the profile says by then.
#pragma once
#include <atomic>
#include <mutex>
#include <string>

#include "ivoip_ring_tone.h"
#include "pimstore_ce.h"
#include "windows.h"

// One half of the vibration's cycle, and the step at which it looks for a stop.
constexpr DWORD kVibrationHalfMs = 1000;
constexpr DWORD kVibrationPollMs = 10;

class VoipRingTone : public IVoipRingTone {
 public:
  // Initialises COM for the thread and makes the platform's ring player.
  VoipRingTone();
  // Stops what rings and the platform's event sounds.
  ~VoipRingTone() override;
  VoipRingTone(const VoipRingTone&) = delete;
  VoipRingTone& operator=(const VoipRingTone&) = delete;

  void Play(const std::u16string& ringToneFile) override;
  void Stop() override;
  DWORD GetStoredValue() override { return 0; }

  // Whether the vibration thread runs.
  bool Vibrating() const;

 private:
  enum class Ringing { None, Sound, Vibration };

  void PlayFile(const std::u16string& file);
  void StopSound();
  void StartVibration();
  void StopVibration();
  void VibrationBody();
  bool WaitWhileRunning(DWORD ms);
  static DWORD WINAPI VibrationProc(LPVOID self);

  IRingPlayer* m_player = nullptr;
  bool m_comInitialised = false;
  std::atomic<bool> m_cellularCall{false};

  mutable std::mutex m_lock;  // Play and Stop, and the thread's handle
  Ringing m_ringing = Ringing::None;
  HANDLE m_vibrationThread = 0;
  std::atomic<bool> m_vibrationRun{false};
};

// The dialer's animation thread: every 100 ms it repaints the animated call screens (incoming
// and dialling on every pass, talking on every sixth, any screen when it changed, and every
// 20th pass whatever it shows), samples the WLAN signal for the indicator (shown while
// registered: at once when the level changes, else every 20th pass) and, while talking on a
// weak signal, plays the weak-signal tone for 1 s. It runs from the window's creation until
// the window goes.
#pragma once
#include <stdint.h>

#include <atomic>

#include "ims_api.h"
#include "ivoip_stack_adapter.h"
#include "windows.h"
#include "wlan_signal.h"

class VoipCallView;

constexpr DWORD kAnimationPassMs = 100;
constexpr int kTalkingRepaintPasses = 6;
constexpr int kForcedRepaintPasses = 20;
constexpr int kIndicatorPasses = 20;
constexpr DWORD kWeakToneMs = 1000;
constexpr WCHAR kWeakSignalTone[] = u"\\windows\\WIFIWeakSignal.wav";

// When the indicator is shown again: at once for a new level, else every kIndicatorPasses.
class IndicatorPacer {
 public:
  // One registered pass at `level`: true when the indicator is to be shown.
  bool Due(int level);
  // Not registered: the next registered pass shows the indicator.
  void Forget() { m_lastLevel = -1; }

 private:
  int m_counter = 0;
  int m_lastLevel = -1;
};

class AnimationThread {
 public:
  AnimationThread() = default;
  ~AnimationThread() { Stop(); }
  AnimationThread(const AnimationThread&) = delete;
  AnimationThread& operator=(const AnimationThread&) = delete;

  // Starts the thread at below-normal priority over the window's view, the adapter (whether
  // registered) and the IMS table (the weak-signal tone); false when it could not start.
  bool Start(HWND window, VoipCallView* view, IVoipStackAdapter* adapter, const ImsApi& ims);
  // Clears the run flag and joins the thread (a weak tone under way is cut short and
  // stopped): nothing runs after it returns.
  void Stop();
  bool Running() const { return m_thread != 0; }
  // The last signal strength read (0 before the first).
  int32_t SignalDbm() const { return m_dbm.load(); }

  // Whether a pass that sees `screenState` after `previous` repaints, the repaint counter at
  // `counter` (counted up before the pass).
  static bool RepaintNeeded(int screenState, int previous, int counter);

 private:
  void Body();
  void UpdateIndicator(IndicatorPacer* pacer);
  void WeakTone(int screenState);
  static DWORD WINAPI Proc(LPVOID self);

  HWND m_window = 0;
  VoipCallView* m_view = nullptr;
  IVoipStackAdapter* m_adapter = nullptr;
  ImsApi m_ims{};
  WlanSignalMeter m_meter;
  HANDLE m_thread = 0;
  HANDLE m_wake = 0;
  std::atomic<bool> m_run{false};
  std::atomic<int32_t> m_dbm{0};
};

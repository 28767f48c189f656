// The dialer's animation thread: every 100 ms it repaints the animated call screens (incoming
// and dialling on every pass, talking on every sixth, any screen when it changed, and every
// 20th pass whatever it shows). It runs from the window's creation until the window goes.
#pragma once
#include <atomic>

#include "windows.h"

class VoipCallView;

constexpr DWORD kAnimationPassMs = 100;
constexpr int kTalkingRepaintPasses = 6;
constexpr int kForcedRepaintPasses = 20;

class AnimationThread {
 public:
  AnimationThread() = default;
  ~AnimationThread() { Stop(); }
  AnimationThread(const AnimationThread&) = delete;
  AnimationThread& operator=(const AnimationThread&) = delete;

  // Starts the thread at below-normal priority over the window's view; false when it could
  // not start.
  bool Start(HWND window, VoipCallView* view);
  // Clears the run flag and joins the thread: no paint runs after it returns.
  void Stop();
  bool Running() const { return m_thread != 0; }

  // Whether a pass that sees `screenState` after `previous` repaints, the repaint counter at
  // `counter` (counted up before the pass).
  static bool RepaintNeeded(int screenState, int previous, int counter);

 private:
  void Body();
  static DWORD WINAPI Proc(LPVOID self);

  HWND m_window = 0;
  VoipCallView* m_view = nullptr;
  HANDLE m_thread = 0;
  HANDLE m_wake = 0;
  std::atomic<bool> m_run{false};
};

#include "animation_thread.h"

#include "call_screen_painter.h"
#include "debug_log.h"
#include "voip_call_view.h"

bool AnimationThread::Start(HWND window, VoipCallView* view) {
  if (m_thread) return true;
  m_window = window;
  m_view = view;
  if (!m_wake) m_wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!m_wake) return false;
  m_run.store(true);
  DWORD id = 0;
  m_thread = CreateThread(nullptr, 0, Proc, this, 0, &id);
  if (!m_thread) {
    m_run.store(false);
    return false;
  }
  SetThreadPriority(m_thread, THREAD_PRIORITY_BELOW_NORMAL);
  DebugOutput(u"Created Animation Thread (%d)\r\n", static_cast<int>(id));
  return true;
}

void AnimationThread::Stop() {
  m_run.store(false);
  if (m_thread) {
    SetEvent(m_wake);
    WaitForSingleObject(m_thread, INFINITE);
    CloseHandle(m_thread);
    m_thread = 0;
  }
  if (m_wake) CloseHandle(m_wake);
  m_wake = 0;
}

DWORD WINAPI AnimationThread::Proc(LPVOID self) {
  static_cast<AnimationThread*>(self)->Body();
  return 0;
}

bool AnimationThread::RepaintNeeded(int screenState, int previous, int counter) {
  if (screenState != previous) return true;
  if (screenState == SCREEN_INCOMING || screenState == SCREEN_DIALING) return true;
  return screenState == SCREEN_TALKING && counter % kTalkingRepaintPasses == 0;
}

void AnimationThread::Body() {
  int counter = 0;
  int previous = SCREEN_NONE;
  while (m_run.load()) {
    ++counter;
    const int screenState = m_view->ScreenState();
    const bool needed = RepaintNeeded(screenState, previous, counter);
    previous = screenState;
    if (needed || counter >= kForcedRepaintPasses) {
      // The blank screen has nothing to show: its window is hidden.
      if (screenState != SCREEN_NONE) {
        if (HDC dc = GetDC(m_window)) {
          m_view->Paint(dc);
          ReleaseDC(m_window, dc);
        }
      }
      counter = 0;
    }
    WaitForSingleObject(m_wake, kAnimationPassMs);
  }
}

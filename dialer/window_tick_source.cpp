#include "window_tick_source.h"

#include "dialhub_ids.h"

// The platform lets any thread set and kill a window's timer; WM_TIMER reaches the window's
// own thread, which hands it to VoipCallMgr::OnTimerTick.
void WindowTickSource::StartTicks() {
  if (m_window) SetTimer(m_window, kTickTimerId, kTickMs, nullptr);
}

void WindowTickSource::StopTicks() {
  if (m_window) KillTimer(m_window, kTickTimerId);
}

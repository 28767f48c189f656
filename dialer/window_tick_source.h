// The call manager's ticks as the dialer's window timer 1234 (100 ms): set when the ended
// screen starts its ticks and killed when they stop, so an idle dialer is not woken.
#pragma once
#include "ivoip_tick_source.h"
#include "windows.h"

class WindowTickSource : public IVoipTickSource {
 public:
  void SetWindow(HWND window) { m_window = window; }
  void StartTicks() override;
  void StopTicks() override;

 private:
  HWND m_window = 0;
};

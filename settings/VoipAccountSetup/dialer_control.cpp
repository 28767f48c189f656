#include "dialer_control.h"

#include "dialer_launch.h"
#include "dialer_window.h"

HWND GetDialerWindow() { return FindPublishedDialer(); }

void StartDialer() {
  if (HWND dialer = GetDialerWindow()) {
    SendMessageW(dialer, WM_DIALER_LOGIN, kLoginParam, 0);
    return;
  }
  LaunchDialer();
  Sleep(kDialerStartWaitMs);
}

void RestartDialer(void (*closed)()) {
  if (HWND dialer = GetDialerWindow()) {
    SendMessageW(dialer, WM_CLOSE, 0, 0);
    if (closed) closed();
    Sleep(kDialerRestartWaitMs);
  }
  StartDialer();
}

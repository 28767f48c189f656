#include "dialer_control.h"

#include "dialer_window.h"

HWND GetDialerWindow() { return FindPublishedDialer(); }

void StartDialer() {
  if (HWND dialer = GetDialerWindow()) {
    SendMessageW(dialer, WM_DIALER_LOGIN, kDialerLoginTag, 0);
    return;
  }
  PROCESS_INFORMATION started{};
  if (CreateProcessW(kDialerProgram, nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &started)) {
    CloseHandle(started.hProcess);
    CloseHandle(started.hThread);
  }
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

#include "dialer_launch.h"

void LaunchDialer() {
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(kDialerProgram, nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &started)) {
    OutputDebugStringW(u"settings: the dialer could not be started\r\n");
    return;
  }
  CloseHandle(started.hProcess);
  CloseHandle(started.hThread);
}

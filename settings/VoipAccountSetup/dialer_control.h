// The account screen's hold on the dialer: finding, starting and restarting it.
#pragma once
#include "dialer_window.h"
#include "windows.h"

constexpr DWORD kDialerStartWaitMs = 500;
constexpr DWORD kDialerRestartWaitMs = 3000;

// The dialer's window: `Handle` while it names a live window of the dialer's class, else 0.
HWND GetDialerWindow();
// Asks a running dialer to log in, or starts one (through the program map) and waits 500 ms.
void StartDialer();
// Closes a running dialer, waits 3 s, then StartDialer. `closed` runs once the close was sent.
void RestartDialer(void (*closed)());

// The dialer's window of class "VoipDialer": the contact point of the other programs (dial
// requests, keys, log-in, show-call, close), the carrier of the SIP stack's timer 128 and
// of the call manager's ticks, and the screen of the calls.
#pragma once
#include "windows.h"

LRESULT CALLBACK DialerWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

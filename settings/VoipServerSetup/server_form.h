// The server profile form: the dialog procedure of VoipServerSetup.
#pragma once
#include "windows.h"

INT_PTR CALLBACK ServerProfileDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

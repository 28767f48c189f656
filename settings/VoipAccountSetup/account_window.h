// The account screen's window: the status and failure lines that follow the dialer live, the
// versions and caller identity, the use-VoIP check box, Exit and Restart.
#pragma once
#include "account_state.h"
#include "windows.h"

constexpr UINT IDR_ACCOUNT_BAR = 129;  // Exit (32771), Restart (32772)
constexpr WORD IDM_ACCOUNT_EXIT = 32771;
constexpr WORD IDM_ACCOUNT_RESTART = 32772;
constexpr int IDC_USE_VOIP = 11;
constexpr RECT kCheckBoxRect{95, 138, 170, 25};  // x, y, width, height
constexpr RECT kPaintArea{0, 0, 320, 186};
constexpr int kLineStep = 20;
constexpr DWORD kHandleSettleMs = 1000;

LRESULT CALLBACK AccountStatusWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// The screen's state, for tests that look inside.
AccountState& AccountScreenState();

// The dialer's window as the dialer publishes it (HKLM Software\Tarvell\Voip `Handle`).
#pragma once
#include "voip_registry.h"
#include "windows.h"

constexpr WCHAR kDialerClass[] = u"VoipDialer";

// Messages of the dialer's window (beside WM_COPYDATA and WM_CLOSE), each with the only
// wParam (and lParam) it acts on. The keypad, the settings programs and the dial parser send
// them; the dialer handles them.
constexpr UINT WM_DIALER_QUERY_REGISTERED = WM_USER + 15;
constexpr WPARAM kQueryRegisteredParam = 1230;
constexpr UINT WM_DIALER_DELAYED_LOGIN = WM_USER + 16;
constexpr UINT WM_DIALER_LOGIN = WM_USER + 22;
constexpr WPARAM kLoginParam = 1212;
constexpr UINT WM_DIALER_KEY = WM_USER + 100;
constexpr WPARAM kDialerKeyHome = 0, kDialerKeyTalk = 1, kDialerKeyEnd = 2;
constexpr LPARAM kDialerKeyParam = 8908;
constexpr UINT WM_DIALER_REDIAL = WM_USER + 177;
constexpr WPARAM kRedialParam = 7831;
constexpr UINT WM_DIALER_SHOW_CALL = 2366;
constexpr WPARAM kShowCallWParam = 1233;
constexpr LPARAM kShowCallLParam = 1221;

// A DWORD of HKLM Software\Tarvell\Voip; 0 when missing or of another type.
DWORD ReadVoipDword(LPCWSTR value);

// The window that `Handle` names, only while it is a live window of the dialer's class: a
// stale handle that now names another program's window is not the dialer. 0 otherwise.
HWND FindPublishedDialer();

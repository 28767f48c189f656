// The dialer's window as the dialer publishes it (HKLM Software\Tarvell\Voip `Handle`).
#pragma once
#include "windows.h"

constexpr WCHAR kVoipKey[] = u"Software\\Tarvell\\Voip";
constexpr WCHAR kDialerClass[] = u"VoipDialer";

// A DWORD of HKLM Software\Tarvell\Voip; 0 when missing or of another type.
DWORD ReadVoipDword(LPCWSTR value);

// The window that `Handle` names, only while it is a live window of the dialer's class: a
// stale handle that now names another program's window is not the dialer. 0 otherwise.
HWND FindPublishedDialer();

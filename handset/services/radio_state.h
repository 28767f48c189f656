// The radio state that the platform's phone publishes under HKLM System\State\Phone.
#pragma once
#include "windows.h"

namespace zeft {

constexpr DWORD kStatusRadioOff = 0x10;
constexpr DWORD kStatusDataCall = 0x1000;
constexpr DWORD kStatusConnected = 0x4000;
constexpr DWORD kStatusIncoming = 0x10000;
constexpr DWORD kStatusDialling = 0x20000;
constexpr DWORD kStatusConnected2 = 0x20000000;
extern const WCHAR kPhoneStateKey[];

// Reads Status into *status and the library's phone status word; false when unreadable.
bool read_phone_status(DWORD* status);

}  // namespace zeft

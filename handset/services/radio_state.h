// The radio state that the platform's phone publishes under HKLM System\State\Phone.
#pragma once
#include "voip_registry.h"
#include "windows.h"

namespace zeft {

constexpr DWORD kStatusRadioOff = kPhoneStatusRadioOff;
constexpr DWORD kStatusDataCall = kPhoneStatusDataCall;
constexpr DWORD kStatusConnected = kPhoneStatusConnected;
constexpr DWORD kStatusIncoming = kPhoneStatusIncoming;
constexpr DWORD kStatusDialling = kPhoneStatusDialling;
constexpr DWORD kStatusConnected2 = kPhoneStatusInCall;

// Reads Status into *status and the library's phone status word; false when unreadable.
bool read_phone_status(DWORD* status);

}  // namespace zeft

// Registry keys and values the dialer reads and writes beside those it shares with the other
// programs (voip_registry.h).
#pragma once
#include "voip_registry.h"
#include "windows.h"

// HKEY_LOCAL_MACHINE: the operator's service zone (nonzero: inside), the WLAN driver's
// roaming (1: roaming on a weak signal).
constexpr WCHAR kValueZoneState[] = u"Zelko_State";
constexpr WCHAR kWlanParmsKey[] = u"comm\\ravenmx1\\parms";
constexpr WCHAR kValueRoamTry[] = u"RoamTry";

// HKEY_CURRENT_USER: the profile's ring tone.
constexpr WCHAR kRingToneKey[] = u"ControlPanel\\Sounds\\RingTone0";
constexpr WCHAR kValueSound[] = u"Sound";
constexpr WCHAR kValueScript[] = u"Script";

// HKEY_CURRENT_USER: the home screen's key 113, which leads back to the dialer during a call.
constexpr WCHAR kHomeKey113[] = u"Software\\Microsoft\\Home\\Keys\\113";
constexpr WCHAR kValueOpen[] = u"Open";

// HKEY_LOCAL_MACHINE: the media player's state (3 playing, 2 paused).
constexpr WCHAR kPlayerStateKey[] = u"System\\State\\Tarvell\\WMP";
constexpr WCHAR kValuePlayStatus[] = u"PlayStatus";
constexpr DWORD kPlayStatusPlaying = 3;
constexpr DWORD kPlayStatusPaused = 2;

// Whether a DWORD of HKEY_LOCAL_MACHINE has any of `bits` (false when it cannot be read).
inline bool MachineBitsSet(LPCWSTR key, LPCWSTR value, DWORD bits) {
  DWORD read = 0;
  return SUCCEEDED(RegistryGetDWORD(HKEY_LOCAL_MACHINE, key, value, &read)) && (read & bits) != 0;
}

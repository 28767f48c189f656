// Registry keys and values the dialer reads and writes.
#pragma once
#include "windows.h"

// HKEY_LOCAL_MACHINE: the dialer's published state, read by the other programs.
constexpr WCHAR kVoipStateKey[] = u"Software\\Tarvell\\Voip";
constexpr WCHAR kValueLoginState[] = u"VOIP_LoginState";    // 0 logged out, 1 logging in, 2 registered
constexpr WCHAR kValueFailureReason[] = u"REG_FAILURE_NO";  // 0 none, 1 no Wi-Fi, 2 server name, 3 user id or password, 4 zone
constexpr WCHAR kValueImsVersion[] = u"ims_dll_version";
constexpr WCHAR kValueDialerVersion[] = u"dialer_version";

// HKEY_CURRENT_USER: the account the settings programs write.
constexpr WCHAR kVoipProfileKey[] = u"Software\\Tarvell\\VOIP";
constexpr WCHAR kValueNumber[] = u"Number";
constexpr WCHAR kValuePassword[] = u"Password";

enum VoipLoginState : DWORD { VOIP_LOGGED_OUT = 0, VOIP_LOGGING_IN = 1, VOIP_REGISTERED = 2 };

enum VoipFailureReason : DWORD {
  VOIP_FAILURE_NONE = 0,
  VOIP_FAILURE_NO_WIFI = 1,
  VOIP_FAILURE_SERVER_NAME = 2,
  VOIP_FAILURE_USER_OR_PASSWORD = 3,
  VOIP_FAILURE_OUTSIDE_ZONE = 4,
};

// HKEY_LOCAL_MACHINE Software\Tarvell\Voip, further values the dialer publishes.
constexpr WCHAR kValueCallState[] = u"VOIP_CallState";  // 0 idle, 1 dialling or busy, 2 incoming, 3 talking
constexpr WCHAR kValueHandle[] = u"Handle";             // the dialer's window, 0 when none
constexpr WCHAR kValueApCount[] = u"apCount";           // starts of the dialer

enum VoipCallStateValue : DWORD {
  VOIP_CALL_IDLE = 0,
  VOIP_CALL_DIALING = 1,
  VOIP_CALL_INCOMING = 2,
  VOIP_CALL_TALKING = 3,
};

// HKEY_LOCAL_MACHINE Software\Tarvell\VOIP: the key the call view makes at start.
constexpr WCHAR kVoipMachineProfileKey[] = u"Software\\Tarvell\\VOIP";

// HKEY_CURRENT_USER Software\Tarvell\VOIP: the audio state the device manager follows.
constexpr WCHAR kValueEchoCancellor[] = u"EchoCancellor";
constexpr WCHAR kValueVoipSound[] = u"VoipSound";

// HKEY_LOCAL_MACHINE: the platform's Wi-Fi and phone state.
constexpr WCHAR kHardwareStateKey[] = u"System\\State\\Hardware";
constexpr WCHAR kValueWifi[] = u"Wifi";
constexpr DWORD kWifiConnected = 0x10;
constexpr WCHAR kPhoneStateKey[] = u"System\\State\\Phone";
constexpr WCHAR kValuePhoneStatus[] = u"Status";
constexpr DWORD kPhoneCellularRinging = 0x10000;
constexpr DWORD kPhoneCellularDialing = 0x20000;
constexpr DWORD kPhoneCellularInCall = 0x20000000;

// HKEY_LOCAL_MACHINE: the operator's service zone (nonzero: inside), the WLAN driver's
// roaming (1: roaming on a weak signal) and the video-call mode (1: on).
constexpr WCHAR kValueZoneState[] = u"Zelko_State";
constexpr WCHAR kWlanParmsKey[] = u"comm\\ravenmx1\\parms";
constexpr WCHAR kValueRoamTry[] = u"RoamTry";
constexpr WCHAR kVideoKeyValueKey[] = u"Software\\Tarvell\\VT\\KeyValue";
constexpr WCHAR kValueVideoMode[] = u"IS_VMODE";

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

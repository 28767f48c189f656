// The registry keys, values and bits the handset's programs share: the dialer publishes its
// state, the settings programs write the account, the device manager and the services follow
// the audio settings, and the platform keeps the phone's and the Wi-Fi's state. Every program
// takes them from here, so no two spell a key apart.
#pragma once
#include "windows.h"

// HKEY_LOCAL_MACHINE: the dialer's published state, read by the other programs.
constexpr WCHAR kVoipStateKey[] = u"Software\\Tarvell\\Voip";
constexpr WCHAR kValueHandle[] = u"Handle";                 // the dialer's window, 0 when none
constexpr WCHAR kValueLoginState[] = u"VOIP_LoginState";    // 0 logged out, 1 logging in, 2 registered
constexpr WCHAR kValueFailureReason[] = u"REG_FAILURE_NO";  // 0 none, 1 no Wi-Fi, 2 server name, 3 user id or password, 4 zone
constexpr WCHAR kValueCallState[] = u"VOIP_CallState";      // 0 idle, 1 dialling or busy, 2 incoming, 3 talking
constexpr WCHAR kValueApCount[] = u"apCount";               // starts of the dialer
constexpr WCHAR kValueImsVersion[] = u"ims_dll_version";
constexpr WCHAR kValueDialerVersion[] = u"dialer_version";

enum VoipLoginState : DWORD { VOIP_LOGGED_OUT = 0, VOIP_LOGGING_IN = 1, VOIP_REGISTERED = 2 };

enum VoipFailureReason : DWORD {
  VOIP_FAILURE_NONE = 0,
  VOIP_FAILURE_NO_WIFI = 1,
  VOIP_FAILURE_SERVER_NAME = 2,
  VOIP_FAILURE_USER_OR_PASSWORD = 3,
  VOIP_FAILURE_OUTSIDE_ZONE = 4,
};

enum VoipCallStateValue : DWORD {
  VOIP_CALL_IDLE = 0,
  VOIP_CALL_DIALING = 1,
  VOIP_CALL_INCOMING = 2,
  VOIP_CALL_TALKING = 3,
};

// HKEY_CURRENT_USER: the account the settings programs write and the IMS library reads, and the
// audio settings the device manager and the services follow. The call view also makes the
// key of this name under HKEY_LOCAL_MACHINE at its start.
constexpr WCHAR kVoipProfileKey[] = u"Software\\Tarvell\\VOIP";
constexpr WCHAR kValueNumber[] = u"Number";
constexpr WCHAR kValuePassword[] = u"Password";
constexpr WCHAR kValueEchoCancellor[] = u"EchoCancellor";
constexpr WCHAR kValueVoipSound[] = u"VoipSound";

// HKEY_LOCAL_MACHINE: the video-call state (`IS_VMODE` 1: video-call mode).
constexpr WCHAR kVideoKeyValueKey[] = u"Software\\Tarvell\\VT\\KeyValue";
constexpr WCHAR kValueVideoMode[] = u"IS_VMODE";

// HKEY_LOCAL_MACHINE: the platform's Wi-Fi state.
constexpr WCHAR kHardwareStateKey[] = u"System\\State\\Hardware";
constexpr WCHAR kValueWifi[] = u"Wifi";
constexpr DWORD kWifiConnected = 0x10;

// HKEY_LOCAL_MACHINE: the platform's phone state; the bits of `Status`. Each program reads
// the bits it acts on (the dialer knows a cellular call in progress only by 0x20000000; the
// services and the device manager take 0x4000 as connected too).
constexpr WCHAR kPhoneStateKey[] = u"System\\State\\Phone";
constexpr WCHAR kValuePhoneStatus[] = u"Status";
constexpr DWORD kPhoneStatusRadioOff = 0x10;
constexpr DWORD kPhoneStatusDataCall = 0x1000;
constexpr DWORD kPhoneStatusConnected = 0x4000;
constexpr DWORD kPhoneStatusIncoming = 0x10000;
constexpr DWORD kPhoneStatusDialling = 0x20000;
constexpr DWORD kPhoneStatusInCall = 0x20000000;

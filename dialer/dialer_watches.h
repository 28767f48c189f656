// The dialer's four registry watches (HKEY_LOCAL_MACHINE): the platform's phone Status (a
// cellular call becoming active ends, turns down or stops the VoIP call), Wi-Fi (log in when
// connected, log off when not), the operator's service zone (the same) and the WLAN
// driver's roaming (the weak-signal flag).
//
// The handlers run one at a time on the registry's notification thread. They reach the call
// state machine only through its events, under the dialer's global section (the section
// first, then the call manager's); the waits after a connection (2000 ms for Wi-Fi, 500 ms
// for the zone) end early when the watches close, and nothing follows them then.
#pragma once
#include "windows.h"

constexpr DWORD kWifiSettleMs = 2000;
constexpr DWORD kZoneSettleMs = 500;

// Registers the four watches; a watch that cannot be registered is left out.
void RegisterDialerWatches();
// Closes them: once it returns no handler runs, and none will, until they are registered
// again. A handler waiting after a connection returns at once without acting.
void CloseDialerWatches();

void OnPhoneStatusChanged(DWORD value);
void OnWifiStateChanged(DWORD value);
void OnZoneStateChanged(DWORD value);
void OnRoamTryChanged(DWORD value);

// The weak-signal flag: RoamTry is 1.
bool WeakSignal();

// The platform's list of wireless devices and their radio switch. The device has one WLAN
// device, "Ravenmx1"; its radio is on while bit 0x2 of `Wifi` (HKLM System\State\Hardware)
// is set.
#pragma once
#include "windef_ce.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum _RADIODEVTYPE { RADIODEVICES_MANAGED = 1, RADIODEVICES_PHONE = 2, RADIODEVICES_BLUETOOTH = 3 } RADIODEVTYPE;
typedef enum _SAVEACTION { RADIODEVICES_DONT_SAVE = 0, RADIODEVICES_PRE_SAVE = 1, RADIODEVICES_POST_SAVE = 2 } SAVEACTION;

typedef struct _RDD {
  LPWSTR pszDeviceName;
  LPWSTR pszDisplayName;
  DWORD dwState;    // 1 radio on, 0 off
  DWORD dwDesired;
  RADIODEVTYPE DeviceType;
  struct _RDD* pNext;
} RDD;

// The wireless devices, a list the caller frees with FreeDeviceList.
HRESULT GetWirelessDevices(RDD** devices, DWORD flags);
// Switches a listed device's radio on (1) or off (0); journaled. A change with a save action
// (PRE or POST) sets or clears bit 0x2 of `Wifi`.
HRESULT ChangeRadioState(RDD* device, DWORD state, SAVEACTION action);
HRESULT FreeDeviceList(RDD* devices);

#ifdef __cplusplus
}  // extern "C"
#endif

// Shell services shared by the device's processes: notifications (shown in the top strip),
// vibration, the idle timer, power requirements and device power, and shell execution.
#pragma once
#include "com_ce.h"
#include "windef_ce.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t HICON;

typedef enum _SHNP { SHNP_INFORM = 0x1B1, SHNP_ICONIC = 0x1B2 } SHNP;

typedef struct _SHNOTIFICATIONDATA {
  DWORD cbStruct;
  DWORD dwID;
  SHNP npPriority;
  DWORD csDuration;  // seconds; (DWORD)-1 stays until removed
  HICON hicon;
  DWORD grfFlags;
  CLSID clsid;
  HWND hwndSink;
  LPCWSTR pszHTML;
  LPCWSTR pszTitle;
  LPARAM lParam;
} SHNOTIFICATIONDATA;

// Fields that SHNotificationUpdate takes from the new record.
#define SHNUM_PRIORITY 0x0001u
#define SHNUM_DURATION 0x0002u
#define SHNUM_ICON 0x0004u
#define SHNUM_HTML 0x0008u
#define SHNUM_TITLE 0x0010u

// The record is copied (texts at most 1024 characters each; longer ones are refused).
LRESULT SHNotificationAdd(SHNOTIFICATIONDATA* data);
LRESULT SHNotificationUpdate(DWORD updateMask, SHNOTIFICATIONDATA* data);
LRESULT SHNotificationRemove(const CLSID* clsid, DWORD id);

typedef struct _VIBRATENOTE {
  BYTE bAmplitude;
  BYTE bReserved;
  WORD wDuration;
} VIBRATENOTE;
#define INFINITE_VIBRATE 0xFFFFFFFFu
// Starts the device's vibration (notes are not kept: the device only vibrates or not).
HRESULT Vibrate(DWORD noteCount, const VIBRATENOTE* notes, BOOL repeat, DWORD timeout);
HRESULT VibrateStop(void);

void SystemIdleTimerReset(void);

typedef enum _CEDEVICE_POWER_STATE {
  PwrDeviceUnspecified = -1,
  D0 = 0,
  D1,
  D2,
  D3,
  D4,
  PwrDeviceMaximum
} CEDEVICE_POWER_STATE;
#define POWER_NAME 0x00000001u
#define POWER_FORCE 0x00001000u

// Holds the device (named by its device name, e.g. "BKL1:") at least at `state` until the
// requirement is released or its process ends.
HANDLE SetPowerRequirement(LPVOID device, CEDEVICE_POWER_STATE state, ULONG deviceFlags,
                           LPVOID systemState, ULONG stateFlags);
DWORD ReleasePowerRequirement(HANDLE requirement);
// Sets the state that applies when no requirement asks for more; PwrDeviceUnspecified (-1)
// hands the device back to the power manager (D0 while the user is active, else D4).
DWORD SetDevicePower(LPVOID device, DWORD deviceFlags, CEDEVICE_POWER_STATE state);

#define POWER_STATE_ON 0x00010000u
#define POWER_STATE_SUSPEND 0x00200000u
// The system power state's name ("on" or "suspend") and flags.
DWORD GetSystemPowerState(LPWSTR name, DWORD chars, PDWORD flags);

#define SEE_MASK_NOCLOSEPROCESS 0x00000040u
#define SEE_MASK_FLAG_NO_UI 0x00000400u
typedef struct _SHELLEXECUTEINFO {
  DWORD cbSize;
  ULONG fMask;
  HWND hwnd;
  LPCWSTR lpVerb;
  LPCWSTR lpFile;
  LPCWSTR lpParameters;
  LPCWSTR lpDirectory;
  int nShow;
  HINSTANCE hInstApp;
  LPVOID lpIDList;
  LPCWSTR lpClass;
  HKEY hkeyClass;
  DWORD dwHotKey;
  HANDLE hIcon;
  HANDLE hProcess;
} SHELLEXECUTEINFO, *LPSHELLEXECUTEINFO;
// Starts a mapped program, or the program that a ".lnk" file of the device names.
BOOL ShellExecuteEx(LPSHELLEXECUTEINFO info);
#define ShellExecuteExW ShellExecuteEx

// The platform's own query that the keypad asks before the long Pound locks the screen
// (journaled; the device setting platform.query239 is its answer, 1 when unset).
DWORD CeHostPlatformQuery(DWORD argument);

#ifdef __cplusplus
}  // extern "C"
#endif

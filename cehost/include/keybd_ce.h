// The window system's keyboard-driver interface: the seven entry points a keyboard driver
// exports (by plain name) and the event callback through which it hands keys over.
#pragma once
#include "windef_ce.h"

#ifdef __cplusplus
extern "C" {
#endif

// A key for the window system: the virtual key with its flag bits in the high bits, the
// scan code and the key's state (KEY_STATE_DOWN for a press, 0 for a release). The driver
// also calls it once with (KEYBD_DRIVER_READY, 0, 0) at the end of its initialisation.
typedef BOOL (*PFN_KEYBD_EVENT_CALLBACK)(UINT code, UINT scanCode, UINT state);

#define KEY_STATE_DOWN 0x80u
#define KEYBD_DRIVER_READY 0x10000u
#define KEY_FLAG_REPEAT 0x1000000u       // an auto-repeat, or a key given while the backlight is off
#define KEY_SHIFT_NO_CHARACTER 0x10000u  // VKeyToUnicode: the key gives no character

// Key-state array: one byte per virtual key.
#define KEY_STATE_ARRAY_BYTES 256
#define KEY_STATE_TOGGLED 0x01u
#define KEY_STATE_GOT_DOWN 0x02u
#define KEY_STATE_PREV_DOWN 0x40u

// Information ids of KeybdDriverGetInfo and KeybdDriverSetMode.
#define KBDI_VKEY_TO_UNICODE_INFO_ID 0  // out: UINT[2]
#define KBDI_AUTOREPEAT_INFO_ID 1       // out: INT32[4] {delay ms, rate per s, -1, -1}; SetMode in: INT32[2]
#define KBDI_AUTOREPEAT_SELECTIONS_INFO_ID 2  // out: INT32[4] {min delay, max delay, min rate, max rate}
#define KBDI_KEYBOARD_ENABLE_FLAGS 3    // out: UINT

typedef BOOL (*PFN_KeybdDriverInitializeEx)(PFN_KEYBD_EVENT_CALLBACK callback);
typedef BOOL (*PFN_KeybdDriverInitStates)(void* keyboard, BYTE* keyState);
typedef BOOL (*PFN_KeybdDriverGetInfo)(void* keyboard, UINT id, void* out);
typedef BOOL (*PFN_KeybdDriverSetMode)(void* keyboard, UINT id, void* record);
typedef UINT (*PFN_KeybdDriverMapVirtualKey)(UINT code, UINT kind);
typedef BOOL (*PFN_KeybdDriverVKeyToUnicode)(UINT vk, UINT eventFlags, BYTE* keyState, void* toUnicodeState,
                                             UINT count, UINT* outFlags, UINT* outCharacter);
typedef void (*PFN_KeybdDriverPowerHandler)(BOOL off);

// What a keyboard driver defines (exported by plain name).
#define KEYBD_DRIVER_EXPORT __attribute__((visibility("default")))
KEYBD_DRIVER_EXPORT BOOL KeybdDriverInitializeEx(PFN_KEYBD_EVENT_CALLBACK callback);
KEYBD_DRIVER_EXPORT BOOL KeybdDriverInitStates(void* keyboard, BYTE* keyState);
KEYBD_DRIVER_EXPORT BOOL KeybdDriverGetInfo(void* keyboard, UINT id, void* out);
KEYBD_DRIVER_EXPORT BOOL KeybdDriverSetMode(void* keyboard, UINT id, void* record);
KEYBD_DRIVER_EXPORT UINT KeybdDriverMapVirtualKey(UINT code, UINT kind);
KEYBD_DRIVER_EXPORT BOOL KeybdDriverVKeyToUnicode(UINT vk, UINT eventFlags, BYTE* keyState, void* toUnicodeState,
                                                  UINT count, UINT* outFlags, UINT* outCharacter);
KEYBD_DRIVER_EXPORT void KeybdDriverPowerHandler(BOOL off);

#ifdef __cplusplus
}  // extern "C"
#endif

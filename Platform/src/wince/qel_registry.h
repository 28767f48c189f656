// The library's registry access: its settings and the audio-state values under
// HKEY_CURRENT_USER\Software\Tarvell\VOIP. Every operation returns 1 done, 0 failed; a failed
// read leaves the registry's error as the thread's last error (ERROR_FILE_NOT_FOUND for a
// missing key or value; see QelIms_RegistryStorageFailed).
#pragma once
#include <stdint.h>

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

// Size of the buffer every read fills: a value's raw bytes, a text as UTF-16 with its zero.
#define QEL_REGISTRY_VALUE_BYTES 256

// Creates or opens the key below HKEY_CURRENT_USER and writes the value as a DWORD.
int QelIms_Create_Open_SetRegistry(LPCWSTR keyPath, LPCWSTR valueName, const uint16_t* value);
// Reads one value of Software\Tarvell\VOIP into `out` (QEL_REGISTRY_VALUE_BYTES bytes).
int QelIms_GetRegistry(LPCWSTR valueName, void* out);
// Reads one value of a key below HKEY_CURRENT_USER (null: Software\Tarvell\VOIP) into `out`
// (QEL_REGISTRY_VALUE_BYTES bytes); key path and value name are 8-bit texts.
int QelIms_GetRegistryValue(const char* keyPath, const char* valueName, void* out);
// Whether the last failed read of this thread failed because the registry could not be used
// (its storage unreadable, the device's file system full), not because the value is missing.
int QelIms_RegistryStorageFailed(void);
// Writes VoipSound twice, first the opposite value, so that a watcher always sees a change.
int QelIms_SetVoipSound(uint32_t value);
// Writes EchoCancellor: 1 for any value but 0.
int QelIms_SetEchoCancellor(uint32_t value);
// The call's audio state as a call's media starts (1) or ends (0): EchoCancellor, then
// VoipSound, as the two calls above write them, in one registry transaction (one commit, one
// wake-up of each watcher). 1 when both were written.
int qel_set_call_audio(uint32_t value);

#ifdef __cplusplus
}
#endif

// The power-state names and helpers the light services share.
#pragma once
#include "windows.h"

namespace zeft {

extern const WCHAR kBacklight[];
extern const WCHAR kKeyLight[];
extern const WCHAR kDisplay[];

// Sets the device's power state by name; failures are ignored, as the callers ask.
void set_power(const WCHAR* device, CEDEVICE_POWER_STATE state);
// The vibrator's output bit through the set or clear register.
void vibrator(bool on);

}  // namespace zeft

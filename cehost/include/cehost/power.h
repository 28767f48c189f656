// The device's power manager as the models need it: the user's activity, the system power
// state, the effective power state of each device, and devices that are made to fail.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cehost::power {

// A device runs at its set state (SetDevicePower; unset or -1: D0 while the user is active,
// else D4), raised by the requirements held for it. 0 to 4 for D0 to D4.
int device_state(std::string_view device);

// Applies the backlight's ("BKL1:") state to `BKLState` under HKLM \Drivers\BuiltIn\Battery
// (0 for D3 and D4, else 1) when it changed since the last time. The power calls do this
// themselves; cehost-sim does it after a user or requirement change.
void refresh();
// The processes that hold a requirement now (those that ended are swept first): when one of
// them ends, refresh() applies what its requirements no longer hold.
std::vector<int32_t> requirement_holders();

bool user_active();
bool set_user_active(bool active);

// The system power state: on or suspended (GetSystemPowerState). Each change moves
// Notice::Power, as does each change of the user's activity and each new requirement.
bool system_suspended();
bool set_system_suspended(bool suspended);

// A device made to fail (cehost-sim device NAME fail): its stream device does not open and
// its power calls fail. Names match without regard to case.
bool device_failing(std::string_view device);
bool set_device_failing(std::string_view device, bool failing);

}  // namespace cehost::power

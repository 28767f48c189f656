// The system-on hold: one level that keeps the backlight and the display at D0 through
// power requirements.
#pragma once

namespace zeft {

// Releases the requirements still held (the library is going away).
void system_hold_release();

}  // namespace zeft

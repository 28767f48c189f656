// The device clock at the driver's start.
#pragma once

// Sets the device clock to 2007-09-20 12:00:00 UTC only when it is plainly unset (a date
// before 2007); a clock that was set is never moved back. True when it set the clock.
bool StreamSetClockWhenUnset();

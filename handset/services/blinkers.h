// The three blinkers (backlight, key light, vibrator): each runs a thread that switches its
// output on and off while its flag is set, and waits on its stop event so that a stop is seen
// at once and the thread can be joined.
#pragma once

namespace zeft {

enum BlinkerId : unsigned { kBlinkBacklight = 0, kBlinkKeyLight, kBlinkVibrator, kBlinkerCount };

// Starts the blinker's thread unless it runs.
void blinker_start(BlinkerId id);
// Clears the flag, signals the stop event and joins the thread; true when it was running.
bool blinker_stop(BlinkerId id);
// Stops every blinker and closes their stop events (the library is going away).
void blinkers_release();

}  // namespace zeft

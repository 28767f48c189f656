// The platform's own windows, as `cehost-shell platform` runs them: the home screen
// ("DesktopExplorerWindow"), the media player ("WMPclass"/"WMPwin") and the phone screen
// ("MSCdial"). Each journals what it receives.
#pragma once
#include <cstdint>

namespace cehost::platform {

constexpr uint32_t kHomeReloadKey = 32835;  // wParam: the home key to reload (113)
constexpr uint32_t kPlayerPause = 33070;
constexpr uint32_t kPlayerResume = 33068;
constexpr uint32_t kPlayStatusPlaying = 3;
constexpr uint32_t kPlayStatusPaused = 2;
constexpr unsigned kMaxDialText = 64;  // characters of the phone screen's dial text

// The media player's PlayStatus (HKLM System\State\Tarvell\WMP); 0 when unset.
uint32_t play_status();
bool set_play_status(uint32_t status);

// Makes the three windows on the calling thread and handles their messages until WM_QUIT;
// false when a window could not be made.
bool run();

}  // namespace cehost::platform

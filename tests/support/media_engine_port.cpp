// Linked into every test program that runs the SIP core: the media engine's port is installed
// before main, as the application installs it at its start. A test that records the core's
// media calls installs its own port over it.
#include "media_port.h"

namespace {
const int g_installed = SIPStack_SetMediaPort(Media_GetPort());
}  // namespace

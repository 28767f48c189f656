// Starting the dialer by its install path, as the settings programs do.
#pragma once
#include "windows.h"

constexpr WCHAR kDialerProgram[] = u"\\Program Files\\Tarvell\\Zelko Dialer\\Dialhub.exe";

// Starts the dialer without a command line and lets go of it at once; a failed start is
// only traced.
void LaunchDialer();

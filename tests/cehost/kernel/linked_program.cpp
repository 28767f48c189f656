// Test helper that links the test library (its DllMain runs around WinMain) and journals:
//   "loadlib"  loads the library by its CE path again and frees it
//   "loop"     runs a message loop until WM_QUIT, then ends with 7
//   "sleep"    has no message queue and sleeps until it is ended
//   anything else ends with 0.
#include <string>

#include "cehost/device.h"
#include "cehost/host.h"
#include "windows.h"

extern "C" int TestLibValue(void);

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPWSTR commandLine, int) {
  const std::string line = cehost::to_utf8(commandLine);
  cehost::device::journal("linked-program winmain %d", TestLibValue());
  if (line == "loadlib") {
    HMODULE lib = LoadLibraryW(u"\\Windows\\TestLib.dll");
    cehost::device::journal("linked-program loaded %s", lib ? "yes" : "no");
    if (lib) FreeLibrary(lib);
  } else if (line == "loop") {
    MSG msg;
    PeekMessageW(&msg, 0, 0, 0, PM_NOREMOVE);  // makes the thread's queue
    cehost::device::journal("linked-program looping");
    while (GetMessageW(&msg, 0, 0, 0) > 0) DispatchMessageW(&msg);
    cehost::device::journal("linked-program quit");
    return 7;
  } else if (line == "sleep") {
    cehost::device::journal("linked-program sleeping");
    for (;;) Sleep(1000);
  }
  return 0;
}

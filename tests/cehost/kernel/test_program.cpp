// Test helper started through CreateProcessW: journals the command line it was given, then
//   "sleep"    waits until it is killed
//   "exit N"   ends with N
//   anything else ends with 0.
#include <stdlib.h>

#include <string>

#include "cehost/device.h"
#include "cehost/host.h"
#include "windows.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPWSTR commandLine, int) {
  std::string line = cehost::to_utf8(commandLine);
  cehost::device::journal("test-program \"%s\"", line.c_str());
  if (line == "sleep") {
    for (;;) Sleep(1000);
  }
  if (line.rfind("exit ", 0) == 0) return atoi(line.c_str() + 5);
  return 0;
}

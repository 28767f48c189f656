// Stand-in for the kernel event-log library "kvlog.dll", loaded into the kernel by the device
// manager: its load and free show in the journal; it logs nothing itself.
#include "cehost/device.h"
#include "windows.h"

extern "C" BOOL WINAPI DllMain(HANDLE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) cehost::device::journal("kvlog attached");
  return TRUE;
}

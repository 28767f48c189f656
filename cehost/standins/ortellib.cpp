// Stand-in for the handset's telephony library "ortellib.dll": ends the cellular call.
#include "cehost/device.h"
#include "cehost/host.h"
#include "cehost/phone.h"
#include "windows.h"

extern "C" {

BOOL WINAPI DllMain(HANDLE, DWORD, LPVOID) { return TRUE; }

// Ends the cellular call (ringing, dialling or connected) before it returns.
DWORD OrtelHangup(DWORD how) {
  cehost::device::journal("OrtelHangup %u", how);
  return cehost::phone::cellular(cehost::phone::Cellular::End) ? 1 : 0;
}

DWORD OrtelCallReleaseExec(DWORD status) {
  cehost::device::journal("OrtelCallReleaseExec 0x%x", status);
  return 1;
}

}  // extern "C"

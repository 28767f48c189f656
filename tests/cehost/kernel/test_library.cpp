// Test helper library loaded through LoadLibraryW: journals DllMain and fails the load when
// the device setting "testlib.fail" is 1.
#include "cehost/device.h"
#include "windows.h"

extern "C" {

BOOL WINAPI DllMain(HANDLE, DWORD reason, LPVOID) {
  cehost::device::journal("testlib %s", reason == DLL_PROCESS_ATTACH ? "attach" : "detach");
  return reason != DLL_PROCESS_ATTACH || cehost::device::setting_u32("testlib.fail", 0) == 0;
}

int TestLibValue(void) { return 42; }

}  // extern "C"

// Stand-in for the platform's sound-script library "OssVcs.dll": journals each call.
#include "cehost/device.h"
#include "cehost/host.h"
#include "windows.h"

extern "C" {

BOOL WINAPI DllMain(HANDLE, DWORD, LPVOID) { return TRUE; }

DWORD PlaySoundScript(LPCWSTR file, LPCWSTR script, LPCWSTR category, DWORD, DWORD) {
  cehost::device::journal("PlaySoundScript \"%s\" \"%s\" \"%s\"", cehost::to_utf8(file).c_str(),
                          cehost::to_utf8(script).c_str(), cehost::to_utf8(category).c_str());
  return 0;
}

DWORD StopEventSounds(void) {
  cehost::device::journal("StopEventSounds");
  return 0;
}

}  // extern "C"

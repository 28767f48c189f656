// Stand-in for the platform's own dial parser "DialPars.Dll": journals each call and
// answers what the tool set (`cehost-shell parser result N`).
#include "cehost/device.h"
#include "cehost/host.h"
#include "dialparser_ce.h"
#include "windows.h"

extern "C" {

BOOL WINAPI DllMain(HANDLE, DWORD, LPVOID) { return TRUE; }

DWORD WINAPI PreprocessDialRequest(HWND window, LPCWSTR number, DWORD flags) {
  DWORD result = cehost::device::setting_u32("parser.result", 0);
  cehost::device::journal("DialPars PreprocessDialRequest 0x%x \"%s\" %u -> %u", window,
                          cehost::to_utf8(number).c_str(), flags, result);
  return result;
}

BOOL WINAPI IsImmediateDialRequestRequired(LPCWSTR number) {
  cehost::device::journal("DialPars IsImmediateDialRequestRequired \"%s\" -> 0",
                          cehost::to_utf8(number).c_str());
  return FALSE;
}

DWORD WINAPI PhExtFormatPhoneNumber(LPCWSTR number, LPWSTR, DWORD size, DWORD flags) {
  cehost::device::journal("DialPars PhExtFormatPhoneNumber \"%s\" %u %u -> 0",
                          cehost::to_utf8(number).c_str(), size, flags);
  return 0;
}

}  // extern "C"

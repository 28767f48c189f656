// The phone screen's dial-parser plug-in: a number dialled while VoIP is usable goes to the
// VoIP dialer instead of the cellular network, and the two service codes open the hidden
// settings programs. Everything else is the platform parser's.
#include "dial_to_dialer.h"
#include "dialer_window.h"
#include "dialparser_ce.h"
#include "platform_parser.h"
#include "service_codes.h"
#include "windows.h"

namespace {

DWORD platform_preprocess(HWND window, LPCWSTR number, DWORD flags) {
  const PlatformParser& parser = GetPlatformParser();
  return parser.preprocess ? parser.preprocess(window, number, flags) : 1;
}

void start_program(LPCWSTR path) {
  PROCESS_INFORMATION started{};
  if (!CreateProcessW(path, nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &started)) return;
  CloseHandle(started.hProcess);
  CloseHandle(started.hThread);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) BOOL WINAPI DllMain(HANDLE, DWORD, LPVOID) { return TRUE; }

// 2 when the VoIP dialer took the number; otherwise the platform parser's answer.
__attribute__((visibility("default"))) DWORD WINAPI PreprocessDialRequest(HWND window, LPCWSTR number,
                                                                          DWORD flags) {
  if (RouteToDialer(number)) return 2;
  return platform_preprocess(window, number, flags);
}

// A service code opens its program and needs no dial; anything else is the platform's.
__attribute__((visibility("default"))) BOOL WINAPI IsImmediateDialRequestRequired(LPCWSTR number) {
  if (LPCWSTR program = ServiceProgramFor(number)) {
    start_program(program);
    return FALSE;
  }
  const PlatformParser& parser = GetPlatformParser();
  return parser.immediate ? parser.immediate(number) : FALSE;
}

__attribute__((visibility("default"))) DWORD WINAPI PhExtFormatPhoneNumber(LPCWSTR number, LPWSTR formatted,
                                                                           DWORD size, DWORD flags) {
  const PlatformParser& parser = GetPlatformParser();
  return parser.format ? parser.format(number, formatted, size, flags) : 0;
}

}  // extern "C"

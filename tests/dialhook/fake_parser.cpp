// A platform dial parser that keeps the arguments of its last call, so a test can see that the
// plug-in forwards them unchanged.
#include "dialparser_ce.h"
#include "windows.h"

namespace {
struct FormatCall {
  LPCWSTR number = nullptr;
  LPWSTR formatted = nullptr;
  DWORD size = 0, flags = 0;
  int calls = 0;
};
FormatCall g_format;
HWND g_preprocessWindow = 0;
DWORD g_preprocessFlags = 0;
LPCWSTR g_preprocessNumber = nullptr;
}  // namespace

extern "C" {

DWORD WINAPI PreprocessDialRequest(HWND window, LPCWSTR number, DWORD flags) {
  g_preprocessWindow = window;
  g_preprocessNumber = number;
  g_preprocessFlags = flags;
  return 0x51;
}

BOOL WINAPI IsImmediateDialRequestRequired(LPCWSTR) { return 0x61; }

DWORD WINAPI PhExtFormatPhoneNumber(LPCWSTR number, LPWSTR formatted, DWORD size, DWORD flags) {
  g_format = {number, formatted, size, flags, g_format.calls + 1};
  return 0x71;
}

// For the test: what the last calls received.
void FakeParserLastFormat(LPCWSTR* number, LPWSTR* formatted, DWORD* size, DWORD* flags, int* calls) {
  *number = g_format.number;
  *formatted = g_format.formatted;
  *size = g_format.size;
  *flags = g_format.flags;
  *calls = g_format.calls;
}

void FakeParserLastPreprocess(HWND* window, LPCWSTR* number, DWORD* flags) {
  *window = g_preprocessWindow;
  *number = g_preprocessNumber;
  *flags = g_preprocessFlags;
}

}  // extern "C"

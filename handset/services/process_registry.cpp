// Ending a program by its full path, and flushing the registry.
#include "zeft_svcs.h"

namespace {

// Exact, case-sensitive comparison of a NUL-terminated path with a module name of at most
// MAX_PATH characters.
bool same_path(const WCHAR* path, const WCHAR (&module)[MAX_PATH]) {
  for (size_t i = 0; i < MAX_PATH; ++i) {
    if (path[i] != module[i]) return false;
    if (path[i] == 0) return true;
  }
  return false;
}

constexpr DWORD kEndWaitMs = 5000;

}  // namespace

int ZeftKillProcess(const WCHAR* exePath) {
  if (!exePath) return 0;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (!snapshot || snapshot == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  int ended = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more && !ended; more = Process32NextW(snapshot, &entry)) {
    if (!same_path(exePath, entry.szExeFile)) continue;
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, entry.th32ProcessID);
    if (process) {
      TerminateProcess(process, 0);
      WaitForSingleObject(process, kEndWaitMs);
      CloseHandle(process);
    }
    ended = 1;
  }
  CloseToolhelp32Snapshot(snapshot);
  return ended;
}

int ZeftFlush() {
  RegFlushKey(HKEY_CURRENT_USER);
  RegFlushKey(HKEY_LOCAL_MACHINE);
  RegFlushKey(HKEY_USERS);
  RegFlushKey(HKEY_CLASSES_ROOT);
  CeFlushRegistry(0);
  return 1;
}

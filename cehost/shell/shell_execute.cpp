// Shell execution: a mapped program, or the target of a ".lnk" shortcut of the device
// ("LENGTH#TARGET [ARGUMENTS]", the target quoted when it holds blanks).
#include <stdio.h>

#include <string>

#include "cehost/device.h"
#include "cehost/host.h"
#include "shell_ce.h"
#include "windows.h"

using namespace cehost;

namespace {

constexpr size_t kMaxShortcutBytes = 1024;

bool ends_with_lnk(std::u16string_view path) {
  if (path.size() < 4) return false;
  std::u16string_view tail = path.substr(path.size() - 4);
  const char16_t* lnk = u".lnk";
  for (size_t i = 0; i < 4; ++i) {
    char16_t c = tail[i];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    if (c != lnk[i]) return false;
  }
  return true;
}

// Reads the shortcut's target and arguments; false when the file is missing or malformed.
bool read_shortcut(std::u16string_view path, std::u16string* target, std::u16string* args) {
  std::string file = device_path(path);
  FILE* f = file.empty() ? nullptr : fopen(file.c_str(), "rb");
  if (!f) return false;
  char buffer[kMaxShortcutBytes + 1];
  size_t n = fread(buffer, 1, kMaxShortcutBytes + 1, f);
  fclose(f);
  if (n > kMaxShortcutBytes) return false;
  std::string text(buffer, n);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  size_t hash = text.find('#');
  if (hash == std::string::npos || hash == 0 || hash > 4) return false;
  for (size_t i = 0; i < hash; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  std::string rest = text.substr(hash + 1);
  size_t length = std::stoul(text.substr(0, hash));
  if (length < rest.size()) rest.resize(length);
  std::string program;
  if (!rest.empty() && rest[0] == '"') {
    size_t close = rest.find('"', 1);
    if (close == std::string::npos) return false;
    program = rest.substr(1, close - 1);
    rest = rest.substr(close + 1);
  } else {
    size_t blank = rest.find(' ');
    program = rest.substr(0, blank);
    rest = blank == std::string::npos ? std::string() : rest.substr(blank);
  }
  size_t start = rest.find_first_not_of(' ');
  *target = to_utf16(program);
  *args = to_utf16(start == std::string::npos ? std::string() : rest.substr(start));
  return !program.empty();
}

}  // namespace

extern "C" {

BOOL ShellExecuteEx(LPSHELLEXECUTEINFO info) {
  if (!info || info->cbSize != sizeof(SHELLEXECUTEINFO) || !info->lpFile || !*info->lpFile ||
      std::u16string_view(info->lpFile).size() >= MAX_PATH) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::u16string program = info->lpFile;
  std::u16string args = info->lpParameters ? info->lpParameters : u"";
  if (ends_with_lnk(program)) {
    std::u16string linkArgs;
    if (!read_shortcut(program, &program, &linkArgs)) {
      device::journal("ShellExecuteEx %s: no shortcut", to_utf8(info->lpFile).c_str());
      SetLastError(ERROR_FILE_NOT_FOUND);
      return FALSE;
    }
    // The caller's parameters follow those of the shortcut.
    if (!linkArgs.empty()) args = args.empty() ? linkArgs : linkArgs + u" " + args;
  }
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.c_str(), args.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      nullptr, &pi))
    return FALSE;
  CloseHandle(pi.hThread);
  if (info->fMask & SEE_MASK_NOCLOSEPROCESS) {
    info->hProcess = pi.hProcess;
  } else {
    CloseHandle(pi.hProcess);
    info->hProcess = 0;
  }
  return TRUE;
}

}  // extern "C"

#include "debug_log.h"

#include <stdarg.h>

#include <mutex>
#include <string>

namespace {

constexpr WCHAR kLogPath[] = u"\\voip_debugmsg.txt";
constexpr size_t kMinCap = 4096;

std::mutex g_lock;
// Guarded by g_lock:
HANDLE g_file = INVALID_HANDLE_VALUE;
size_t g_bytes = 0;
size_t g_cap = kDebugLogDefaultCap;

HANDLE create_file() {
  return CreateFileW(kLogPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, 0);
}

bool write_all(const WCHAR* text, size_t chars) {
  DWORD written = 0;
  const DWORD bytes = static_cast<DWORD>(chars * sizeof(WCHAR));
  if (!WriteFile(g_file, text, bytes, &written, nullptr)) return false;
  g_bytes += written;
  return true;
}

// Keeps the newest half of the log, from the start of a line, in a file made anew.
void drop_oldest_half() {
  CloseHandle(g_file);
  std::u16string kept;
  HANDLE in = CreateFileW(kLogPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, 0);
  if (in != INVALID_HANDLE_VALUE) {
    const DWORD size = GetFileSize(in, nullptr);
    std::u16string all(size == INVALID_FILE_SIZE ? 0 : size / sizeof(WCHAR), u'\0');
    DWORD read = 0;
    if (!all.empty() && ReadFile(in, all.data(), static_cast<DWORD>(all.size() * sizeof(WCHAR)), &read, nullptr)) {
      all.resize(read / sizeof(WCHAR));
      const size_t newline = all.find(u'\n', all.size() / 2);
      if (newline != std::u16string::npos) kept = all.substr(newline + 1);
    }
    CloseHandle(in);
  }
  g_file = create_file();
  g_bytes = 0;
  if (g_file != INVALID_HANDLE_VALUE && !kept.empty()) write_all(kept.data(), kept.size());
}

}  // namespace

bool DebugLogCreate() {
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_file != INVALID_HANDLE_VALUE) CloseHandle(g_file);
  g_file = create_file();
  g_bytes = 0;
  return g_file != INVALID_HANDLE_VALUE;
}

void DebugLogClose() {
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_file != INVALID_HANDLE_VALUE) CloseHandle(g_file);
  g_file = INVALID_HANDLE_VALUE;
}

void DebugLogSetCap(size_t bytes) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_cap = bytes < kMinCap ? kMinCap : bytes;
}

void DebugLog(LPCWSTR format, ...) {
  if (!format) return;
  WCHAR line[kDebugLogLineChars];
  va_list args;
  va_start(args, format);
  const HRESULT result = StringCchVPrintfW(line, kDebugLogLineChars, format, args);
  va_end(args);
  size_t chars = wcslen(line);
  const size_t formatChars = wcslen(format);
  // A cut line still ends where its caller ended it, so the next line starts on its own.
  if (result == STRSAFE_E_INSUFFICIENT_BUFFER && formatChars >= 2 && chars >= 2 &&
      format[formatChars - 2] == u'\r' && format[formatChars - 1] == u'\n') {
    line[chars - 2] = u'\r';
    line[chars - 1] = u'\n';
  }
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_file == INVALID_HANDLE_VALUE || chars == 0) return;
  if (g_bytes + chars * sizeof(WCHAR) > g_cap) drop_oldest_half();
  if (g_file != INVALID_HANDLE_VALUE) write_all(line, chars);
}

void DebugOutput(LPCWSTR format, ...) {
  if (!format) return;
  WCHAR line[kDebugLogLineChars];
  va_list args;
  va_start(args, format);
  StringCchVPrintfW(line, kDebugLogLineChars, format, args);
  va_end(args);
  OutputDebugStringW(line);
}

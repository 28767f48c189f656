// Finding, deleting files and removing folders on the device's CE paths.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cehost/host.h"
#include "filesys_ce.h"
#include "windows.h"

using namespace cehost;

namespace {

struct FindState {
  std::vector<WIN32_FIND_DATAW> entries;
  size_t next = 0;
};

char16_t lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c; }

// '*' any run, '?' one character; without regard to case.
bool matches(std::u16string_view pattern, std::u16string_view name) {
  if (pattern == u"*.*") return true;
  size_t p = 0, n = 0, starP = std::u16string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == u'?' || lower(pattern[p]) == lower(name[n]))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == u'*') {
      starP = p++;
      starN = n;
    } else if (starP != std::u16string_view::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*') ++p;
  return p == pattern.size();
}

FILETIME file_time(const timespec& t) {
  // 100-ns intervals since 1601-01-01.
  uint64_t v = (static_cast<uint64_t>(t.tv_sec) + 11644473600ull) * 10000000ull +
               static_cast<uint64_t>(t.tv_nsec) / 100;
  return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

DWORD error_of(int err) {
  switch (err) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case ENOTEMPTY:
    case EEXIST:
      return ERROR_DIR_NOT_EMPTY;
    default:
      return ERROR_ACCESS_DENIED;
  }
}

bool take_next(FindState& state, LPWIN32_FIND_DATAW data) {
  if (state.next >= state.entries.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return false;
  }
  *data = state.entries[state.next++];
  return true;
}

// The device file of a CE path, or empty (ERROR_PATH_NOT_FOUND set) when it has none.
std::string host_path(LPCWSTR path) {
  if (!path || !*path || std::u16string_view(path).size() >= MAX_PATH) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return std::string();
  }
  std::string file = device_path(std::u16string_view(path));
  if (file.empty()) SetLastError(ERROR_PATH_NOT_FOUND);
  return file;
}

}  // namespace

extern "C" {

HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data) {
  if (!data || !pattern) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::u16string_view text(pattern);
  size_t cut = text.find_last_of(u"\\/");
  std::u16string folder(cut == std::u16string_view::npos ? u"" : text.substr(0, cut));
  std::u16string_view namePattern = cut == std::u16string_view::npos ? text : text.substr(cut + 1);
  std::string dirPath = host_path(folder.empty() ? u"\\" : folder.c_str());
  if (dirPath.empty()) return INVALID_HANDLE_VALUE;
  DIR* dir = opendir(dirPath.c_str());
  if (!dir) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  auto* state = new FindState();
  while (dirent* entry = readdir(dir)) {
    if (!strcmp(entry->d_name, ".") || !strcmp(entry->d_name, "..")) continue;
    std::u16string name = to_utf16(entry->d_name);
    if (name.size() >= MAX_PATH || !matches(namePattern, name)) continue;
    struct stat st;
    if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    WIN32_FIND_DATAW found{};
    found.dwFileAttributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    found.ftCreationTime = found.ftLastAccessTime = found.ftLastWriteTime = file_time(st.st_mtim);
    found.nFileSizeHigh = static_cast<DWORD>(static_cast<uint64_t>(st.st_size) >> 32);
    found.nFileSizeLow = static_cast<DWORD>(st.st_size);
    memcpy(found.cFileName, name.data(), name.size() * sizeof(WCHAR));
    state->entries.push_back(found);
  }
  closedir(dir);
  HANDLE h = state->entries.empty() ? 0 : handle_new(HandleKind::Find, state);
  if (!h || !take_next(*state, data)) {
    SetLastError(state->entries.empty() ? ERROR_FILE_NOT_FOUND : ERROR_NOT_ENOUGH_MEMORY);
    delete state;
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

BOOL FindNextFileW(HANDLE find, LPWIN32_FIND_DATAW data) {
  auto* state = static_cast<FindState*>(handle_object(find, HandleKind::Find));
  if (!state || !data) {
    SetLastError(state ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return take_next(*state, data) ? TRUE : FALSE;
}

BOOL FindClose(HANDLE find) {
  auto* state = static_cast<FindState*>(handle_object(find, HandleKind::Find));
  if (!state || !handle_free(find, HandleKind::Find)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  delete state;
  return TRUE;
}

BOOL DeleteFileW(LPCWSTR path) {
  std::string file = host_path(path);
  if (file.empty()) return FALSE;
  struct stat st;
  if (lstat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (unlink(file.c_str()) != 0) {
    SetLastError(error_of(errno));
    return FALSE;
  }
  return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR path) {
  std::string file = host_path(path);
  if (file.empty()) return FALSE;
  if (file == device_dir("fs") || rmdir(file.c_str()) != 0) {
    SetLastError(file == device_dir("fs") ? ERROR_ACCESS_DENIED : error_of(errno));
    return FALSE;
  }
  return TRUE;
}

}  // extern "C"

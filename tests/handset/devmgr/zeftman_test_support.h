// What the device manager's tests share: registry values set and read in one line, the keys
// injected (the input journal), the handlers' process state around each test, and the
// registry watches a process holds.
#pragma once
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cehost/host.h"
#include "windows.h"

namespace zefttest {

constexpr DWORD kMissing = 9999;  // what dword() gives for a value that is not there

inline void set(HKEY root, const char16_t* key, const char16_t* name, DWORD value) {
  ASSERT_EQ(RegistrySetDWORD(root, key, name, value), S_OK);
}
inline void set(HKEY root, const char16_t* key, const char16_t* name, const std::u16string& value) {
  ASSERT_EQ(RegistrySetString(root, key, name, value.c_str()), S_OK);
}
inline void remove_value(HKEY root, const char16_t* key, const char16_t* name) {
  HKEY opened = 0;
  if (RegOpenKeyExW(root, key, 0, KEY_ALL_ACCESS, &opened) != ERROR_SUCCESS) return;
  RegDeleteValueW(opened, name);
  RegCloseKey(opened);
}
inline DWORD dword(HKEY root, const char16_t* key, const char16_t* name) {
  DWORD value = 0;
  return RegistryGetDWORD(root, key, name, &value) == S_OK ? value : kMissing;
}
inline std::string text(HKEY root, const char16_t* key, const char16_t* name) {
  WCHAR value[1024] = {};
  return RegistryGetString(root, key, name, value, 1024) == S_OK ? cehost::to_utf8(value) : "(missing)";
}

// The keys injected after `mark` (a byte offset of the input journal): "0xVK down|up[ silent]".
inline std::string input_journal_path() { return cehost::device_dir("run") + "/input-journal"; }
inline size_t input_mark() {
  std::ifstream in(input_journal_path(), std::ios::ate);
  return in ? static_cast<size_t>(in.tellg()) : 0;
}
inline std::vector<std::string> keys_since(size_t mark) {
  std::vector<std::string> out;
  std::ifstream in(input_journal_path());
  if (!in) return out;
  in.seekg(static_cast<std::streamoff>(mark));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string time, pid, vk, direction, word;
    fields >> time >> pid >> vk >> direction >> word;
    out.push_back(vk + " " + direction + (word == "silent" ? " silent" : ""));
  }
  return out;
}

// The headset profile file the auto-answer reads its delay from.
inline std::string headset_profile_path() {
  return cehost::device_path(u"\\Application Data\\Profiles\\Headset.prof.xml");
}
inline void write_profile(const std::string& content) {
  const std::string path = headset_profile_path();
  const std::string dir = path.substr(0, path.rfind('/'));
  mkdir(dir.substr(0, dir.rfind('/')).c_str(), 0700);
  mkdir(dir.c_str(), 0700);
  std::ofstream(path, std::ios::trunc) << content;
}
inline std::string profile_with_delay(const std::string& delay) {
  return "<profile><settings><headset><answer name=\"auto\" delay=\"" + delay + "\"/></headset></settings></profile>";
}
inline void remove_profile() { remove(headset_profile_path().c_str()); }

// Watches of process `pid` recorded in the registry database.
inline int watch_rows(int pid) {
  sqlite3* db = nullptr;
  int rows = -1;
  const std::string path = cehost::device_dir("registry") + "/registry.db";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    const std::string sql = "SELECT COUNT(*) FROM watches WHERE pid=" + std::to_string(pid);
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      rows = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return rows;
}

}  // namespace zefttest

// What the sipua tests share: the VoIP profile's registry values and reading a whole file.
#pragma once
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "test_support.h"
#include "windows.h"
#include "voip_registry.h"

namespace sipuatest {

// Sets one text value of the profile (HKCU\Software\Tarvell\VOIP) of the test's device.
inline void set_registry(const char16_t* name, const char16_t* text) {
  HKEY key = 0;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, reinterpret_cast<LPCWSTR>(kVoipProfileKey), 0, nullptr, 0, 0,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  std::u16string value(text);
  ASSERT_EQ(RegSetValueExW(key, reinterpret_cast<LPCWSTR>(name), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>((value.size() + 1) * 2)),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Waits for a line of sipua's output after `from` matching `pattern`; its first group (the
// whole match without one), or "" after a failure. `out` is all the output read so far.
inline std::string wait_line(imstest::ChildProcess* sipua, std::string* out, const std::string& pattern,
                             size_t from = 0, int ms = 15000) {
  const std::regex line(pattern);
  for (int waited = 0; waited <= ms; waited += 50) {
    *out = sipua->read_available();
    std::smatch match;
    const std::string fresh = out->substr(std::min(from, out->size()));
    if (std::regex_search(fresh, match, line)) return match.size() > 1 ? match[1].str() : match[0].str();
    usleep(50000);
  }
  ADD_FAILURE() << "no line " << pattern << " in\n" << out->substr(std::min(from, out->size()));
  return {};
}

// CPU time a process has used, in seconds.
inline double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; fields >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stol(field);
  return static_cast<double>(ticks) / sysconf(_SC_CLK_TCK);
}

}  // namespace sipuatest

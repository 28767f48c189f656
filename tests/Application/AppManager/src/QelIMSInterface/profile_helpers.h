// Writes the VoIP profile of the test's device as the settings program does: text values.
#pragma once
#include <windows.h>

#include <map>
#include <string>

#include "voip_registry.h"

namespace imstest {

inline std::u16string widen_ascii(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Replaces the whole profile with `values` (name, text).
inline void set_profile(const std::map<std::string, std::string>& values) {
  const std::u16string key = kVoipProfileKey;
  RegDeleteKeyW(HKEY_CURRENT_USER, key.c_str());
  HKEY k;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr) != ERROR_SUCCESS)
    return;
  for (const auto& [name, text] : values) {
    const std::u16string wideName = widen_ascii(name);
    const std::u16string wide = widen_ascii(text);
    RegSetValueExW(k, wideName.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                   static_cast<DWORD>((wide.size() + 1) * 2));
  }
  RegCloseKey(k);
}

}  // namespace imstest

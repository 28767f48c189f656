// A second process for the registry tests: reads commands from standard input, one a line,
// and answers each with "done COMMAND N" (N: the registry's result) on standard output:
//   set KEY NAME VALUE   writes the DWORD VALUE to HKCU\KEY NAME
//   flush                RegFlushKey(HKEY_CURRENT_USER)
// It stays until its input ends or it is killed.
#include <stdio.h>
#include <stdlib.h>

#include <iostream>
#include <sstream>
#include <string>

#include "cehost/host.h"
#include "windows.h"

int main() {
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream words(line);
    std::string command, key, name;
    unsigned long value = 0;
    words >> command;
    LONG rc = ERROR_INVALID_PARAMETER;
    if (command == "set" && (words >> key >> name >> value)) {
      const DWORD dword = static_cast<DWORD>(value);
      HKEY opened = 0;
      rc = RegCreateKeyExW(HKEY_CURRENT_USER, cehost::to_utf16(key).c_str(), 0, nullptr, 0, 0, nullptr, &opened,
                           nullptr);
      if (rc == ERROR_SUCCESS) {
        rc = RegSetValueExW(opened, cehost::to_utf16(name).c_str(), 0, REG_DWORD,
                            reinterpret_cast<const BYTE*>(&dword), sizeof dword);
        RegCloseKey(opened);
      }
    } else if (command == "flush") {
      rc = RegFlushKey(HKEY_CURRENT_USER);
    }
    printf("done %s %ld\n", command.c_str(), static_cast<long>(rc));
    fflush(stdout);
  }
  return 0;
}

// The state of a new device folder, for fixtures of a test program that runs many tests in one
// process (run whole or shuffled): each starts without the values earlier tests wrote.
#pragma once
#include <sqlite3.h>

#include "cehost/device.h"
#include "windows.h"

namespace imstest {

// Deletes every key and value under HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER (a new device's
// registry is empty); false when one of them stays.
inline bool clear_registry() {
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    for (;;) {
      WCHAR name[256];
      DWORD chars = sizeof name / sizeof name[0];
      const LONG rc = RegEnumKeyExW(root, 0, name, &chars, nullptr, nullptr, nullptr, nullptr);
      if (rc == ERROR_NO_MORE_ITEMS) break;
      if (rc != ERROR_SUCCESS || RegDeleteKeyW(root, name) != ERROR_SUCCESS) return false;
    }
    for (;;) {
      WCHAR name[256];
      DWORD chars = sizeof name / sizeof name[0];
      const LONG rc = RegEnumValueW(root, 0, name, &chars, nullptr, nullptr, nullptr, nullptr);
      if (rc == ERROR_NO_MORE_ITEMS) break;
      if (rc != ERROR_SUCCESS || RegDeleteValueW(root, name) != ERROR_SUCCESS) return false;
    }
  }
  return true;
}

// Forgets every program and library mapped so far (a new device maps none).
inline bool clear_program_map() {
  return cehost::device::with_db(
      true, [](sqlite3* db) { return sqlite3_exec(db, "DELETE FROM programs", nullptr, nullptr, nullptr) == SQLITE_OK; });
}

// Forgets every device setting written so far (the radio's script, the language, ...): a new
// device has none.
inline bool clear_settings() {
  return cehost::device::with_db(
      true, [](sqlite3* db) { return sqlite3_exec(db, "DELETE FROM settings", nullptr, nullptr, nullptr) == SQLITE_OK; });
}

}  // namespace imstest

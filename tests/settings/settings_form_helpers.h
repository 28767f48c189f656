// What the tests of the settings forms share: a parent window for a form built in this
// process, the settings key's texts, typing into a field, and the message pump.
#pragma once
#include <functional>
#include <string>

#include "cehost/host.h"
#include "cehost/device.h"
#include "device_helpers.h"
#include "hang_bound.h"
#include "settings_shell.h"
#include "settings_shell_test_support.h"
#include "windows.h"

namespace settingstest {

constexpr const WCHAR* kUserKey = kVoipProfileKey;

// The device's user-interface language ("1033" English, "1042" Korean) for the next form of
// this process, which asks it as a new program run would.
inline bool set_language(const char* language) {
  ForgetUiLanguageForTests();
  return cehost::device::set_setting("language", language);
}

// A window standing for a form; its children are the fields.
inline HWND make_form() {
  return CreateWindowExW(0, u"STATIC", u"form", WS_VISIBLE, 0, 27, 320, 186, 0, 0, 0, nullptr);
}

// The stored text of a value of the settings key; "(absent)" when there is none.
inline std::string stored(const char16_t* value) {
  WCHAR text[1100] = u"";
  if (FAILED(RegistryGetString(HKEY_CURRENT_USER, kUserKey, value, text, 1100))) return "(absent)";
  return cehost::to_utf8(text);
}
inline void store(const char16_t* value, const std::string& text) {
  RegistrySetString(HKEY_CURRENT_USER, kUserKey, value, cehost::to_utf16(text).c_str());
}

inline void erase(const char16_t* value) {
  HKEY key = 0;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kUserKey, 0, 0, &key) != ERROR_SUCCESS) return;
  RegDeleteValueW(key, value);
  RegCloseKey(key);
}

// Characters typed into a field, as keys would type them ('\b' deletes).
inline void type(HWND form, int id, const std::u16string& keys) {
  for (char16_t ch : keys) SendDlgItemMessageW(form, id, WM_CHAR, ch, 0);
}
inline std::string field(HWND form, int id) {
  WCHAR text[1100] = u"";
  GetDlgItemTextW(form, id, text, 1100);
  return cehost::to_utf8(text);
}

// Handles the messages queued for this thread, up to a quit; true when the quit came.
inline bool pump_pending() {
  MSG msg;
  while (PeekMessageW(&msg, 0, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) return true;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return false;
}

// Handles this thread's messages until `done` (false only when a hang ends the wait).
inline bool pump_until(const std::function<bool()>& done) {
  return imstest::eventually(
      [&] {
        pump_pending();
        return done();
      },
      imstest::kHangMs, 2000);
}

// Handles this thread's messages until the quit (false only when a hang ends the wait).
inline bool pump_to_quit() { return imstest::eventually(pump_pending, imstest::kHangMs, 2000); }

// Runs a dialog program's start in this thread until its form ends; true when the program's
// quit came after.
inline bool run_dialog_program(DLGPROC formProc) {
  const bool ran = InitDialogInstance(0, SW_SHOW, formProc) && pump_to_quit();
  // The next start in this process registers the class again.
  UnregisterClassW(LoadProgramNames(0).windowClass, 0);
  return ran;
}

}  // namespace settingstest

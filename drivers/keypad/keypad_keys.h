// The key delivery, long-press filter and key policy between the key threads and the window
// system, with the state the policy keeps from its registry watches.
#pragma once
#include <atomic>
#include <cstdint>

#include "dialer_window.h"
#include "windows.h"

namespace keypad {

// Handset keys by virtual key.
enum Vk : uint32_t {
  kVkShift = 0x10, kVkControl = 0x11, kVkVideo = 0x11, kVkBack = 0x1B, kVkHome = 0x5B, kVkSoft1 = 0x70,
  kVkSoft2 = 0x71, kVkTalk = 0x72, kVkEnd = 0x73, kVkSideUp = 0x75, kVkSideDown = 0x76, kVkStar = 0x77,
  kVkPound = 0x78, kVkLong79 = 0x79, kVkPowerOff = 0x81, kVkNumLock = 0x90, kVkBrowser = 0xAC, kVkMail = 0xB4,
  kVkHot = 0xC1, kVkProfile = 0xC4, kVkQuiet = 0xC5, kVkLongEnd = 0xC6,
};
constexpr uint32_t kFlagDark = 0x1000000;     // backlight off, or a recording runs
constexpr uint32_t kFlagSpecial = 0x2000000;  // Back, Home and the Windows keys
constexpr uint32_t kVkMask = 0xFFFF;

// Foreground classes.
constexpr int kClassSimPin = -1, kClassHome = 0, kClassStartMenu = 1, kClassPlayer = 3, kClassCamera = 5,
              kClassList = 6, kClassMail = 7, kClassTestMode = 8, kClassShutdown = 9, kClassSimManager = 14,
              kClassLineTest = 15, kClassLoopback = 17, kClassOther = 255;

// Events of KeyEventThread.
enum KeyEvent : unsigned {
  kEvLongHome = 0, kEvMail = 1, kEvLongMail = 2, kEvLongHot = 3, kEvLongStar = 5, kEvLongTalk = 6, kEvVideo = 7,
  kEvDiagnostic = 10, kEvLongAction = 11, kEvLongPound = 15, kEvEnd = 16, kEvLongBack = 17, kEvDialerKey = 18,
  kEvBrowser = 19, kEvEndDown = 20, kKeyEvents = 21,
};

// Watched state, written by the registry callbacks and the foreground watch, read by every
// key thread.
struct Policy {
  std::atomic<int> foreground{kClassHome};
  std::atomic<bool> keysLocked{false}, deviceLocked{false};
  std::atomic<bool> gridView{false}, gridExempt{false};
  std::atomic<bool> anyKey{false}, headset{false}, backlight{true}, recording{false}, contentRun{false};
  std::atomic<uint32_t> lastForegroundSignal{0};
  std::atomic<bool> foregroundSignalled{false};
  HANDLE events[kKeyEvents] = {};
  HANDLE foregroundPress = 0;   // a key was pressed: re-classify now and three more times
  HANDLE foregroundChange = 0;  // `Active Application` changed: re-classify once
  char16_t diagCode[6] = u"TGV58";
};
Policy& policy();

// Delivery (keypad_delivery.cpp).
void deliver_press(uint32_t code, uint32_t scan);
void deliver_release(uint32_t code, uint32_t scan);
void press_and_release(uint32_t code, uint32_t scan = 0);
// The press and release paths of the matrix thread, and its check at each scan without change.
void press_path(uint32_t vk, uint32_t scan, bool firstOfScan);
void release_path(uint32_t vk, uint32_t scan);
void long_check();
// Pulses the Down event of a held Talk, Star or Pound (each scan without a change).
void pulse_held(uint32_t vk);
// Whether the long-press filter holds `vk` now (its auto-repeat is left to the filter).
bool long_holds(uint32_t vk);
// The wake policy for a key pressed while the backlight is off.
void wake_policy(uint32_t vk, uint32_t scan);
// Pulses a named event ("KPD/..." and the like).
void pulse_named(LPCWSTR name);
// Clears the hold, the marks and the history count (a stop of the driver).
void reset_delivery();
uint32_t history_count();
// The diagnostic code from the device setting, checked; the default when it is unusable.
void load_diag_code();

// Key policy (keypad_policy.cpp): true when the policy took the key.
bool key_policy(uint32_t code, bool isLong);
bool dialer_alive();
bool foreground_is(const char16_t* className);
int classify(const char16_t* className);
void signal_event(KeyEvent event, DWORD data = 0);
DWORD phone_status();
// Texts compared without regard to case.
bool same_text(const char16_t* a, const char16_t* b);
// Diallen = 0 and Dialnum = "" under HKLM Software\Tarvell\KeyValue.
void clear_dial_number();
constexpr DWORD kStatusRinging = kPhoneStatusIncoming, kStatusDialling = kPhoneStatusDialling,
                kStatusConnected = kPhoneStatusInCall, kStatusDataCall = kPhoneStatusDataCall;
// Watches and events, made at load and closed at unload.
bool open_policy();
void close_policy();
// Power-off by the profile key.
void power_off();

// Registry helpers (keypad_policy.cpp).
DWORD reg_dword(HKEY root, LPCWSTR key, LPCWSTR name, DWORD fallback);
void reg_set_dword(HKEY root, LPCWSTR key, LPCWSTR name, DWORD value);
void reg_set_text(HKEY root, LPCWSTR key, LPCWSTR name, LPCWSTR text);
// A text value of at most `capacity` - 1 characters; false when missing, not text or longer.
bool reg_text(HKEY root, LPCWSTR key, LPCWSTR name, WCHAR* out, size_t capacity);

DWORD WINAPI KeyEventThread(LPVOID);
DWORD WINAPI ForegroundWatchThread(LPVOID);

}  // namespace keypad

// cehost-gwe: the window system's keyboard host. Loads the keyboard driver, takes the keys it
// hands over, journals them and injects them as the window system does on the handset; the
// driver follows the device's power state.
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <string>

#include "cehost/device.h"
#include "cehost/host.h"
#include "cehost/power.h"
#include "keybd_ce.h"
#include "tool_common.h"
#include "windows.h"

namespace {

constexpr char kName[] = "cehost-gwe";
constexpr char16_t kDefaultDriver[] = u"\\Windows\\keypad.dll";
constexpr uint32_t kPowerPollMs = 500;  // a stop is seen within this

enum Exit { kDone = 0, kInitFailed = 1, kUsage = 2, kNoDriver = 3 };

void usage(FILE* to) {
  fprintf(to,
          "usage: cehost-gwe [--driver CEPATH]\n"
          "The window system's keyboard host on the device of $CEHOST_ROOT: loads the keyboard\n"
          "driver (default \\Windows\\keypad.dll, through the program map), starts it, and injects\n"
          "each key it reports into the window system (keybd_event), so keys reach the focus window\n"
          "as on the handset. Each key is printed as \"TIME key 0xCODE 0xSCAN down|up\" (device ms,\n"
          "the code with its flag bits) and journaled with its character (cehost-sim journal).\n"
          "The driver follows the device's power state (cehost-sim power suspend|resume).\n"
          "Runs until SIGTERM or SIGINT.\n"
          "Exit status: 0 stopped, 1 the driver's initialisation failed, 2 bad usage or the\n"
          "device folder cannot be used, 3 the driver or one of its entry points is missing.\n");
}

struct Entries {
  PFN_KeybdDriverInitializeEx initialize;
  PFN_KeybdDriverInitStates initStates;
  PFN_KeybdDriverGetInfo getInfo;
  PFN_KeybdDriverSetMode setMode;
  PFN_KeybdDriverMapVirtualKey mapVirtualKey;
  PFN_KeybdDriverVKeyToUnicode toUnicode;
  PFN_KeybdDriverPowerHandler power;
};

Entries g_driver{};
std::mutex g_keysLock;
BYTE g_keyState[KEY_STATE_ARRAY_BYTES];

BOOL on_key(UINT code, UINT scan, UINT state) {
  if (code == KEYBD_DRIVER_READY && scan == 0 && state == 0) {
    cehost::device::journal("gwe keyboard driver ready");
    return TRUE;
  }
  const bool down = state & KEY_STATE_DOWN;
  // One key at a time from the driver's threads: printed, journaled and injected in one order.
  std::lock_guard<std::mutex> lock(g_keysLock);
  {
    UINT flags = 0, character = 0;
    const bool translated = g_driver.toUnicode(code, state, g_keyState, nullptr, 1, &flags, &character);
    printf("%llu key 0x%X 0x%02X %s\n", static_cast<unsigned long long>(cehost::clock_ms()), code, scan,
           down ? "down" : "up");
    fflush(stdout);
    if (down && translated)
      cehost::device::journal("gwe key 0x%X scan 0x%02X down char 0x%X", code, scan, character);
    else
      cehost::device::journal("gwe key 0x%X scan 0x%02X %s", code, scan, down ? "down" : "up");
  }
  keybd_event(static_cast<BYTE>(code & 0xFF), static_cast<BYTE>(scan & 0xFF), down ? 0 : KEYEVENTF_KEYUP, 0);
  return TRUE;
}

template <typename Entry>
bool resolve(HMODULE library, const char* name, Entry* entry) {
  *entry = reinterpret_cast<Entry>(GetProcAddressA(library, name));
  if (*entry) return true;
  fprintf(stderr, "%s: the driver has no entry point %s\n", kName, name);
  return false;
}

bool resolve_all(HMODULE library) {
  return resolve(library, "KeybdDriverInitializeEx", &g_driver.initialize) &&
         resolve(library, "KeybdDriverInitStates", &g_driver.initStates) &&
         resolve(library, "KeybdDriverGetInfo", &g_driver.getInfo) &&
         resolve(library, "KeybdDriverSetMode", &g_driver.setMode) &&
         resolve(library, "KeybdDriverMapVirtualKey", &g_driver.mapVirtualKey) &&
         resolve(library, "KeybdDriverVKeyToUnicode", &g_driver.toUnicode) &&
         resolve(library, "KeybdDriverPowerHandler", &g_driver.power);
}

// Hands each change of the system power state to the driver until a stop signal came.
void follow_power(const tool::SignalStop& stop) {
  bool suspended = false;
  while (!stop.signal()) {
    const uint32_t seen = cehost::notice_value(cehost::Notice::Power);
    const bool now = cehost::power::system_suspended();
    if (now != suspended) {
      g_driver.power(now ? TRUE : FALSE);
      cehost::device::journal("gwe keyboard power %s", now ? "off" : "on");
      printf("%llu power %s\n", static_cast<unsigned long long>(cehost::clock_ms()), now ? "off" : "on");
      fflush(stdout);
      suspended = now;
    }
    cehost::notice_wait(cehost::Notice::Power, seen, kPowerPollMs);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::u16string driverPath = kDefaultDriver;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      usage(stdout);
      return kDone;
    }
    if (arg == "--version") {
      tool::print_version(kName);
      return kDone;
    }
    if (arg == "--driver" && i + 1 < argc && argv[i + 1][0] != '\0') {
      driverPath = cehost::to_utf16(argv[++i]);
      continue;
    }
    if (arg == "--driver")
      fprintf(stderr, "%s: --driver takes a CE path, such as \\Windows\\keypad.dll (see %s --help)\n", kName, kName);
    else
      fprintf(stderr, "%s: unknown argument: %s (see %s --help)\n", kName, arg.c_str(), kName);
    return kUsage;
  }
  // Before any other thread, so that every thread leaves the signals to it.
  tool::SignalStop stop([](int) {});
  if (!tool::device_ready(kName)) return kUsage;

  const std::string shown = cehost::to_utf8(driverPath);
  HMODULE library = LoadLibraryW(driverPath.c_str());
  if (!library) {
    fprintf(stderr, "%s: cannot load %s (error %u); map it with cehost-shell map\n", kName, shown.c_str(),
            static_cast<unsigned>(GetLastError()));
    return kNoDriver;
  }
  if (!resolve_all(library)) {
    FreeLibrary(library);
    return kNoDriver;
  }
  if (!g_driver.initialize(on_key)) {
    fprintf(stderr, "%s: %s did not start (error %u)\n", kName, shown.c_str(), static_cast<unsigned>(GetLastError()));
    FreeLibrary(library);
    return kInitFailed;
  }
  int32_t repeat[4] = {};
  g_driver.getInfo(nullptr, KBDI_AUTOREPEAT_INFO_ID, repeat);
  {
    std::lock_guard<std::mutex> lock(g_keysLock);
    g_driver.initStates(nullptr, g_keyState);
  }
  printf("%s: %s ready (repeat after %d ms, %d per second)\n", kName, shown.c_str(), repeat[0], repeat[1]);
  fflush(stdout);
  cehost::device::journal("gwe keyboard driver %s loaded", shown.c_str());

  follow_power(stop);
  FreeLibrary(library);  // the driver stops and joins its threads
  cehost::device::journal("gwe keyboard driver freed");
  return kDone;
}

// Stream-driver start and stop, as the device manager does them.
#include "cehost/stream_driver.h"

#include <atomic>

#include "cehost/device.h"
#include "cehost/host.h"

namespace cehost::drivers {

struct StreamDriver {
  HMODULE module = 0;
  StreamDeinit deinit = nullptr;
  DWORD_PTR context = 0;
  std::string name;
};

namespace {
std::atomic<uint32_t> g_activeIndex{0};
constexpr size_t kMaxPrefixChars = 3;  // device prefixes are three letters
}  // namespace

StreamDriver* start_stream_driver(std::u16string_view library, std::u16string_view prefix, std::string* error) {
  std::string reason;
  if (!error) error = &reason;
  if (prefix.size() != kMaxPrefixChars) {
    *error = "a device prefix has three letters";
    return nullptr;
  }
  std::u16string path(library);
  HMODULE module = LoadLibraryW(path.c_str());
  if (!module) {
    *error = to_utf8(library) + " cannot be loaded (is it mapped? see cehost-shell map)";
    return nullptr;
  }
  std::u16string initName = std::u16string(prefix) + u"_Init", deinitName = std::u16string(prefix) + u"_Deinit";
  auto init = reinterpret_cast<StreamInit>(GetProcAddressW(module, initName.c_str()));
  auto deinit = reinterpret_cast<StreamDeinit>(GetProcAddressW(module, deinitName.c_str()));
  if (!init || !deinit) {
    *error = to_utf8(library) + " has no " + to_utf8(init ? deinitName : initName);
    FreeLibrary(module);
    return nullptr;
  }
  std::u16string activeKey = u"Drivers\\Active\\" + to_utf16(std::to_string(++g_activeIndex));
  DWORD_PTR context = init(activeKey.c_str(), nullptr);
  device::journal("stream driver %s: %s_Init -> %s", to_utf8(library).c_str(), to_utf8(prefix).c_str(),
                  context ? "started" : "0");
  if (!context) {
    *error = to_utf8(initName) + " of " + to_utf8(library) + " failed";
    FreeLibrary(module);
    return nullptr;
  }
  auto* driver = new StreamDriver();
  driver->module = module;
  driver->deinit = deinit;
  driver->context = context;
  driver->name = to_utf8(library);
  return driver;
}

bool stop_stream_driver(StreamDriver* driver) {
  if (!driver) return false;
  BOOL rc = driver->deinit(driver->context);
  device::journal("stream driver %s: Deinit -> %d", driver->name.c_str(), rc);
  FreeLibrary(driver->module);
  delete driver;
  return rc != FALSE;
}

DWORD_PTR device_context(const StreamDriver* driver) { return driver ? driver->context : 0; }

}  // namespace cehost::drivers

// A marker that follows the registry changes a test wrote: "nothing happened" is judged once
// the process's registry callbacks have caught up, not after a sleep.
#pragma once
#include <windows.h>

#include <atomic>

#include "device_helpers.h"

namespace imstest {

// True once every registry callback of this process for a change written before the call has
// run (up to `ms` of real time). It writes a value that a watch of its own follows: the
// process's one notification thread reads the changes in order and calls their watches one at a
// time, so that watch's call comes after theirs.
inline bool registry_callbacks_caught_up(int ms = 20000) {
  static std::atomic<DWORD> called{0};
  static DWORD written = 0;
  HREGNOTIFY watch = 0;
  if (FAILED(RegistryNotifyCallback(
          HKEY_LOCAL_MACHINE, u"Software\\TestMarker", u"Mark",
          [](HREGNOTIFY, DWORD, const PBYTE data, const UINT size) {
            DWORD value = 0;
            if (data && size == sizeof value) memcpy(&value, data, sizeof value);
            called.store(value);
          },
          0, nullptr, &watch)))
    return false;
  const DWORD mark = ++written;
  const bool caught = SUCCEEDED(RegistrySetDWORD(HKEY_LOCAL_MACHINE, u"Software\\TestMarker", u"Mark", mark)) &&
                      eventually([&] { return called.load() == mark; }, ms);
  RegistryCloseNotification(watch);
  return caught;
}

}  // namespace imstest

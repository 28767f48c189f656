// Power requirements and device power: a requirement holds its device at least at its
// power state until released or until its process ends; SetDevicePower sets the state that
// applies when no requirement asks for more.
#include <unistd.h>

#include "cehost/device.h"
#include "cehost/host.h"
#include "cehost/sqlite_stmt.h"
#include "shell_ce.h"
#include "windows.h"

using namespace cehost;

namespace {

// Device names ("BKL1:") match without regard to case; at most 32 characters.
bool device_name(LPVOID device, ULONG flags, std::string* out) {
  if (!device || !(flags & POWER_NAME)) return false;
  std::u16string_view name(static_cast<const char16_t*>(device));
  if (name.empty() || name.size() > 32) return false;
  *out = to_utf8(name);
  for (char& c : *out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return true;
}

bool valid_state(CEDEVICE_POWER_STATE state) { return state >= D0 && state <= D4; }

}  // namespace

extern "C" {

HANDLE SetPowerRequirement(LPVOID device, CEDEVICE_POWER_STATE state, ULONG deviceFlags, LPVOID,
                           ULONG) {
  std::string name;
  if (!device_name(device, deviceFlags, &name) || !valid_state(state)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  device::sweep();
  HANDLE h = handle_new(HandleKind::PowerRequirement, nullptr);
  if (!h) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  bool ok = device::with_db(true, [&](sqlite3* db) {
    Stmt q(db, "INSERT INTO power_requirements(handle, pid, device, state) VALUES(?1, ?2, ?3, ?4)");
    return q.bind(1, h).bind(2, getpid()).bind(3, name).bind(4, static_cast<int64_t>(state)).done();
  });
  if (!ok) {
    handle_free(h, HandleKind::PowerRequirement);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  device::journal("SetPowerRequirement %s D%d handle 0x%x", name.c_str(), static_cast<int>(state), h);
  return h;
}

DWORD ReleasePowerRequirement(HANDLE requirement) {
  if (!handle_free(requirement, HandleKind::PowerRequirement)) return ERROR_INVALID_HANDLE;
  device::with_db(true, [&](sqlite3* db) {
    Stmt q(db, "DELETE FROM power_requirements WHERE handle = ?1");
    return q.bind(1, requirement).done();
  });
  device::journal("ReleasePowerRequirement handle 0x%x", requirement);
  return ERROR_SUCCESS;
}

DWORD SetDevicePower(LPVOID device, DWORD deviceFlags, CEDEVICE_POWER_STATE state) {
  std::string name;
  if (!device_name(device, deviceFlags, &name) || !valid_state(state)) return ERROR_INVALID_PARAMETER;
  bool ok = device::with_db(true, [&](sqlite3* db) {
    Stmt q(db, "INSERT OR REPLACE INTO device_power(device, state) VALUES(?1, ?2)");
    return q.bind(1, name).bind(2, static_cast<int64_t>(state)).done();
  });
  if (!ok) return ERROR_NOT_ENOUGH_MEMORY;
  device::journal("SetDevicePower %s D%d", name.c_str(), static_cast<int>(state));
  return ERROR_SUCCESS;
}

}  // extern "C"

// Vibration and the idle timer: the device vibrates while some process's vibration runs
// (until stopped, its time-out passes or the process ends).
#include <unistd.h>

#include "cehost/device.h"
#include "cehost/host.h"
#include "cehost/sqlite_stmt.h"
#include "shell_ce.h"
#include "windows.h"

using namespace cehost;

extern "C" {

HRESULT Vibrate(DWORD noteCount, const VIBRATENOTE* notes, BOOL repeat, DWORD timeout) {
  if (noteCount && !notes) return E_INVALIDARG;
  device::sweep();
  const int64_t now = static_cast<int64_t>(clock_ms());
  bool ok = device::with_db(true, [&](sqlite3* db) {
    Stmt q(db, "INSERT OR REPLACE INTO vibration(pid, started, repeat, timeout) "
               "VALUES(?1, ?2, ?3, ?4)");
    return q.bind(1, getpid()).bind(2, now).bind(3, repeat ? 1 : 0).bind(4, timeout).done();
  });
  if (!ok) return E_FAIL;
  device::journal("Vibrate repeat %d timeout %u", repeat ? 1 : 0, timeout);
  return S_OK;
}

HRESULT VibrateStop(void) {
  bool ok = device::with_db(true, [](sqlite3* db) {
    Stmt q(db, "DELETE FROM vibration WHERE pid = ?1");
    return q.bind(1, getpid()).done();
  });
  if (!ok) return E_FAIL;
  device::journal("VibrateStop");
  return S_OK;
}

// The reset and its journal line commit together.
void SystemIdleTimerReset(void) {
  const std::string now = std::to_string(clock_ms());
  device::with_db(true, [&](sqlite3* db) {
    return device::set_setting_in(db, "idle.reset", now) && device::journal_in(db, "SystemIdleTimerReset");
  });
}

}  // extern "C"

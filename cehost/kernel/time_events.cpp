// Named events that the platform sets on every change of the date and time
// (CeRunAppAtEvent with "\\.\Notifications\NamedEvents\NAME"), kept for the device.
#include <string.h>

#include <string>
#include <vector>

#include "cehost/device.h"
#include "cehost/sqlite_stmt.h"
#include "kernel_internal.h"
#include "windows.h"

using namespace cehost;

namespace {

const char16_t kNamedEventPrefix[] = u"\\\\.\\Notifications\\NamedEvents\\";
const char kSettingPrefix[] = "time-event:";
constexpr size_t kMaxEventChars = 127;

}  // namespace

namespace cehost::detail {

void set_time_change_events() {
  std::vector<std::string> names;
  device::with_db(false, [&](sqlite3* db) {
    Stmt q(db, "SELECT substr(name, ?1) FROM settings WHERE name LIKE ?2 AND value = '1' ORDER BY name");
    q.bind(1, static_cast<int64_t>(strlen(kSettingPrefix) + 1)).bind(2, std::string(kSettingPrefix) + "%");
    while (q.step() == SQLITE_ROW) names.push_back(q.text(0));
    return true;
  });
  for (const std::string& name : names) {
    // Only an event that exists is set: the platform opens the event, it never makes one.
    HANDLE event = OpenEventW(EVENT_ALL_ACCESS, FALSE, to_utf16(name).c_str());
    device::journal("time change sets %s%s", name.c_str(), event ? "" : ": no such event");
    if (!event) continue;
    SetEvent(event);
    CloseHandle(event);
  }
}

}  // namespace cehost::detail

extern "C" BOOL CeRunAppAtEvent(LPCWSTR application, LONG whichEvent) {
  const std::u16string_view app = application ? application : u"";
  const std::u16string_view prefix = kNamedEventPrefix;
  if (app.substr(0, prefix.size()) != prefix || app.size() == prefix.size() ||
      app.size() - prefix.size() > kMaxEventChars ||
      (whichEvent != NOTIFICATION_EVENT_NONE && whichEvent != NOTIFICATION_EVENT_TIME_CHANGE)) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  const std::string name = to_utf8(app.substr(prefix.size()));
  const bool keep = whichEvent == NOTIFICATION_EVENT_TIME_CHANGE;
  if (!device::set_setting(kSettingPrefix + name, keep ? "1" : "0")) {
    SetLastError(ERROR_OUTOFMEMORY);
    return FALSE;
  }
  device::journal("CeRunAppAtEvent %s %ld", name.c_str(), static_cast<long>(whichEvent));
  return TRUE;
}

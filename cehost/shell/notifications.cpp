// Shell notifications: each record is copied into the device database, where the top strip
// and `cehost-shell state` read it; a process's notifications go when it ends.
#include <unistd.h>

#include <cstdio>

#include "cehost/device.h"
#include "cehost/host.h"
#include "cehost/sqlite_stmt.h"
#include "shell_ce.h"
#include "windows.h"

#ifndef ERROR_NOT_FOUND
#define ERROR_NOT_FOUND 1168L
#endif

using namespace cehost;

namespace {

std::string guid_text(const GUID& g) {
  char text[40];
  snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
           g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5],
           g.Data4[6], g.Data4[7]);
  return text;
}

struct Texts {
  std::string title, html;
};

// The record's texts, or false (ERROR_INVALID_PARAMETER) when the record is malformed.
bool read_record(const SHNOTIFICATIONDATA* data, Texts* texts) {
  return data && data->cbStruct == sizeof(SHNOTIFICATIONDATA) &&
         device::bounded_text(data->pszTitle, &texts->title) &&
         device::bounded_text(data->pszHTML, &texts->html);
}

}  // namespace

extern "C" {

LRESULT SHNotificationAdd(SHNOTIFICATIONDATA* data) {
  Texts texts;
  if (!read_record(data, &texts)) return ERROR_INVALID_PARAMETER;
  device::sweep();
  const std::string clsid = guid_text(data->clsid);
  bool ok = device::with_db(true, [&](sqlite3* db) {
    Stmt q(db,
           "INSERT OR REPLACE INTO notifications(clsid, id, pid, priority, duration, flags, sink,"
           " title, html, icon) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    return q.bind(1, clsid)
        .bind(2, data->dwID)
        .bind(3, getpid())
        .bind(4, static_cast<int64_t>(data->npPriority))
        .bind(5, data->csDuration)
        .bind(6, data->grfFlags)
        .bind(7, data->hwndSink)
        .bind(8, texts.title)
        .bind(9, texts.html)
        .bind(10, data->hicon)
        .done();
  });
  if (!ok) return ERROR_OUTOFMEMORY;
  device::journal("SHNotificationAdd %s %u icon 0x%x \"%s\"", clsid.c_str(), data->dwID,
                  data->hicon, texts.title.c_str());
  return ERROR_SUCCESS;
}

LRESULT SHNotificationUpdate(DWORD updateMask, SHNOTIFICATIONDATA* data) {
  Texts texts;
  if (!read_record(data, &texts)) return ERROR_INVALID_PARAMETER;
  device::sweep();
  const std::string clsid = guid_text(data->clsid);
  bool found = false;
  bool ok = device::with_db(true, [&](sqlite3* db) {
    // Each field keeps its value unless the mask names it.
    Stmt q(db,
           "UPDATE notifications SET"
           " priority = CASE WHEN ?3 THEN ?4 ELSE priority END,"
           " duration = CASE WHEN ?5 THEN ?6 ELSE duration END,"
           " icon = CASE WHEN ?7 THEN ?8 ELSE icon END,"
           " html = CASE WHEN ?9 THEN ?10 ELSE html END,"
           " title = CASE WHEN ?11 THEN ?12 ELSE title END"
           " WHERE clsid = ?1 AND id = ?2");
    q.bind(1, clsid).bind(2, data->dwID);
    q.bind(3, (updateMask & SHNUM_PRIORITY) != 0).bind(4, static_cast<int64_t>(data->npPriority));
    q.bind(5, (updateMask & SHNUM_DURATION) != 0).bind(6, data->csDuration);
    q.bind(7, (updateMask & SHNUM_ICON) != 0).bind(8, data->hicon);
    q.bind(9, (updateMask & SHNUM_HTML) != 0).bind(10, texts.html);
    q.bind(11, (updateMask & SHNUM_TITLE) != 0).bind(12, texts.title);
    if (!q.done()) return false;
    found = sqlite3_changes(db) > 0;
    return true;
  });
  if (!ok) return ERROR_OUTOFMEMORY;
  if (!found) return ERROR_NOT_FOUND;
  device::journal("SHNotificationUpdate %s %u mask 0x%x icon 0x%x", clsid.c_str(), data->dwID,
                  updateMask, data->hicon);
  return ERROR_SUCCESS;
}

LRESULT SHNotificationRemove(const CLSID* clsid, DWORD id) {
  if (!clsid) return ERROR_INVALID_PARAMETER;
  const std::string text = guid_text(*clsid);
  bool found = false;
  bool ok = device::with_db(true, [&](sqlite3* db) {
    Stmt q(db, "DELETE FROM notifications WHERE clsid = ?1 AND id = ?2");
    if (!q.bind(1, text).bind(2, id).done()) return false;
    found = sqlite3_changes(db) > 0;
    return true;
  });
  if (!ok) return ERROR_OUTOFMEMORY;
  device::journal("SHNotificationRemove %s %u%s", text.c_str(), id, found ? "" : " (none)");
  return found ? ERROR_SUCCESS : ERROR_NOT_FOUND;
}

}  // extern "C"

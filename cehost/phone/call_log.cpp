// The platform's call log: records of typed properties in the device database, newest first,
// at most CALLLOG_MAX_RECORDS of them.
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "cehost/device.h"
#include "cehost/host.h"
#include "cehost/phone.h"
#include "cehost/sqlite_stmt.h"
#include "phone_ce.h"
#include "windows.h"

using namespace cehost;

namespace {

constexpr WORD kMaxProps = 64;

bool is_log(HANDLE h) { return handle_kind(h) == HandleKind::CallLog && handle_owner_pid(h) == static_cast<uint32_t>(getpid()); }

void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Record layout: per property its id (4 bytes), then by type: I4 4 bytes; FILETIME 8 bytes
// (low, high); LPWSTR a character count (4 bytes) and the UTF-16 characters.
bool encode(const CEPROPVAL* props, WORD count, std::vector<uint8_t>* out) {
  for (WORD i = 0; i < count; ++i) {
    const CEPROPVAL& p = props[i];
    put32(*out, p.propid);
    switch (TypeFromPropID(p.propid)) {
      case CEVT_I4:
        put32(*out, static_cast<uint32_t>(p.val.lVal));
        break;
      case CEVT_FILETIME:
        put32(*out, p.val.filetime.dwLowDateTime);
        put32(*out, p.val.filetime.dwHighDateTime);
        break;
      case CEVT_LPWSTR: {
        if (!p.val.lpwstr) return false;
        std::u16string_view text(p.val.lpwstr);
        if (text.size() > device::kMaxTextChars) return false;
        put32(*out, static_cast<uint32_t>(text.size()));
        for (char16_t c : text) {
          out->push_back(static_cast<uint8_t>(c));
          out->push_back(static_cast<uint8_t>(c >> 8));
        }
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

namespace cehost::phone {

bool call_log_lines(std::vector<std::string>* out) {
  out->clear();
  return device::with_db(false, [&](sqlite3* db) {
    Stmt q(db, "SELECT oid, props FROM calllog ORDER BY oid DESC");
    while (q.step() == SQLITE_ROW) {
      std::vector<uint8_t> b = q.blob(1);
      std::string line = "record " + std::to_string(q.integer(0));
      size_t at = 0;
      auto get32 = [&](uint32_t* v) {
        if (at + 4 > b.size()) return false;
        *v = b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
        at += 4;
        return true;
      };
      uint32_t id, v, w;
      char head[16];
      while (get32(&id)) {
        snprintf(head, sizeof head, " 0x%08X=", id);
        line += head;
        switch (id & 0xFFFF) {
          case CEVT_I4:
            if (get32(&v)) line += std::to_string(static_cast<int32_t>(v));
            break;
          case CEVT_FILETIME:
            if (get32(&v) && get32(&w)) line += std::to_string((static_cast<uint64_t>(w) << 32) | v);
            break;
          default: {
            std::u16string text;
            if (get32(&v))
              for (uint32_t k = 0; k < v && at + 2 <= b.size(); ++k, at += 2)
                text.push_back(static_cast<char16_t>(b[at] | b[at + 1] << 8));
            line += "\"" + to_utf8(text) + "\"";
          }
        }
      }
      out->push_back(line);
    }
    return true;
  });
}

bool call_log_clear() {
  return device::with_db(true, [](sqlite3* db) {
    return sqlite3_exec(db, "DELETE FROM calllog", nullptr, nullptr, nullptr) == SQLITE_OK;
  });
}

}  // namespace cehost::phone

extern "C" {

HRESULT PhoneOpenCallLog(HANDLE* callLog) {
  if (!callLog) return E_INVALIDARG;
  HANDLE h = handle_new(HandleKind::CallLog, nullptr);
  if (!h) return E_OUTOFMEMORY;
  *callLog = h;
  return S_OK;
}

HRESULT PhoneCloseCallLog(HANDLE callLog) {
  if (!is_log(callLog) || !handle_free(callLog, HandleKind::CallLog)) return E_INVALIDARG;
  return S_OK;
}

HRESULT PhoneShowCallLog(CALLLOGTYPE kind) {
  if (kind < CALLLOGTYPE_ALL || kind > CALLLOGTYPE_OUTGOING) return E_INVALIDARG;
  device::journal("PhoneShowCallLog %d", static_cast<int>(kind));
  return S_OK;
}

CEOID CeSeekDatabaseEx(HANDLE database, DWORD seekType, DWORD value, WORD, LPDWORD index) {
  if (!is_log(database) || seekType != CEDB_SEEK_BEGINNING) {
    SetLastError(is_log(database) ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return 0;
  }
  CEOID found = 0;
  device::with_db(false, [&](sqlite3* db) {
    Stmt q(db, "SELECT oid FROM calllog ORDER BY oid DESC LIMIT 1 OFFSET ?1");
    if (q.bind(1, value).step() == SQLITE_ROW) found = static_cast<CEOID>(q.integer(0));
    return true;
  });
  if (!found) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return 0;
  }
  if (index) *index = value;
  return found;
}

BOOL CeDeleteRecord(HANDLE database, CEOID record) {
  if (!is_log(database)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  bool deleted = false;
  device::with_db(true, [&](sqlite3* db) {
    Stmt q(db, "DELETE FROM calllog WHERE oid = ?1");
    if (!q.bind(1, record).done()) return false;
    deleted = sqlite3_changes(db) > 0;
    return true;
  });
  if (!deleted) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  return TRUE;
}

CEOID CeWriteRecordProps(HANDLE database, CEOID record, WORD propCount, CEPROPVAL* props) {
  if (!is_log(database)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  std::vector<uint8_t> bytes;
  // Only new records are written; their properties are checked whole before anything is kept.
  if (record != 0 || propCount == 0 || propCount > kMaxProps || !props ||
      !encode(props, propCount, &bytes)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  CEOID oid = 0;
  bool ok = device::with_db(true, [&](sqlite3* db) {
    Stmt add(db, "INSERT INTO calllog(props) VALUES(?1)");
    if (!add.bind_blob(1, bytes).done()) return false;
    oid = static_cast<CEOID>(sqlite3_last_insert_rowid(db));
    // The log's own bound, in the same transaction, so writers in several processes never
    // leave it longer.
    Stmt trim(db, "DELETE FROM calllog WHERE oid NOT IN "
                  "(SELECT oid FROM calllog ORDER BY oid DESC LIMIT ?1)");
    return trim.bind(1, CALLLOG_MAX_RECORDS).done();
  });
  if (!ok) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  return oid;
}

}  // extern "C"

// The device database: connection, schema, journal, settings, program map and the sweep of
// rows left by ended processes.
#include <errno.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "cehost/device.h"
#include "cehost/host.h"
#include "cehost/sqlite_stmt.h"
#include "device_schema.h"

namespace cehost::device {

namespace {

struct Db {
  std::mutex mu;
  sqlite3* db = nullptr;
  std::map<const char*, sqlite3_stmt*> kept;  // statements of this file, by their text
  ~Db() {
    for (auto& entry : kept) sqlite3_finalize(entry.second);
    if (db) sqlite3_close(db);
  }
};

Db& db_instance() {
  static Db instance;
  return instance;
}

// A statement prepared once on the connection and reset after each use: the journal and the
// settings are written on many paths, where parsing the text each time cost more than
// running it. Used only inside with_db (under the instance lock).
Stmt kept(sqlite3* db, const char* sql) { return Stmt(kept_statement(db, sql)); }

bool exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Opens the database under the instance lock.
bool open_locked(Db& d) {
  if (d.db) return true;
  const std::string path = root() + "/device.db";
  if (open_store(path, &d.db) != SQLITE_OK ||
      chmod(path.c_str(), 0600) != 0) {
    sqlite3_close(d.db);
    d.db = nullptr;
    return false;
  }
  set_busy_wait(d.db, 10000);
  // Neither takes the write lock once the database is in WAL mode (the first connection of
  // the device puts it there; synchronous is the connection's own).
  bool ok = exec(d.db, "PRAGMA journal_mode=WAL") && exec(d.db, "PRAGMA synchronous=NORMAL");
  // The tables are made by the first connection of the device; every later one only reads.
  // Opening takes no write lock then: a process stopped or descheduled as it opens never
  // holds up the device's writers.
  bool made = false;
  ok = ok && schema_made(d.db, kDeviceSchema, &made);
  if (ok && !made) {
    Tx tx(d.db, true);
    ok = tx.ok() && exec(d.db, kDeviceSchema) && tx.commit() == ERROR_SUCCESS;
  }
  if (!ok) {
    sqlite3_close(d.db);
    d.db = nullptr;
  }
  return ok;
}

std::string fold(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string base_of(const std::string& path) {
  size_t cut = path.find_last_of('\\');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

bool with_db(bool write, const std::function<bool(sqlite3*)>& work) {
  Db& d = db_instance();
  std::lock_guard<std::mutex> guard(d.mu);
  if (!open_locked(d)) return false;
  if (!write) return work(d.db);
  // Every write of the device begins and ends a transaction: those statements are kept too.
  if (!kept(d.db, "BEGIN IMMEDIATE").done()) return false;
  if (work(d.db) && kept(d.db, "COMMIT").done()) return true;
  kept(d.db, "ROLLBACK").done();
  return false;
}

namespace {

bool add_journal_line(sqlite3* db, uint64_t now, const char* line) {
  Stmt add = kept(db, "INSERT INTO journal(time, pid, line) VALUES(?1, ?2, ?3)");
  if (!add.bind(1, static_cast<int64_t>(now)).bind(2, getpid()).bind(3, std::string(line)).done())
    return false;
  // Capped: the oldest lines go once the journal is full.
  Stmt trim = kept(db, "DELETE FROM journal WHERE seq <= ?1");
  return trim.bind(1, sqlite3_last_insert_rowid(db) - kJournalKeep).done();
}

}  // namespace

sqlite3_stmt* kept_statement(sqlite3* db, const char* sql) {
  sqlite3_stmt*& slot = db_instance().kept[sql];
  if (!slot && sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &slot, nullptr) != SQLITE_OK) {
    sqlite3_finalize(slot);
    slot = nullptr;
  }
  return slot;
}

void journal(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  const uint64_t now = clock_ms();
  with_db(true, [&](sqlite3* db) { return add_journal_line(db, now, line); });
}

bool journal_in(sqlite3* db, const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  return add_journal_line(db, clock_ms(), line);
}

bool journal_after(int64_t seq, int limit, std::vector<JournalLine>* out) {
  out->clear();
  return with_db(false, [&](sqlite3* db) {
    Stmt q(db, "SELECT seq, time, pid, line FROM journal WHERE seq > ?1 ORDER BY seq LIMIT ?2");
    q.bind(1, seq).bind(2, limit);
    int rc;
    while ((rc = q.step()) == SQLITE_ROW)
      out->push_back({q.integer(0), static_cast<uint64_t>(q.integer(1)),
                      static_cast<int32_t>(q.integer(2)), q.text(3)});
    return rc == SQLITE_DONE;
  });
}

bool journal_contains(std::string_view needle, int64_t afterSeq) {
  bool found = false;
  with_db(false, [&](sqlite3* db) {
    Stmt q(db, "SELECT 1 FROM journal WHERE seq > ?1 AND instr(line, ?2) > 0 LIMIT 1");
    found = q.bind(1, afterSeq).bind(2, std::string(needle)).step() == SQLITE_ROW;
    return true;
  });
  return found;
}

std::string setting_in(sqlite3* db, const std::string& name, const std::string& fallback) {
  Stmt q = kept(db, "SELECT value FROM settings WHERE name = ?1");
  return q.bind(1, name).step() == SQLITE_ROW ? q.text(0) : fallback;
}

std::string setting(const std::string& name, const std::string& fallback) {
  std::string value = fallback;
  with_db(false, [&](sqlite3* db) {
    value = setting_in(db, name, fallback);
    return true;
  });
  return value;
}

uint32_t setting_u32(const std::string& name, uint32_t fallback) {
  std::string text = setting(name, std::string());
  if (text.empty()) return fallback;
  char* end = nullptr;
  errno = 0;
  unsigned long value = strtoul(text.c_str(), &end, 0);
  return (errno || *end || value > UINT32_MAX) ? fallback : static_cast<uint32_t>(value);
}

bool set_setting_in(sqlite3* db, const std::string& name, const std::string& value) {
  Stmt q = kept(db, "INSERT INTO settings(name, value) VALUES(?1, ?2) "
                    "ON CONFLICT(name) DO UPDATE SET value = excluded.value");
  return q.bind(1, name).bind(2, value).done();
}

bool set_setting(const std::string& name, const std::string& value) {
  return with_db(true, [&](sqlite3* db) { return set_setting_in(db, name, value); });
}

bool map_set(std::u16string_view cePath, const std::string& file) {
  std::string path = to_utf8(cePath);
  if (path.empty() || path.size() > 260 || file.empty()) return false;
  return with_db(true, [&](sqlite3* db) {
    Stmt q(db, "INSERT INTO programs(fold, base, ce_path, file) VALUES(?1, ?2, ?3, ?4) "
               "ON CONFLICT(fold) DO UPDATE SET ce_path = excluded.ce_path, file = excluded.file");
    return q.bind(1, fold(path)).bind(2, fold(base_of(path))).bind(3, path).bind(4, file).done();
  });
}

bool map_program(std::u16string_view cePath, std::string* file) {
  bool found = false;
  with_db(false, [&](sqlite3* db) {
    Stmt q(db, "SELECT file FROM programs WHERE fold = ?1");
    if (q.bind(1, fold(to_utf8(cePath))).step() == SQLITE_ROW) {
      *file = q.text(0);
      found = true;
    }
    return true;
  });
  return found;
}

bool map_library(std::u16string_view name, std::string* file, std::u16string* cePath) {
  std::string key = fold(to_utf8(name));
  bool bare = key.find('\\') == std::string::npos;
  bool found = false;
  with_db(false, [&](sqlite3* db) {
    Stmt q(db, bare ? "SELECT file, ce_path FROM programs WHERE base = ?1 ORDER BY fold LIMIT 1"
                    : "SELECT file, ce_path FROM programs WHERE fold = ?1");
    if (q.bind(1, key).step() == SQLITE_ROW) {
      *file = q.text(0);
      *cePath = to_utf16(q.text(1));
      found = true;
    }
    return true;
  });
  return found;
}

bool stub_stays(std::u16string_view cePath) {
  return setting("stub:" + fold(to_utf8(cePath)), "") == "stay";
}

bool set_stub_stays(std::u16string_view cePath, bool stay) {
  const std::string path = to_utf8(cePath);
  if (path.empty() || path.size() > 260) return false;
  return set_setting("stub:" + fold(path), stay ? "stay" : "exit");
}

bool map_list(std::vector<MapEntry>* out) {
  out->clear();
  return with_db(false, [&](sqlite3* db) {
    Stmt q(db, "SELECT ce_path, file FROM programs ORDER BY fold");
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) out->push_back({q.text(0), q.text(1)});
    return rc == SQLITE_DONE;
  });
}

bool bounded_text(const char16_t* text, std::string* out) {
  std::u16string_view view = text ? std::u16string_view(text) : std::u16string_view();
  if (view.size() > kMaxTextChars) return false;
  *out = to_utf8(view);
  return true;
}

bool process_alive(int32_t pid) {
  if (pid == getpid()) return true;
  if (pid <= 0 || (kill(pid, 0) != 0 && errno == ESRCH)) return false;
  // A process that ended but was not yet reaped by its parent counts as ended.
  char path[32];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = fopen(path, "re");
  if (!f) return true;
  char line[512];
  size_t n = fread(line, 1, sizeof line - 1, f);
  fclose(f);
  line[n] = 0;
  const char* close = strrchr(line, ')');
  return !(close && (close[2] == 'Z' || close[2] == 'X'));
}

void sweep() {
  std::vector<int64_t> pids;
  with_db(false, [&](sqlite3* db) {
    Stmt q = kept(db, kOwnerPids);
    while (q.step() == SQLITE_ROW) pids.push_back(q.integer(0));
    return true;
  });
  for (int64_t pid : pids) {
    if (process_alive(static_cast<int32_t>(pid))) continue;
    with_db(true, [&](sqlite3* db) {
      for (const char* sql : kOwnedRows) {
        Stmt q = kept(db, sql);
        if (!q.bind(1, pid).done()) return false;
      }
      return true;
    });
  }
}

}  // namespace cehost::device

// Small RAII helpers over SQLite shared by the device's stores (registry, shell state).
#pragma once
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "registry_ce.h"

namespace cehost {

// Waits for another connection's lock (another process writing, or checkpointing) in short
// steps, 20 us doubling up to 2 ms, for at most `timeoutMs` in all. SQLite's own time-out
// sleeps whole milliseconds from the first retry, far longer than such a lock is held here.
inline int busy_wait_step(void* limit, int retries) {
  constexpr long long kFirstUs = 20, kLongestUs = 2000;
  constexpr int kDoublings = 7;  // 20 us to 1280 us, 2540 us in all
  const long long limitUs = static_cast<long long>(reinterpret_cast<intptr_t>(limit)) * 1000;
  long long slept, step;
  if (retries < kDoublings) {
    slept = kFirstUs * ((1LL << retries) - 1);
    step = kFirstUs << retries;
  } else {
    slept = kFirstUs * ((1LL << kDoublings) - 1) + (retries - kDoublings) * kLongestUs;
    step = kLongestUs;
  }
  if (slept + step > limitUs) return 0;
  usleep(static_cast<useconds_t>(step));
  return 1;
}

inline void set_busy_wait(sqlite3* db, int timeoutMs) {
  sqlite3_busy_handler(db, busy_wait_step, reinterpret_cast<void*>(static_cast<intptr_t>(timeoutMs)));
}

// Opens a store of the device: read-write, made when missing, never through a symbolic link.
// Before the process's first connection SQLite is told to take page cache memory a page at a
// time, as pages are read: by default each connection takes 20 pages (87 KB) at once and
// touches them all, where a connection to one of these small stores reads a few.
inline int open_store(const std::string& path, sqlite3** db) {
  static const int lean = sqlite3_config(SQLITE_CONFIG_PAGECACHE, static_cast<void*>(nullptr), 0, 0);
  (void)lean;  // refused, changing nothing, when another part of the process started SQLite first
  return sqlite3_open_v2(path.c_str(), db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                         nullptr);
}

// A prepared statement, finalized on every path.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) { ok_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) == SQLITE_OK; }
  // Runs a statement its owner prepared once and keeps (see StmtCache): at the end it is
  // reset and its bindings cleared, not finalized. A null statement fails every step.
  explicit Stmt(sqlite3_stmt* kept) : stmt_(kept), ok_(kept != nullptr), kept_(true) {}
  ~Stmt() {
    if (!kept_) {
      sqlite3_finalize(stmt_);
    } else if (stmt_ != nullptr) {
      sqlite3_reset(stmt_);  // ends the statement's read, as finalizing would
      sqlite3_clear_bindings(stmt_);
    }
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return ok_; }
  Stmt& bind(int index, int64_t v) {
    ok_ = ok_ && sqlite3_bind_int64(stmt_, index, v) == SQLITE_OK;
    return *this;
  }
  Stmt& bind(int index, const std::string& text) {
    ok_ = ok_ && sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                                   SQLITE_TRANSIENT) == SQLITE_OK;
    return *this;
  }
  Stmt& bind_blob(int index, const std::vector<uint8_t>& bytes) {
    static const uint8_t kEmpty = 0;  // a null pointer would bind NULL, not an empty blob
    ok_ = ok_ && sqlite3_bind_blob(stmt_, index, bytes.empty() ? &kEmpty : bytes.data(),
                                   static_cast<int>(bytes.size()), SQLITE_TRANSIENT) == SQLITE_OK;
    return *this;
  }
  Stmt& bind_blob(int index, const void* data, size_t size) {
    static const uint8_t kEmpty = 0;
    ok_ = ok_ && sqlite3_bind_blob(stmt_, index, size ? data : &kEmpty, static_cast<int>(size),
                                   SQLITE_TRANSIENT) == SQLITE_OK;
    return *this;
  }
  Stmt& bind_null(int index) {
    ok_ = ok_ && sqlite3_bind_null(stmt_, index) == SQLITE_OK;
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE, or an error (also when preparing or binding failed).
  int step() { return ok_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
  bool done() { return step() == SQLITE_DONE; }
  // Makes the statement ready to run again with new bindings.
  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

  bool is_null(int col) { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  int64_t integer(int col) { return sqlite3_column_int64(stmt_, col); }
  std::string text(int col) {
    const unsigned char* p = sqlite3_column_text(stmt_, col);
    return p ? std::string(reinterpret_cast<const char*>(p),
                           static_cast<size_t>(sqlite3_column_bytes(stmt_, col)))
             : std::string();
  }
  std::vector<uint8_t> blob(int col) {
    auto p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, col));
    int n = sqlite3_column_bytes(stmt_, col);
    return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  bool ok_ = false;
  bool kept_ = false;
};

// Whether the database holds every table and index that `schema` makes already (it is read,
// not locked): the names are those that follow each "IF NOT EXISTS" of the schema's text.
// A connection makes the schema in a write transaction only when some are missing, so that
// opening takes no write lock once the first connection of the device has made them.
inline bool schema_made(sqlite3* db, std::string_view schema, bool* made) {
  static constexpr std::string_view kMark = "IF NOT EXISTS ";
  std::string names;
  int count = 0;
  for (size_t at = schema.find(kMark); at != std::string_view::npos; at = schema.find(kMark, at)) {
    at += kMark.size();
    const std::string_view name = schema.substr(at, schema.find_first_of(" (", at) - at);
    names += (count++ ? ",'" : "'") + std::string(name) + "'";
  }
  Stmt q(db, ("SELECT count(*) FROM sqlite_master WHERE name IN (" + names + ")").c_str());
  if (q.step() != SQLITE_ROW) return false;
  *made = q.integer(0) == count;
  return true;
}

// The statements a connection runs again and again, each prepared at its first use and
// kept until the cache goes (before its connection closes). `Count` statements, numbered
// by the owner; sql[i] is the text of statement i.
template <int Count>
class StmtCache {
 public:
  explicit StmtCache(const char* const (&sql)[Count]) : sql_(sql) {}
  ~StmtCache() { clear(); }
  StmtCache(const StmtCache&) = delete;
  StmtCache& operator=(const StmtCache&) = delete;

  // Statement `which` on `db`, ready to bind; its Stmt fails when it cannot be prepared.
  Stmt use(sqlite3* db, int which) {
    if (which < 0 || which >= Count) return Stmt(static_cast<sqlite3_stmt*>(nullptr));
    if (kept_[which] == nullptr &&
        sqlite3_prepare_v3(db, sql_[which], -1, SQLITE_PREPARE_PERSISTENT, &kept_[which],
                           nullptr) != SQLITE_OK) {
      sqlite3_finalize(kept_[which]);
      kept_[which] = nullptr;
    }
    return Stmt(kept_[which]);
  }
  // Finalizes every kept statement (a connection closes only without them).
  void clear() {
    for (sqlite3_stmt*& stmt : kept_) {
      sqlite3_finalize(stmt);
      stmt = nullptr;
    }
  }

 private:
  const char* const (&sql_)[Count];
  sqlite3_stmt* kept_[Count] = {};
};

// A transaction rolled back unless committed. Writers take the write lock at once, so two
// writers never deadlock upgrading read locks.
class Tx {
 public:
  Tx(sqlite3* db, bool write) : db_(db) {
    ok_ = sqlite3_exec(db, write ? "BEGIN IMMEDIATE" : "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~Tx() {
    if (ok_ && !done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  bool ok() const { return ok_; }
  LONG commit() {
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return ERROR_BADDB;
    done_ = true;
    return ERROR_SUCCESS;
  }

 private:
  sqlite3* db_;
  bool ok_ = false;
  bool done_ = false;
};

}  // namespace cehost

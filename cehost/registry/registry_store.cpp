#include "registry_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "cehost/device.h"
#include "cehost/host.h"
#include "registry_wake.h"

namespace cehost::registry {

namespace {

// Longest key name component the platform accepts.
constexpr size_t kMaxKeyNameChars = 255;
// How long a closing writer waits for readers of older snapshots before it empties the log.
constexpr int kCloseWaitMs = 2000;

const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS keys("
    "  id INTEGER PRIMARY KEY,"
    "  root INTEGER NOT NULL,"
    "  fold TEXT NOT NULL,"
    "  path TEXT NOT NULL,"
    "  UNIQUE(root, fold));"
    "CREATE TABLE IF NOT EXISTS vals("
    "  key_id INTEGER NOT NULL,"
    "  fold TEXT NOT NULL,"
    "  name TEXT NOT NULL,"
    "  type INTEGER NOT NULL,"
    "  data BLOB NOT NULL,"
    "  PRIMARY KEY(key_id, fold));"
    "CREATE TABLE IF NOT EXISTS changes("
    "  seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  root INTEGER NOT NULL,"
    "  key_fold TEXT NOT NULL,"
    "  value_fold TEXT NOT NULL,"
    "  present INTEGER NOT NULL,"
    "  type INTEGER NOT NULL,"
    "  data BLOB NOT NULL);"
    // The values some process watches, and how far each watch has read the log: a change
    // is logged only for a watched value, and kept only until every watch is past it.
    "CREATE TABLE IF NOT EXISTS watches("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  pid INTEGER NOT NULL,"
    "  root INTEGER NOT NULL,"
    "  key_fold TEXT NOT NULL,"
    "  value_fold TEXT NOT NULL,"
    "  seen INTEGER NOT NULL);";

std::string fold_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Range of the folds of a key's subkeys: [fold + '\', fold + ']').
std::string subtree_begin(const std::string& fold) { return fold + '\\'; }
std::string subtree_end(const std::string& fold) { return fold + ']'; }

}  // namespace

Name make_name(std::u16string_view text) {
  Name n;
  n.text = to_utf8(text);
  n.fold = fold_ascii(n.text);
  return n;
}

bool join_path(const Name& base, const WCHAR* sub, Name* out) {
  *out = base;
  if (!sub) return true;
  std::u16string_view rest(sub);
  while (!rest.empty()) {
    size_t cut = rest.find(u'\\');
    std::u16string_view part = rest.substr(0, cut);
    rest = cut == std::u16string_view::npos ? std::u16string_view() : rest.substr(cut + 1);
    if (part.empty()) continue;
    if (part.size() > kMaxKeyNameChars) return false;
    Name n = make_name(part);
    if (!out->text.empty()) {
      out->text += '\\';
      out->fold += '\\';
    }
    out->text += n.text;
    out->fold += n.fold;
  }
  return true;
}

bool is_root(HKEY key) {
  return key == HKEY_CLASSES_ROOT || key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE;
}

const char* const Store::kQueries[Store::kQueryCount] = {
    // kBeginRead, kBeginWrite (a writer takes the write lock at once: two writers never
    // deadlock upgrading read locks), kCommit, kRollback
    "BEGIN",
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    // kSavepoint, kRelease, kRollbackTo: a write or read inside a batch
    "SAVEPOINT w",
    "RELEASE w",
    "ROLLBACK TO w",
    // kFindKey
    "SELECT id FROM keys WHERE root=?1 AND fold=?2",
    // kInsertKey
    "INSERT OR IGNORE INTO keys(root, fold, path) VALUES(?1, ?2, ?3)",
    // kReadValue: the value and its key's id, in one look-up
    "SELECT v.type, v.data, k.id FROM keys k LEFT JOIN vals v ON v.key_id=k.id AND v.fold=?3 "
    "WHERE k.root=?1 AND k.fold=?2",
    // kValueAt
    "SELECT name, type, data FROM vals WHERE key_id=?1 ORDER BY rowid LIMIT 1 OFFSET ?2",
    // kUpsertValue
    "INSERT INTO vals(key_id, fold, name, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT(key_id, fold) DO UPDATE SET type=excluded.type, data=excluded.data",
    // kDeleteValue
    "DELETE FROM vals WHERE key_id=?1 AND fold=?2",
    // kWatchersOf: the processes that watch a value (one a watch)
    "SELECT pid FROM watches WHERE root=?1 AND key_fold=?2 AND value_fold=?3",
    // kLogChange
    "INSERT INTO changes(root, key_fold, value_fold, present, type, data) VALUES(?1, ?2, ?3, ?4, ?5, ?6)",
    // kMarkCut: the last row up to ?1 of each value that has more, as the one left of them
    "UPDATE changes SET present = present | 2 WHERE seq IN (SELECT max(seq) FROM changes "
    "WHERE seq <= ?1 GROUP BY root, key_fold, value_fold HAVING count(*) > 1)",
    // kPruneChanges: the rows up to ?1 but the last of each value
    "DELETE FROM changes WHERE seq <= ?1 AND seq NOT IN "
    "(SELECT max(seq) FROM changes WHERE seq <= ?1 GROUP BY root, key_fold, value_fold)",
    // kLastChange: the log's last number, also when every row was pruned
    "SELECT coalesce((SELECT seq FROM sqlite_sequence WHERE name='changes'), 0)",
    // kChangesAfter
    "SELECT seq, root, key_fold, value_fold, present, type, data FROM changes "
    "WHERE seq > ?1 ORDER BY seq LIMIT ?2",
    // kAddWatch
    "INSERT INTO watches(pid, root, key_fold, value_fold, seen) VALUES(?1, ?2, ?3, ?4, ?5)",
    // kRemoveWatch
    "DELETE FROM watches WHERE id=?1",
    // kWatchSeen
    "UPDATE watches SET seen=?2 WHERE id=?1 AND seen<?2",
    // kPruneRead: every row that every watch of its value has read (a watch of another value
    // is never woken for it and reads it only in passing, if at all)
    "DELETE FROM changes WHERE NOT EXISTS (SELECT 1 FROM watches w WHERE w.root=changes.root AND "
    "w.key_fold=changes.key_fold AND w.value_fold=changes.value_fold AND w.seen < changes.seq)",
    // kWatchingProcesses
    "SELECT DISTINCT pid FROM watches",
    // kRemoveProcessWatches
    "DELETE FROM watches WHERE pid=?1",
};

// A transaction of the connection, rolled back unless committed. Its BEGIN, COMMIT and
// ROLLBACK are kept prepared like the other statements, not parsed again for each write.
// Inside a batch it is a savepoint of the batch's transaction: undone alone when it fails,
// committed with the batch. Undone, it also takes back the wake-ups its changes marked.
class Store::Transaction {
 public:
  Transaction(Store& store, bool write)
      : store_(store), nested_(store.batchDepth_ > 0), marks_(store.wake_.size()) {
    ok_ = store_.query(nested_ ? kSavepoint : write ? kBeginWrite : kBeginRead).done();
  }
  ~Transaction() {
    if (!ok_ || done_) return;
    if (nested_) {
      store_.query(kRollbackTo).done();
      store_.query(kRelease).done();
    } else {
      store_.query(kRollback).done();
    }
    store_.wake_.resize(marks_);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  bool ok() const { return ok_; }
  LONG commit() {
    if (!store_.query(nested_ ? kRelease : kCommit).done()) return ERROR_BADDB;
    done_ = true;
    return ERROR_SUCCESS;
  }

 private:
  Store& store_;
  const bool nested_;
  const size_t marks_;  // the wake-ups marked before it began
  bool ok_ = false;
  bool done_ = false;
};

LONG Store::begin_batch() {
  if (batchDepth_ == 0 && !query(kBeginWrite).done()) return ERROR_BADDB;
  ++batchDepth_;
  return ERROR_SUCCESS;
}

LONG Store::end_batch() {
  if (batchDepth_ == 0 || --batchDepth_ > 0) return ERROR_SUCCESS;
  if (query(kCommit).done()) return ERROR_SUCCESS;
  query(kRollback).done();
  wake_.clear();
  return ERROR_BADDB;
}

Store::~Store() { close(); }

// The kept statements go first: a connection with unfinalized statements stays open. What this
// connection wrote is made durable first (a clean exit keeps the process's writes), and the log
// is emptied: a value it replaced (an old password among them) stays neither in the log's older
// frames nor in a database page that only the log had brought up to date. Readers of older
// snapshots (a watch in another process, say) are waited for a short while; when they hold the
// checkpoint up longer, it does what it can without them.
void Store::close() {
  queries_.clear();
  if (db_ && sqlite3_total_changes(db_) != flushedChanges_) {
    set_busy_wait(db_, kCloseWaitMs);
    sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  }
  sqlite3_close(db_);
  db_ = nullptr;
}

// After a commit, with the write lock released: a commit that logged a change some watch
// reads wakes the notification threads of the processes that watch it at once, and only then
// is the write-ahead log copied back into the database when it has grown long (SQLite's own
// automatic checkpoint, which this hook replaces). A checkpoint syncs the files; a watcher
// does not wait for that.
int Store::on_commit(void* self, sqlite3* db, const char* name, int walPages) {
  Store* store = static_cast<Store*>(self);
  for (pid_t pid : store->wake_) wake_post(pid);
  store->wake_.clear();
  // A log that readers kept from starting over stays long; it is copied again only once it
  // grew by as much, not at every commit (each copy syncs both files).
  if (walPages < store->walPages_) store->checkpointAt_ = kCheckpointPages;  // it started over
  store->walPages_ = walPages;
  if (walPages >= store->checkpointAt_) {
    sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    store->checkpointAt_ = walPages + kCheckpointPages;
  }
  return SQLITE_OK;
}

LONG Store::flush() {
  // A full checkpoint waits (up to the busy time-out) for writers and for readers of older
  // snapshots, so that the whole log reaches the database file.
  const int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_FULL, nullptr, nullptr);
  if (rc != SQLITE_OK) return rc == SQLITE_BUSY ? ERROR_BUSY : ERROR_BADDB;
  flushedChanges_ = sqlite3_total_changes(db_);
  return ERROR_SUCCESS;
}

LONG Store::exec(const char* sql) {
  return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK ? ERROR_SUCCESS : ERROR_BADDB;
}

LONG Store::open() {
  if (db_) return ERROR_SUCCESS;
  if (!wake_open()) return ERROR_BADDB;
  const std::string path = device_dir("registry") + "/registry.db";
  // The folder is owner-only; the file is made so too before its journal files exist, which
  // take its mode. (Opening and closing the file here would drop the process's SQLite locks.)
  if (open_store(path, &db_) != SQLITE_OK ||
      chmod(path.c_str(), 0600) != 0) {
    close();
    return ERROR_BADDB;
  }
  set_busy_wait(db_, 10000);
  sqlite3_wal_hook(db_, &Store::on_commit, this);
  // What a write replaces or deletes (an old password among them) is overwritten in the file,
  // not left in free space.
  LONG rc = exec("PRAGMA secure_delete=ON");
  if (rc == ERROR_SUCCESS) rc = exec("PRAGMA journal_mode=WAL");
  if (rc == ERROR_SUCCESS) rc = exec("PRAGMA synchronous=NORMAL");
  // The tables are made by the first connection of the device; every later one only reads.
  // Opening takes no write lock then: a process stopped or descheduled as it opens (a
  // watcher's notification thread starting up, say) never holds up the device's writers.
  bool made = false;
  if (rc == ERROR_SUCCESS && !cehost::schema_made(db_, kSchema, &made)) rc = ERROR_BADDB;
  if (rc == ERROR_SUCCESS && !made) {
    Tx tx(db_, true);
    rc = tx.ok() ? exec(kSchema) : ERROR_BADDB;
    if (rc == ERROR_SUCCESS) rc = tx.commit();
  }
  if (rc != ERROR_SUCCESS) close();
  return rc;
}

LONG Store::find_key(uint32_t root, const Name& key, int64_t* id) {
  Stmt q = query(kFindKey);
  q.bind(1, root).bind(2, key.fold);
  int rc = q.step();
  if (rc == SQLITE_ROW) {
    *id = q.integer(0);
    return ERROR_SUCCESS;
  }
  return rc == SQLITE_DONE ? ERROR_FILE_NOT_FOUND : ERROR_BADDB;
}

LONG Store::key_exists(uint32_t root, const Name& key, bool* exists) {
  if (key.fold.empty()) {
    *exists = true;
    return ERROR_SUCCESS;
  }
  int64_t id;
  LONG rc = find_key(root, key, &id);
  *exists = rc == ERROR_SUCCESS;
  return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
}

LONG Store::insert_key_path(uint32_t root, const Name& key, bool* created) {
  bool made = false;
  // Every prefix ending at a separator, then the whole path; the root itself is "".
  for (size_t end = 0;; ++end) {
    end = key.fold.find('\\', end);
    if (end == std::string::npos) end = key.fold.size();
    Stmt ins = query(kInsertKey);
    ins.bind(1, root).bind(2, key.fold.substr(0, end)).bind(3, key.text.substr(0, end));
    if (!ins.done()) return ERROR_BADDB;
    made = sqlite3_changes(db_) > 0;
    if (end >= key.fold.size()) break;
  }
  if (created) *created = made && !key.fold.empty();
  return ERROR_SUCCESS;
}

LONG Store::create_key(uint32_t root, const Name& key, bool* created) {
  Transaction tx(*this, true);
  if (!tx.ok()) return ERROR_BADDB;
  LONG rc = insert_key_path(root, key, created);
  return rc == ERROR_SUCCESS ? tx.commit() : rc;
}

LONG Store::delete_key(uint32_t root, const Name& key) {
  if (key.fold.empty()) return ERROR_INVALID_PARAMETER;
  Transaction tx(*this, true);
  if (!tx.ok()) return ERROR_BADDB;
  int64_t id;
  LONG rc = find_key(root, key, &id);
  if (rc != ERROR_SUCCESS) return rc;
  const std::string from = subtree_begin(key.fold), to = subtree_end(key.fold);
  const char* inSubtree = "root=?1 AND (fold=?2 OR (fold>=?3 AND fold<?4))";
  // Watchers of the values that go with the keys learn of their deletion.
  {
    Stmt q(db_, (std::string("SELECT k.fold, v.fold FROM vals v JOIN keys k ON v.key_id=k.id "
                             "WHERE k.id IN (SELECT id FROM keys WHERE ") +
                 inSubtree + ") ORDER BY k.fold, v.fold")
                    .c_str());
    q.bind(1, root).bind(2, key.fold).bind(3, from).bind(4, to);
    std::vector<std::pair<std::string, std::string>> gone;
    int step;
    while ((step = q.step()) == SQLITE_ROW) gone.emplace_back(q.text(0), q.text(1));
    if (step != SQLITE_DONE) return ERROR_BADDB;
    for (const auto& [keyFold, valueFold] : gone) {
      if ((rc = log_change(root, keyFold, valueFold, ValueData{})) != ERROR_SUCCESS) return rc;
    }
  }
  Stmt delVals(db_, (std::string("DELETE FROM vals WHERE key_id IN (SELECT id FROM keys WHERE ") +
                     inSubtree + ")").c_str());
  delVals.bind(1, root).bind(2, key.fold).bind(3, from).bind(4, to);
  if (!delVals.done()) return ERROR_BADDB;
  Stmt delKeys(db_, (std::string("DELETE FROM keys WHERE ") + inSubtree).c_str());
  delKeys.bind(1, root).bind(2, key.fold).bind(3, from).bind(4, to);
  if (!delKeys.done()) return ERROR_BADDB;
  return tx.commit();
}

LONG Store::read_value(uint32_t root, const Name& key, const Name& value, ValueData* out,
                       bool* keyFound, int64_t* keyId) {
  *out = ValueData{};
  if (keyId) *keyId = 0;
  Stmt q = query(kReadValue);
  q.bind(1, root).bind(2, key.fold).bind(3, value.fold);
  int rc = q.step();
  if (rc == SQLITE_DONE) {
    *keyFound = key.fold.empty();  // the root exists before anything is written below it
    return ERROR_SUCCESS;
  }
  if (rc != SQLITE_ROW) return ERROR_BADDB;
  *keyFound = true;
  if (keyId) *keyId = q.integer(2);
  if (!q.is_null(0)) {
    out->present = true;
    out->type = static_cast<DWORD>(q.integer(0));
    out->bytes = q.blob(1);
  }
  return ERROR_SUCCESS;
}

LONG Store::value_at(uint32_t root, const Name& key, uint32_t index, std::string* name,
                     ValueData* out) {
  *out = ValueData{};
  int64_t keyId = 0;
  LONG rc = find_key(root, key, &keyId);
  if (rc == ERROR_FILE_NOT_FOUND && key.fold.empty()) return ERROR_NO_MORE_ITEMS;
  if (rc != ERROR_SUCCESS) return rc;
  Stmt q = query(kValueAt);
  q.bind(1, keyId).bind(2, static_cast<int64_t>(index));
  const int step = q.step();
  if (step == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
  if (step != SQLITE_ROW) return ERROR_BADDB;
  *name = q.text(0);
  out->present = true;
  out->type = static_cast<DWORD>(q.integer(1));
  out->bytes = q.blob(2);
  return ERROR_SUCCESS;
}

LONG Store::subkey_at(uint32_t root, const Name& key, uint32_t index, std::string* name) {
  if (!key.fold.empty()) {
    int64_t keyId = 0;
    LONG rc = find_key(root, key, &keyId);
    if (rc != ERROR_SUCCESS) return rc;
  }
  // A subkey's fold is the key's fold and '\' (none for the root) and one more component.
  const std::string prefix = key.fold.empty() ? std::string() : key.fold + '\\';
  // No UTF-8 text holds the byte 0xFF, so "\xff" is above every fold.
  const std::string below = key.fold.empty() ? std::string("\xff") : subtree_end(key.fold);
  int64_t prefixChars = 0;
  for (unsigned char c : prefix) prefixChars += (c & 0xC0) != 0x80;
  Stmt q(db_,
         "SELECT path FROM keys WHERE root=?1 AND fold>=?2 AND fold<?3 AND length(fold)>?4 "
         "AND instr(substr(fold, ?4 + 1), '\\')=0 ORDER BY id LIMIT 1 OFFSET ?5");
  q.bind(1, root).bind(2, prefix).bind(3, below).bind(4, prefixChars).bind(5, static_cast<int64_t>(index));
  const int step = q.step();
  if (step == SQLITE_DONE) return ERROR_NO_MORE_ITEMS;
  if (step != SQLITE_ROW) return ERROR_BADDB;
  const std::string path = q.text(0);
  const size_t cut = path.rfind('\\');
  *name = cut == std::string::npos ? path : path.substr(cut + 1);
  return ERROR_SUCCESS;
}

LONG Store::get_value(uint32_t root, const Name& key, const Name& value, ValueData* out) {
  bool keyFound = false;
  LONG rc = read_value(root, key, value, out, &keyFound);
  if (rc == ERROR_SUCCESS && !keyFound) rc = ERROR_FILE_NOT_FOUND;
  return rc;
}

LONG Store::log_change(uint32_t root, const std::string& keyFold, const std::string& valueFold,
                       const ValueData& value) {
  bool watched = false;
  {
    Stmt q = query(kWatchersOf);
    q.bind(1, root).bind(2, keyFold).bind(3, valueFold);
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
      watched = true;
      const pid_t pid = static_cast<pid_t>(q.integer(0));
      if (std::find(wake_.begin(), wake_.end(), pid) == wake_.end()) wake_.push_back(pid);
    }
    if (rc != SQLITE_DONE) return ERROR_BADDB;
  }
  if (!watched) return ERROR_SUCCESS;  // nobody watches this value
  Stmt ins = query(kLogChange);
  ins.bind(1, root).bind(2, keyFold).bind(3, valueFold).bind(4, value.present ? 1 : 0);
  ins.bind(5, value.type).bind_blob(6, value.bytes);
  if (!ins.done()) return ERROR_BADDB;
  // Bounded whatever a watch does, now and then rather than at each row: the oldest rows go,
  // but the last of each value stays, marked when earlier ones of it went, so that a watch
  // that did not read them learns that it fell behind (and a watch of another value, which
  // is not woken for them, is not taken for one that fell behind).
  const int64_t seq = sqlite3_last_insert_rowid(db_);
  if (seq % kPruneEvery != 0) return ERROR_SUCCESS;
  const int64_t upTo = seq - kChangeLogKeep + 2 * kPruneEvery;
  Stmt mark = query(kMarkCut);
  mark.bind(1, upTo);
  if (!mark.done()) return ERROR_BADDB;
  Stmt prune = query(kPruneChanges);
  prune.bind(1, upTo);
  return prune.done() ? ERROR_SUCCESS : ERROR_BADDB;
}

LONG Store::set_value(uint32_t root, const Name& key, const Name& value, DWORD type,
                      const uint8_t* data, size_t size, bool createKey) {
  Transaction tx(*this, true);
  if (!tx.ok()) return ERROR_BADDB;
  // The key's id and the value it replaces, in one look-up.
  ValueData old;
  bool keyFound = false;
  int64_t keyId = 0;
  LONG rc = read_value(root, key, value, &old, &keyFound, &keyId);
  if (rc != ERROR_SUCCESS) return rc;
  if (keyId == 0) {  // no row for the key (the root has none until something is written to it)
    if (!keyFound && !createKey) return ERROR_KEY_DELETED;  // the handle's key was deleted meanwhile
    if ((rc = insert_key_path(root, key, nullptr)) == ERROR_SUCCESS) rc = find_key(root, key, &keyId);
    if (rc != ERROR_SUCCESS) return rc;
  }

  ValueData now;
  now.present = true;
  now.type = type;
  now.bytes.assign(data, data + size);
  if (old == now) return tx.commit();  // nothing changes, so nobody is notified

  Stmt up = query(kUpsertValue);
  up.bind(1, keyId).bind(2, value.fold).bind(3, value.text).bind(4, type).bind_blob(5, now.bytes);
  if (!up.done()) return ERROR_BADDB;
  if ((rc = log_change(root, key.fold, value.fold, now)) != ERROR_SUCCESS) return rc;
  return tx.commit();
}

LONG Store::delete_value(uint32_t root, const Name& key, const Name& value) {
  Transaction tx(*this, true);
  if (!tx.ok()) return ERROR_BADDB;
  int64_t keyId;
  LONG rc = find_key(root, key, &keyId);
  if (rc != ERROR_SUCCESS) return rc;
  Stmt del = query(kDeleteValue);
  del.bind(1, keyId).bind(2, value.fold);
  if (!del.done()) return ERROR_BADDB;
  if (sqlite3_changes(db_) == 0) return ERROR_FILE_NOT_FOUND;
  if ((rc = log_change(root, key.fold, value.fold, ValueData{})) != ERROR_SUCCESS) return rc;
  return tx.commit();
}

LONG Store::snapshot(uint32_t root, const Name& key, const Name& value, ValueData* out,
                     int64_t* lastSeq) {
  Transaction tx(*this, false);
  if (!tx.ok()) return ERROR_BADDB;
  bool keyFound;
  LONG rc = read_value(root, key, value, out, &keyFound);
  if (rc != ERROR_SUCCESS) return rc;
  if ((rc = last_change(lastSeq)) != ERROR_SUCCESS) return rc;
  return tx.commit();
}

LONG Store::last_change(int64_t* seq) {
  Stmt q = query(kLastChange);
  if (q.step() != SQLITE_ROW) return ERROR_BADDB;
  *seq = q.integer(0);
  return ERROR_SUCCESS;
}

LONG Store::forget_ended_watchers() {
  std::vector<int64_t> ended;
  {
    Stmt q = query(kWatchingProcesses);
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
      const int64_t pid = q.integer(0);
      if (!cehost::device::process_alive(static_cast<int32_t>(pid))) ended.push_back(pid);
    }
    if (rc != SQLITE_DONE) return ERROR_BADDB;
  }
  for (int64_t pid : ended) {
    Stmt del = query(kRemoveProcessWatches);
    del.bind(1, pid);
    if (!del.done()) return ERROR_BADDB;
  }
  return ERROR_SUCCESS;
}

LONG Store::prune_read() {
  Stmt prune = query(kPruneRead);
  return prune.done() ? ERROR_SUCCESS : ERROR_BADDB;
}

LONG Store::add_watch(uint32_t root, const Name& key, const Name& value, ValueData* out, int64_t* lastSeq,
                      int64_t* id) {
  Transaction tx(*this, true);
  if (!tx.ok()) return ERROR_BADDB;
  LONG rc = forget_ended_watchers();
  if (rc == ERROR_SUCCESS) rc = last_change(lastSeq);
  if (rc != ERROR_SUCCESS) return rc;
  {
    Stmt ins = query(kAddWatch);
    ins.bind(1, static_cast<int64_t>(getpid())).bind(2, root).bind(3, key.fold).bind(4, value.fold).bind(5, *lastSeq);
    if (!ins.done()) return ERROR_BADDB;
  }
  *id = sqlite3_last_insert_rowid(db_);
  bool keyFound = false;
  if ((rc = read_value(root, key, value, out, &keyFound)) != ERROR_SUCCESS) return rc;
  return tx.commit();
}

LONG Store::remove_watch(int64_t id) {
  Transaction tx(*this, true);
  if (!tx.ok()) return ERROR_BADDB;
  Stmt del = query(kRemoveWatch);
  del.bind(1, id);
  if (!del.done()) return ERROR_BADDB;
  LONG rc = prune_read();
  return rc == ERROR_SUCCESS ? tx.commit() : rc;
}

LONG Store::watches_read(const std::vector<std::pair<int64_t, int64_t>>& seen) {
  Transaction tx(*this, true);
  if (!tx.ok()) return ERROR_BADDB;
  for (const auto& [id, seq] : seen) {
    Stmt up = query(kWatchSeen);
    up.bind(1, id).bind(2, seq);
    if (!up.done()) return ERROR_BADDB;
  }
  LONG rc = forget_ended_watchers();
  if (rc == ERROR_SUCCESS) rc = prune_read();
  return rc == ERROR_SUCCESS ? tx.commit() : rc;
}

LONG Store::changes_after(int64_t seq, int limit, std::vector<ChangeRow>* out) {
  out->clear();
  Transaction tx(*this, false);
  if (!tx.ok()) return ERROR_BADDB;
  Stmt q = query(kChangesAfter);
  q.bind(1, seq).bind(2, limit);
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) {
    ChangeRow row;
    row.seq = q.integer(0);
    row.root = static_cast<uint32_t>(q.integer(1));
    row.keyFold = q.text(2);
    row.valueFold = q.text(3);
    row.value.present = (q.integer(4) & 1) != 0;
    row.cut = (q.integer(4) & 2) != 0;
    if (row.value.present) {
      row.value.type = static_cast<DWORD>(q.integer(5));
      row.value.bytes = q.blob(6);
    }
    out->push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) return ERROR_BADDB;
  return tx.commit();
}

}  // namespace cehost::registry

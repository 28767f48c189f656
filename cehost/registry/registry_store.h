// The registry's database: keys, values and the change log that notifications read,
// in one SQLite file under the device folder shared by every process of the device.
#pragma once
#include <sqlite3.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cehost/sqlite_stmt.h"
#include "registry_ce.h"

namespace cehost::registry {

// A key path or value name as written (UTF-8) and in the form names are matched by.
struct Name {
  std::string text;
  std::string fold;
};

// Key paths are joined with '\'; the root itself is the empty path.
Name make_name(std::u16string_view text);
// Appends the components of `sub` (separated by '\', empty ones dropped) to `base`.
// false when a component is longer than a key name may be.
bool join_path(const Name& base, const WCHAR* sub, Name* out);
bool is_root(HKEY key);

struct ValueData {
  bool present = false;
  DWORD type = REG_NONE;
  std::vector<uint8_t> bytes;
  bool operator==(const ValueData& o) const {
    return present == o.present && (!present || (type == o.type && bytes == o.bytes));
  }
  bool operator!=(const ValueData& o) const { return !(*this == o); }
};

// One write that changed a value, in the order of the writes.
struct ChangeRow {
  int64_t seq = 0;
  uint32_t root = 0;
  std::string keyFold;
  std::string valueFold;
  ValueData value;
  // Earlier rows of this value went from the log before every watch of it had read them.
  bool cut = false;
};

// The most rows of the change log kept for watches that fall behind (while at most
// kPruneEvery values have rows left unread below the newest kChangeLogKeep); rows
// every watch of their value has read go at once, and only watched values are logged at all.
constexpr int64_t kChangeLogKeep = 4096;
// The log is cut to its bound at every kPruneEvery-th row.
constexpr int64_t kPruneEvery = 64;

// One connection to the database. Not thread-safe: each user serialises its calls.
// Every function returns a registry error code (ERROR_SUCCESS on success).
class Store {
 public:
  Store() = default;
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  LONG open();
  bool is_open() const { return db_ != nullptr; }
  // Makes every committed write durable: the write-ahead log, synced, goes into the database
  // file, which is synced too. Commits themselves are not synced (they survive the end of the
  // process, not a loss of power).
  LONG flush();

  LONG key_exists(uint32_t root, const Name& key, bool* exists);
  // Creates the key and its missing parents.
  LONG create_key(uint32_t root, const Name& key, bool* created);
  // Deletes the key with its subkeys and values; ERROR_FILE_NOT_FOUND when it does not exist.
  LONG delete_key(uint32_t root, const Name& key);
  // ERROR_FILE_NOT_FOUND when the key does not exist; a missing value leaves present false.
  LONG get_value(uint32_t root, const Name& key, const Name& value, ValueData* out);
  // Writes the value (creating the key first when createKey). A write that changes the
  // value also appends a change row, in the same transaction.
  LONG set_value(uint32_t root, const Name& key, const Name& value, DWORD type,
                 const uint8_t* data, size_t size, bool createKey);
  LONG delete_value(uint32_t root, const Name& key, const Name& value);
  // The value at `index` (from 0, in the order values were first written) and its name as
  // written; ERROR_NO_MORE_ITEMS past the last, ERROR_FILE_NOT_FOUND without the key.
  LONG value_at(uint32_t root, const Name& key, uint32_t index, std::string* name, ValueData* out);
  // The name as written of the subkey at `index` (from 0, in the order the subkeys were
  // made); ERROR_NO_MORE_ITEMS past the last, ERROR_FILE_NOT_FOUND without the key.
  LONG subkey_at(uint32_t root, const Name& key, uint32_t index, std::string* name);

  // The value as it stands and the sequence number of the last change, read together.
  LONG snapshot(uint32_t root, const Name& key, const Name& value, ValueData* out,
                int64_t* lastSeq);
  // Up to `limit` change rows after `seq`, oldest first. Of a value's rows that were cut from
  // the log before every watch had read them, the last stays, marked `cut`.
  LONG changes_after(int64_t seq, int limit, std::vector<ChangeRow>* out);

  // A watch of this process on one value: from now on its changes are logged. Gives the
  // value as it stands, the log's last number and the watch's id.
  LONG add_watch(uint32_t root, const Name& key, const Name& value, ValueData* out, int64_t* lastSeq,
                 int64_t* id);
  LONG remove_watch(int64_t id);
  // A batch: every read and write until the matching end_batch() runs in one write
  // transaction (each in a savepoint of its own, undone alone when it fails), committed at the
  // outermost end, when the watchers of what it changed are woken, once. Batches nest; an
  // end_batch() without a batch begun does nothing. The outermost end_batch() rolls back what
  // it cannot commit.
  LONG begin_batch();
  LONG end_batch();
  // How far each watch (id, last row) has read; rows every watch of their value has read are
  // dropped, and so are the watches of processes that ended.
  LONG watches_read(const std::vector<std::pair<int64_t, int64_t>>& seen);

 private:
  // keyId, when asked, is the key's row (0 for the root before anything was written to it).
  LONG read_value(uint32_t root, const Name& key, const Name& value, ValueData* out,
                  bool* keyFound, int64_t* keyId = nullptr);
  LONG insert_key_path(uint32_t root, const Name& key, bool* created);
  LONG find_key(uint32_t root, const Name& key, int64_t* id);
  LONG log_change(uint32_t root, const std::string& keyFold, const std::string& valueFold,
                  const ValueData& value);
  LONG last_change(int64_t* seq);
  LONG forget_ended_watchers();
  LONG prune_read();
  LONG exec(const char* sql);
  void close();
  // Runs after each commit of the connection: see the definition.
  static int on_commit(void* self, sqlite3* db, const char* name, int walPages);

  // The statements every read and write runs, prepared once per connection.
  enum Query {
    kBeginRead,
    kBeginWrite,
    kCommit,
    kRollback,
    kSavepoint,
    kRelease,
    kRollbackTo,
    kFindKey,
    kInsertKey,
    kReadValue,
    kValueAt,
    kUpsertValue,
    kDeleteValue,
    kWatchersOf,
    kLogChange,
    kMarkCut,
    kPruneChanges,
    kLastChange,
    kChangesAfter,
    kAddWatch,
    kRemoveWatch,
    kWatchSeen,
    kPruneRead,
    kWatchingProcesses,
    kRemoveProcessWatches,
    kQueryCount
  };
  static const char* const kQueries[kQueryCount];
  Stmt query(Query which) { return queries_.use(db_, which); }
  class Transaction;

  // Pages of the write-ahead log past which a commit copies it back into the database
  // (SQLite's default for its automatic checkpoint).
  static constexpr int kCheckpointPages = 1000;

  sqlite3* db_ = nullptr;
  int batchDepth_ = 0;  // batches begun and not yet ended
  std::vector<pid_t> wake_;  // the processes the changes not yet committed wake at the commit
  int walPages_ = 0;                      // the log's length at the last commit
  int checkpointAt_ = kCheckpointPages;  // the length at which a commit copies it back
  int flushedChanges_ = 0;  // the connection's count of changed rows at its last flush
  StmtCache<kQueryCount> queries_{kQueries};
};

}  // namespace cehost::registry

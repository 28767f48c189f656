// The device's shared state store: one SQLite database in the device folder that every
// process of the device reads and writes (journal, settings, program map, processes, shell
// services, call log, contacts).
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace cehost::device {

// Runs `work` on this process's connection under its lock, inside one write transaction
// when `write`. false when the database cannot be opened or `work` returns false (then a
// write transaction is rolled back).
bool with_db(bool write, const std::function<bool(sqlite3*)>& work);

// Journal: one line per event of the platform, with the device time and the process.
constexpr int64_t kJournalKeep = 10000;
void journal(const char* format, ...) __attribute__((format(printf, 1, 2)));
struct JournalLine {
  int64_t seq = 0;
  uint64_t time = 0;  // device milliseconds
  int32_t pid = 0;
  std::string text;
};
bool journal_after(int64_t seq, int limit, std::vector<JournalLine>* out);
// true when some journal line after `seq` contains `needle`.
bool journal_contains(std::string_view needle, int64_t afterSeq = 0);
// Inside with_db's write transaction: a journal line that commits together with the change
// it reports (one commit for both).
bool journal_in(sqlite3* db, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Inside with_db: `sql`, a text that lives for the process, prepared once on the connection
// and kept; wrap it in a Stmt, which resets it after use.
sqlite3_stmt* kept_statement(sqlite3* db, const char* sql);

// Device settings (text values by name).
std::string setting(const std::string& name, const std::string& fallback);
uint32_t setting_u32(const std::string& name, uint32_t fallback);
bool set_setting(const std::string& name, const std::string& value);
// Inside with_db: the setting as it stands, or written in the caller's write transaction.
std::string setting_in(sqlite3* db, const std::string& name, const std::string& fallback);
bool set_setting_in(sqlite3* db, const std::string& name, const std::string& value);

// Program map: CE paths of programs and libraries, matched without regard to case, to the
// files built for them.
bool map_set(std::u16string_view cePath, const std::string& file);
// The file of a mapped CE path; false when unmapped.
bool map_program(std::u16string_view cePath, std::string* file);
// A library by CE path, or by bare name in any folder; the canonical CE path is returned.
bool map_library(std::u16string_view name, std::string* file, std::u16string* cePath);
// Outside programs stood for by cehost-stub: a path marked to stay runs until it is ended
// (paths match without regard to case).
bool stub_stays(std::u16string_view cePath);
bool set_stub_stays(std::u16string_view cePath, bool stay);
struct MapEntry {
  std::string cePath;
  std::string file;
};
bool map_list(std::vector<MapEntry>* out);

// Texts that the platform copies into its records and properties are at most this long;
// longer ones are refused, never cut.
constexpr size_t kMaxTextChars = 1024;
// UTF-8 of a bounded text (null reads as empty); false when it is too long.
bool bounded_text(const char16_t* text, std::string* out);

// The shared state, one item per line (what `cehost-shell state` prints).
bool state_lines(std::vector<std::string>* out);

// Whether a process of this machine still runs.
bool process_alive(int32_t pid);
// Rows left by processes that ended (notifications, power requirements, vibration,
// processes) are removed.
void sweep();

}  // namespace cehost::device

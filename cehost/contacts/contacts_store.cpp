// Contacts in the device database. Fields are rows (contact, field, value) indexed by value,
// so a restriction on one number over several fields is one index lookup; statements are
// prepared once per connection.
#include "cehost/contacts_store.h"

#include <atomic>
#include <map>
#include <memory>

#include "cehost/device.h"
#include "cehost/host.h"
#include "cehost/sqlite_stmt.h"

namespace cehost::contacts {

namespace {

// Keeps contacts in two SQLite tables, one row per contact and one row per field that has text,
// and turns restriction texts into lookups over them. Public functions run their statements inside
// with_contacts, which first makes sure the tables exist and then borrows the device connection
// for reading or writing. Statements come from a cache shared by all calls, and each is reset when
// its wrapper goes out of scope. The returned bool tells only whether the store worked; a missing
// contact is reported through a separate found flag or a zero id.
constexpr size_t kMaxTerms = 32;

#define CEHOST_CONTACT_NAME(name) #name,
// A name's position in this array is the number stored in the field column. Reordering the list,
// or inserting into its middle, would make rows already stored mean other fields.
const char* const kFieldNames[] = {CEHOST_CONTACT_FIELDS(CEHOST_CONTACT_NAME)};
#undef CEHOST_CONTACT_NAME
static_assert(sizeof kFieldNames / sizeof kFieldNames[0] == kFieldCount, "one name per field");

// The primary key allows one row per contact and field; the index on value, then field, serves
// find. AUTOINCREMENT keeps the id of a deleted contact from being given to a new one.
const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS contacts("
    "  oid INTEGER PRIMARY KEY AUTOINCREMENT, picture BLOB, ringtone TEXT);"
    "CREATE TABLE IF NOT EXISTS contact_fields("
    "  oid INTEGER NOT NULL, field INTEGER NOT NULL, value TEXT NOT NULL,"
    "  PRIMARY KEY(oid, field));"
    "CREATE INDEX IF NOT EXISTS contact_fields_value ON contact_fields(value, field);";

// A statement prepared once on the connection and reset after each use.
class Cached {
 public:
  Cached(sqlite3* db, const std::string& sql) {
    static std::map<std::pair<sqlite3*, std::string>, sqlite3_stmt*> cache;
    // The connection is part of the key because a statement belongs to the connection that
    // prepared it. A failed prepare leaves the slot null, so the next use tries again.
    sqlite3_stmt*& slot = cache[{db, sql}];
    if (!slot)
      sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &slot, nullptr);
    stmt_ = slot;
  }
  ~Cached() {
    if (stmt_) {
      // Reset ends the statement's read, which would otherwise stay open on the connection, and
      // clearing drops the bound values, which a reset alone keeps. Two live wrappers with the
      // same text and connection would share one statement, so they must not overlap.
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }
  Cached(const Cached&) = delete;
  Cached& operator=(const Cached&) = delete;
  bool ok() const { return stmt_ != nullptr; }
  // One failed bind latches ok_ to false and step then returns SQLITE_ERROR, so callers need to
  // check only the result of step.
  void bind(int i, int64_t v) { ok_ = ok_ && stmt_ && sqlite3_bind_int64(stmt_, i, v) == SQLITE_OK; }
  void bind(int i, const std::u16string& v) {
    // SQLite takes the length in bytes, so 3 characters are passed as 6. SQLITE_TRANSIENT makes it
    // copy the text, which may go away before the step.
    ok_ = ok_ && stmt_ &&
          sqlite3_bind_text16(stmt_, i, v.data(), static_cast<int>(v.size() * 2),
                              SQLITE_TRANSIENT) == SQLITE_OK;
  }
  void bind_blob(int i, const std::vector<uint8_t>& v) {
    // A null pointer would be bound as SQL NULL, and an empty vector may have one. Pointing at a
    // real byte with length 0 stores an empty blob, which stays distinct from no picture.
    static const uint8_t kEmpty = 0;
    ok_ = ok_ && stmt_ &&
          sqlite3_bind_blob(stmt_, i, v.empty() ? &kEmpty : v.data(), static_cast<int>(v.size()),
                            SQLITE_TRANSIENT) == SQLITE_OK;
  }
  int step() { return ok_ && stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
  int64_t integer(int c) { return sqlite3_column_int64(stmt_, c); }
  std::u16string text(int c) {
    // The text is fetched before its byte count because the fetch may convert the value to UTF-16,
    // and the count must be that of the converted text.
    auto p = static_cast<const char16_t*>(sqlite3_column_text16(stmt_, c));
    return p ? std::u16string(p, static_cast<size_t>(sqlite3_column_bytes16(stmt_, c)) / 2)
             : std::u16string();
  }
  bool is_null(int c) { return sqlite3_column_type(stmt_, c) == SQLITE_NULL; }
  std::vector<uint8_t> blob(int c) {
    // A zero-length blob also reads as a null pointer, so is_null, not an empty result, tells
    // whether a value is stored.
    auto p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, c));
    int n = sqlite3_column_bytes(stmt_, c);
    return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  bool ok_ = true;
};

// Runs work on the connection. The tables are made by the first process that finds them
// missing; every other process only reads them first, and a process that only reads takes no
// write lock.
bool with_contacts(bool write, const std::function<bool(sqlite3*)>& work) {
  static std::atomic<bool> ready{false};
  if (!ready) {
    bool made = false;
    if (!device::with_db(false, [&](sqlite3* db) { return schema_made(db, kSchema, &made); }))
      return false;
    // Two processes may both find the tables missing and both get here; IF NOT EXISTS makes the
    // second run do nothing.
    if (!made && !device::with_db(true, [](sqlite3* db) {
          return sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) == SQLITE_OK;
        }))
      return false;
    // Set only once the tables are known to exist, so a failure above is tried again on the next
    // call.
    ready = true;
  }
  return device::with_db(write, work);
}

}  // namespace

const char* field_name(int field) {
  return field >= 0 && field < kFieldCount ? kFieldNames[field] : "";
}

int field_by_name(std::u16string_view name) {
  // The names are converted once, on first use, and kept for the life of the process. The match is
  // exact, case included.
  static const auto* wide = [] {
    auto* names = new std::u16string[kFieldCount];
    for (int i = 0; i < kFieldCount; ++i) names[i] = to_utf16(kFieldNames[i]);
    return names;
  }();
  for (int i = 0; i < kFieldCount; ++i)
    if (wide[i] == name) return i;
  return -1;
}

bool count(int* n) {
  return with_contacts(false, [&](sqlite3* db) {
    Cached q(db, "SELECT COUNT(*) FROM contacts");
    if (q.step() != SQLITE_ROW) return false;
    *n = static_cast<int>(q.integer(0));
    return true;
  });
}

bool oid_at(int position, int64_t* oid) {
  *oid = 0;
  // Positions start at 1. One out of range is not a failure: the result is true with an id of 0.
  if (position < 1) return true;
  return with_contacts(false, [&](sqlite3* db) {
    Cached q(db, "SELECT oid FROM contacts ORDER BY oid LIMIT 1 OFFSET ?1");
    q.bind(1, position - 1);
    int rc = q.step();
    if (rc == SQLITE_ROW) *oid = q.integer(0);
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
  });
}

bool tone_of(int64_t oid, bool* exists, std::u16string* tone, bool* hasTone) {
  *exists = *hasTone = false;
  tone->clear();
  return with_contacts(false, [&](sqlite3* db) {
    Cached q(db, "SELECT ringtone FROM contacts WHERE oid = ?1");
    q.bind(1, oid);
    int rc = q.step();
    *exists = rc == SQLITE_ROW;
    if (*exists && !q.is_null(0)) {
      *tone = q.text(0);
      *hasTone = true;
    }
    // SQLITE_DONE means there is no such contact, which is a valid answer; any other code is a
    // store error.
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
  });
}

namespace {

// The contact and its fields from a statement that yields oid, field, value (one read of the
// store, so the contact and its fields are seen at the same moment); no row when there is none.
bool read_rows(Cached& q, Contact* contact, bool* found) {
  int rc;
  // The rows all carry the same contact id and one field each. The left joins yield a single row
  // with a null field for a contact that has none, which is how it still counts as found.
  while ((rc = q.step()) == SQLITE_ROW) {
    *found = true;
    contact->oid = q.integer(0);
    if (q.is_null(1)) continue;  // a contact without fields
    const int64_t field = q.integer(1);
    // The number comes from the database and is used as an array index, so one outside the known
    // fields is passed over.
    if (field >= 0 && field < kFieldCount) contact->fields[field] = q.text(2);
  }
  return rc == SQLITE_DONE;
}

bool read_contact(sqlite3* db, const char* sql, int64_t key, Contact* contact, bool* found) {
  Cached q(db, sql);
  q.bind(1, key);
  return read_rows(q, contact, found);
}

// The text of the query for `count` terms, with one value for all (?1, then the fields) or a
// value per field: the first match (lowest object id) with its fields. Only placeholders go
// into the text; values are always bound. Made once for every count.
const std::string& find_sql(size_t count, bool oneValue) {
  static const std::vector<std::string> texts = [] {
    // Slot 2 * n + shape holds the text for n terms: for 3 terms, slot 6 has a value per field and
    // slot 7 one value for all. Slots 0 and 1 stay empty, so count must be 1 to kMaxTerms.
    std::vector<std::string> out(2 * (kMaxTerms + 1));
    for (size_t n = 1; n <= kMaxTerms; ++n) {
      std::string one = "value = ?1 AND field IN (", each;
      for (size_t i = 0; i < n; ++i) {
        // For two terms this builds "value = ?1 AND field IN (?2,?3)" and "(field = ?1 AND value =
        // ?2) OR (field = ?3 AND value = ?4)". The binds in find must follow the same numbering.
        one += (i ? ",?" : "?") + std::to_string(i + 2);
        each += (i ? " OR " : "") + std::string("(field = ?") + std::to_string(2 * i + 1) + " AND value = ?" +
                std::to_string(2 * i + 2) + ")";
      }
      one += ")";
      // Without a match MIN(oid) is NULL, which equals no id, so the query yields no rows.
      for (int shape = 0; shape < 2; ++shape)
        out[2 * n + shape] = "SELECT oid, field, value FROM contact_fields WHERE oid = (SELECT MIN(oid) FROM "
                             "contact_fields WHERE " + (shape ? one : each) + ")";
    }
    return out;
  }();
  return texts[2 * count + (oneValue ? 1 : 0)];
}

}  // namespace

bool load(int64_t oid, Contact* contact, bool* found) {
  *contact = Contact();
  *found = false;
  return with_contacts(false, [&](sqlite3* db) {
    return read_contact(db,
                        "SELECT c.oid, f.field, f.value FROM contacts c "
                        "LEFT JOIN contact_fields f ON f.oid = c.oid WHERE c.oid = ?1",
                        oid, contact, found);
  });
}

bool load_at(int position, Contact* contact, bool* found) {
  *contact = Contact();
  *found = false;
  if (position < 1) return true;
  return with_contacts(false, [&](sqlite3* db) {
    // The position is applied to contacts in the inner select, before the join; a limit on the
    // joined rows would count fields instead.
    return read_contact(db,
                        "SELECT c.oid, f.field, f.value "
                        "FROM (SELECT oid FROM contacts ORDER BY oid LIMIT 1 OFFSET ?1) c "
                        "LEFT JOIN contact_fields f ON f.oid = c.oid",
                        position - 1, contact, found);
  });
}

bool save(Contact* contact) {
  return with_contacts(true, [&](sqlite3* db) {
    // The contact row goes in first because the field rows need its id, which is also handed back
    // to the caller through the structure.
    if (contact->oid == 0) {
      Cached add(db, "INSERT INTO contacts(picture, ringtone) VALUES(NULL, NULL)");
      if (add.step() != SQLITE_DONE) return false;
      contact->oid = sqlite3_last_insert_rowid(db);
    }
    // Removing the old rows first makes a field that is now empty disappear, and keeps the inserts
    // below from clashing with the primary key.
    Cached clear(db, "DELETE FROM contact_fields WHERE oid = ?1");
    clear.bind(1, contact->oid);
    if (clear.step() != SQLITE_DONE) return false;
    for (int i = 0; i < kFieldCount; ++i) {
      // An empty field has no row at all; loading starts from a blank contact, so it reads back as
      // empty.
      if (contact->fields[i].empty()) continue;
      // Declared inside the loop so that the shared statement is reset before the next pass binds
      // and runs it again.
      Cached put(db, "INSERT INTO contact_fields(oid, field, value) VALUES(?1, ?2, ?3)");
      put.bind(1, contact->oid);
      put.bind(2, i);
      put.bind(3, contact->fields[i]);
      if (put.step() != SQLITE_DONE) return false;
    }
    return true;
  });
}

bool remove(int64_t oid, bool* found) {
  return with_contacts(true, [&](sqlite3* db) {
    Cached del(db, "DELETE FROM contacts WHERE oid = ?1");
    del.bind(1, oid);
    if (del.step() != SQLITE_DONE) return false;
    *found = sqlite3_changes(db) > 0;
    // The found flag was taken before this statement, since sqlite3_changes reports on the latest
    // delete only.
    Cached fields(db, "DELETE FROM contact_fields WHERE oid = ?1");
    fields.bind(1, oid);
    return fields.step() == SQLITE_DONE;
  });
}

bool picture(int64_t oid, std::vector<uint8_t>* bytes, bool* found) {
  *found = false;
  return with_contacts(false, [&](sqlite3* db) {
    Cached q(db, "SELECT picture FROM contacts WHERE oid = ?1");
    q.bind(1, oid);
    int rc = q.step();
    // A missing contact and one without a picture look the same to the caller: true, with found
    // false.
    if (rc == SQLITE_ROW && !q.is_null(0)) {
      *bytes = q.blob(0);
      *found = true;
    }
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
  });
}

bool ring_tone(int64_t oid, std::u16string* text, bool* found) {
  bool exists = false;
  return tone_of(oid, &exists, text, found);
}

// A null pointer leaves that column as it is. An empty picture or text is stored as an empty
// value, not as NULL, and is later reported as present.
bool set_extras(int64_t oid, const std::vector<uint8_t>* pictureBytes, const std::u16string* ringTone) {
  return with_contacts(true, [&](sqlite3* db) {
    if (pictureBytes) {
      Cached q(db, "UPDATE contacts SET picture = ?2 WHERE oid = ?1");
      q.bind(1, oid);
      q.bind_blob(2, *pictureBytes);
      if (q.step() != SQLITE_DONE) return false;
    }
    if (ringTone) {
      Cached q(db, "UPDATE contacts SET ringtone = ?2 WHERE oid = ?1");
      q.bind(1, oid);
      q.bind(2, *ringTone);
      if (q.step() != SQLITE_DONE) return false;
    }
    return true;
  });
}

bool list_lines(std::vector<std::string>* out) {
  out->clear();
  std::vector<int64_t> oids;
  // The ids are gathered first and each contact is then read by separate calls, so the listing is
  // not one snapshot; a contact deleted in between is left out below.
  bool ok = with_contacts(false, [&](sqlite3* db) {
    Cached q(db, "SELECT oid FROM contacts ORDER BY oid");
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) oids.push_back(q.integer(0));
    return rc == SQLITE_DONE;
  });
  for (int64_t oid : oids) {
    Contact c;
    bool found = false;
    std::vector<uint8_t> bytes;
    bool hasPicture = false, hasTone = false;
    std::u16string tone;
    if (!ok || !load(oid, &c, &found) || !picture(oid, &bytes, &hasPicture) ||
        !ring_tone(oid, &tone, &hasTone))
      return false;
    if (!found) continue;
    std::string line = "contact " + std::to_string(oid);
    for (int i = 0; i < kFieldCount; ++i)
      if (!c.fields[i].empty()) line += std::string(" ") + kFieldNames[i] + "=\"" + to_utf8(c.fields[i]) + "\"";
    if (hasPicture) line += " picture " + std::to_string(bytes.size()) + " bytes";
    if (hasTone) line += " ringtone \"" + to_utf8(tone) + "\"";
    out->push_back(line);
  }
  return ok;
}

// Accepts [Field]="value" terms joined by " OR ", with no other spacing. On false the list may
// still hold the terms read before the error.
bool parse_restriction(std::u16string_view text, std::vector<Term>* terms) {
  terms->clear();
  size_t at = 0;
  for (;;) {
    // Reached at the start and after each " OR ", so an empty text, a trailing " OR " and a term
    // beyond the 32nd all fail.
    if (terms->size() == kMaxTerms || at >= text.size() || text[at] != u'[') return false;
    size_t close = text.find(u']', at);
    if (close == std::u16string_view::npos) return false;
    int field = field_by_name(text.substr(at + 1, close - at - 1));
    if (field < 0) return false;
    at = close + 1;
    if (text.substr(at, 2) != u"=\"") return false;
    at += 2;
    std::u16string value;
    for (;;) {
      if (at >= text.size()) return false;
      if (text[at] == u'"') {
        // A doubled quote stands for one quote in the value, so "a""b" gives a"b; a single quote
        // ends the value.
        if (at + 1 < text.size() && text[at + 1] == u'"') {
          value.push_back(u'"');
          at += 2;
          continue;
        }
        ++at;
        break;
      }
      value.push_back(text[at++]);
      if (value.size() > device::kMaxTextChars) return false;
    }
    terms->push_back({field, std::move(value)});
    if (at == text.size()) return true;
    if (text.substr(at, 4) != u" OR ") return false;
    at += 4;
  }
}

bool find(const std::vector<Term>& terms, Contact* contact, bool* found) {
  *contact = Contact();
  *found = false;
  if (terms.empty() || terms.size() > kMaxTerms) return false;
  bool oneValue = true;
  // Terms that all look for the same value use the shorter query, where that value is bound once.
  for (const Term& t : terms) oneValue = oneValue && t.value == terms[0].value;
  const std::string& sql = find_sql(terms.size(), oneValue);
  return with_contacts(false, [&](sqlite3* db) {
    Cached q(db, sql);
    if (oneValue) {
      // For three terms the value goes to ?1 and the fields to ?2, ?3 and ?4; in the other shape
      // each term takes an odd number for its field and the next even one for its value.
      q.bind(1, terms[0].value);
      for (size_t i = 0; i < terms.size(); ++i) q.bind(static_cast<int>(i + 2), terms[i].field);
    } else {
      for (size_t i = 0; i < terms.size(); ++i) {
        q.bind(static_cast<int>(2 * i + 1), terms[i].field);
        q.bind(static_cast<int>(2 * i + 2), terms[i].value);
      }
    }
    return read_rows(q, contact, found);
  });
}

}  // namespace cehost::contacts

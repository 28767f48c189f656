// Keys, values and the shell helpers of the device's registry.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "cehost/device.h"
#include "device_helpers.h"
#include "hang_bound.h"
#include "test_support.h"

namespace {

// An opened key, closed at the end of the test.
struct Key {
  HKEY h = 0;
  ~Key() {
    if (h) RegCloseKey(h);
  }
};

LONG create(HKEY root, const char16_t* path, Key* key, DWORD* disposition = nullptr) {
  return RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key->h, disposition);
}

LONG set_dword(HKEY key, const char16_t* name, DWORD v) {
  return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
}

LONG set_text(HKEY key, const char16_t* name, const std::u16string& text, bool withZero = true) {
  DWORD bytes = static_cast<DWORD>((text.size() + (withZero ? 1 : 0)) * sizeof(char16_t));
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()), bytes);
}

int mode_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// Each test starts from the empty registry of a fresh device.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(imstest::empty_registry()); }
};

TEST_F(Registry, CreateReportsWhetherTheKeyIsNewAndMakesItsParents) {
  Key a, b, parent;
  DWORD disposition = 0;
  ASSERT_EQ(create(HKEY_CURRENT_USER, u"Software\\Tarvell\\VOIP", &a, &disposition), ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  ASSERT_EQ(create(HKEY_CURRENT_USER, u"SOFTWARE\\tarvell\\voip", &b, &disposition), ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
  EXPECT_NE(a.h, b.h);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Tarvell", 0, KEY_READ, &parent.h),
            ERROR_SUCCESS);
  // A subkey created through an opened key lands below it.
  Key sub, check;
  ASSERT_EQ(create(a.h, u"Audio", &sub, &disposition), ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"software\\tarvell\\voip\\audio", 0, KEY_READ, &check.h),
            ERROR_SUCCESS);
}

TEST_F(Registry, OpeningAMissingKeyIsNotFound) {
  Key k;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"System\\Nowhere", 0, KEY_READ, &k.h), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(k.h, 0u);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"System", 0, KEY_READ, nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(Registry, ValueNamesMatchWithoutRegardToCaseAndRootsAreSeparate) {
  Key cu, lm;
  ASSERT_EQ(create(HKEY_CURRENT_USER, u"Software\\Tarvell\\VOIP", &cu), ERROR_SUCCESS);
  ASSERT_EQ(create(HKEY_LOCAL_MACHINE, u"Software\\Tarvell\\VOIP", &lm), ERROR_SUCCESS);
  ASSERT_EQ(set_dword(cu.h, u"VoipSound", 1), ERROR_SUCCESS);
  ASSERT_EQ(set_dword(cu.h, u"VOIPSOUND", 7), ERROR_SUCCESS);  // the same value
  ASSERT_EQ(set_dword(lm.h, u"VoipSound", 2), ERROR_SUCCESS);
  DWORD v = 0;
  EXPECT_EQ(RegistryGetDWORD(HKEY_CURRENT_USER, u"software\\TARVELL\\voip", u"voipsound", &v), S_OK);
  EXPECT_EQ(v, 7u);
  EXPECT_EQ(RegistryGetDWORD(HKEY_LOCAL_MACHINE, u"Software\\Tarvell\\VOIP", u"VoipSound", &v), S_OK);
  EXPECT_EQ(v, 2u);
  EXPECT_EQ(RegistryGetDWORD(HKEY_CLASSES_ROOT, u"Software\\Tarvell\\VOIP", u"VoipSound", &v),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

TEST_F(Registry, QueryReportsSizeTypeAndTooSmallBuffers) {
  Key k;
  ASSERT_EQ(create(HKEY_CURRENT_USER, u"Software\\Q", &k), ERROR_SUCCESS);
  ASSERT_EQ(set_text(k.h, u"Name", u"hello"), ERROR_SUCCESS);  // 12 bytes with its zero
  struct Case {
    const char* what;
    bool withData;
    DWORD room;
    LONG rc;
    DWORD sizeAfter;
  } cases[] = {
      {"size query", false, 0, ERROR_SUCCESS, 12},
      {"exact buffer", true, 12, ERROR_SUCCESS, 12},
      {"larger buffer", true, 64, ERROR_SUCCESS, 12},
      {"one byte short", true, 11, ERROR_MORE_DATA, 12},
      {"empty buffer", true, 0, ERROR_MORE_DATA, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BYTE buf[64];
    memset(buf, 0xAB, sizeof buf);
    DWORD type = 0, size = c.room;
    EXPECT_EQ(RegQueryValueExW(k.h, u"name", nullptr, &type, c.withData ? buf : nullptr, &size), c.rc);
    EXPECT_EQ(size, c.sizeAfter);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    if (c.rc == ERROR_SUCCESS && c.withData) {
      EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(buf)), u"hello");
    }
    if (c.rc == ERROR_MORE_DATA) {
      EXPECT_EQ(buf[0], 0xAB) << "nothing is written on ERROR_MORE_DATA";
    }
  }
  DWORD size = 4;
  BYTE buf[4];
  EXPECT_EQ(RegQueryValueExW(k.h, u"Missing", nullptr, nullptr, buf, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegQueryValueExW(k.h, u"Name", nullptr, nullptr, buf, nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(Registry, WritesWithBadTypeOrSizeAreRefusedAndChangeNothing) {
  Key k;
  ASSERT_EQ(create(HKEY_CURRENT_USER, u"Software\\W", &k), ERROR_SUCCESS);
  ASSERT_EQ(set_dword(k.h, u"V", 5), ERROR_SUCCESS);
  const BYTE three[3] = {1, 2, 3};
  EXPECT_EQ(RegSetValueExW(k.h, u"V", 0, REG_DWORD, three, 3), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegSetValueExW(k.h, u"V", 0, REG_SZ, three, 3), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegSetValueExW(k.h, u"V", 0, 77, three, 3), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegSetValueExW(k.h, u"V", 0, REG_BINARY, nullptr, 3), ERROR_INVALID_PARAMETER);
  DWORD v = 0;
  EXPECT_EQ(RegistryGetDWORD(HKEY_CURRENT_USER, u"Software\\W", u"V", &v), S_OK);
  EXPECT_EQ(v, 5u);
  // Binary data is kept as given, an empty value included.
  EXPECT_EQ(RegSetValueExW(k.h, u"B", 0, REG_BINARY, three, 3), ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExW(k.h, u"E", 0, REG_BINARY, nullptr, 0), ERROR_SUCCESS);
  BYTE got[8];
  DWORD type = 0, size = sizeof got;
  EXPECT_EQ(RegQueryValueExW(k.h, u"B", nullptr, &type, got, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
  EXPECT_EQ(std::vector<BYTE>(got, got + size), std::vector<BYTE>(three, three + 3));
  size = sizeof got;
  EXPECT_EQ(RegQueryValueExW(k.h, u"E", nullptr, &type, got, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 0u);
}

TEST_F(Registry, DeleteValueAndKey) {
  Key k, sub;
  ASSERT_EQ(create(HKEY_CURRENT_USER, u"Software\\D", &k), ERROR_SUCCESS);
  ASSERT_EQ(create(HKEY_CURRENT_USER, u"Software\\D\\Sub", &sub), ERROR_SUCCESS);
  ASSERT_EQ(set_dword(k.h, u"A", 1), ERROR_SUCCESS);
  ASSERT_EQ(set_dword(sub.h, u"B", 2), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(k.h, u"a"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(k.h, u"a"), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegQueryValueExW(k.h, u"A", nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);

  // A key goes with its subkeys and their values; a key whose name only starts alike stays.
  Key sibling;
  ASSERT_EQ(create(HKEY_CURRENT_USER, u"Software\\Dx", &sibling), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"software\\d"), ERROR_SUCCESS);
  Key probe;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\D\\Sub", 0, KEY_READ, &probe.h), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Dx", 0, KEY_READ, &probe.h), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\D"), ERROR_FILE_NOT_FOUND);
  // Handles to the deleted keys say so; recreating the key does not bring the values back.
  EXPECT_EQ(RegQueryValueExW(sub.h, u"B", nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
  EXPECT_EQ(set_dword(sub.h, u"B", 3), ERROR_KEY_DELETED);
  Key again;
  ASSERT_EQ(create(HKEY_CURRENT_USER, u"Software\\D\\Sub", &again), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExW(again.h, u"B", nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
  // A root cannot be deleted.
  EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u""), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, nullptr), ERROR_INVALID_PARAMETER);
}

// Subkeys are listed from index 0 in the order they were made, one level only, names as
// written; a key whose name only starts alike is not a subkey.
TEST_F(Registry, EnumKeysListsTheDirectSubkeysInOrder) {
  Key k, a, deep, b, alike;
  ASSERT_EQ(create(HKEY_CURRENT_USER, u"ControlPanel\\CB", &k), ERROR_SUCCESS);
  ASSERT_EQ(create(HKEY_CURRENT_USER, u"ControlPanel\\CB\\50", &a), ERROR_SUCCESS);
  ASSERT_EQ(create(HKEY_CURRENT_USER, u"ControlPanel\\CB\\50\\Deep", &deep), ERROR_SUCCESS);
  ASSERT_EQ(create(HKEY_CURRENT_USER, u"ControlPanel\\CB\\Café", &b), ERROR_SUCCESS);
  ASSERT_EQ(create(HKEY_CURRENT_USER, u"ControlPanel\\CBx", &alike), ERROR_SUCCESS);
  std::vector<std::u16string> names;
  for (DWORD index = 0;; ++index) {
    WCHAR name[16];
    DWORD chars = 16;
    const LONG rc = RegEnumKeyExW(k.h, index, name, &chars, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(rc, ERROR_SUCCESS);
    EXPECT_EQ(chars, std::u16string(name).size());
    names.push_back(name);
  }
  EXPECT_EQ(names, (std::vector<std::u16string>{u"50", u"Café"}));
  WCHAR small[2];
  DWORD chars = 2;
  EXPECT_EQ(RegEnumKeyExW(k.h, 1, small, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);
  EXPECT_EQ(chars, 5u);
  Key root;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"ControlPanel", 0, KEY_READ, &root.h), ERROR_SUCCESS);
  chars = 16;
  WCHAR name[16];
  ASSERT_EQ(RegEnumKeyExW(root.h, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"CB");
  ASSERT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"ControlPanel\\CB"), ERROR_SUCCESS);
  chars = 16;
  EXPECT_EQ(RegEnumKeyExW(k.h, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
}

TEST_F(Registry, ClosedOrForeignHandlesAreRefused) {
  HKEY k = 0;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\H", 0, nullptr, 0, 0, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(k), ERROR_INVALID_HANDLE);
  EXPECT_EQ(set_dword(k, u"V", 1), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegQueryValueExW(k, u"V", nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE);
  // An event handle is not a key.
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  EXPECT_EQ(RegQueryValueExW(ev, u"V", nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE);
  CloseHandle(ev);
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
}

TEST_F(Registry, ValuesOfTheRootItself) {
  EXPECT_EQ(RegQueryValueExW(HKEY_CLASSES_ROOT, u"Top", nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(set_dword(HKEY_CLASSES_ROOT, u"Top", 9), ERROR_SUCCESS);
  DWORD v = 0;
  EXPECT_EQ(RegistryGetDWORD(HKEY_CLASSES_ROOT, nullptr, u"top", &v), S_OK);
  EXPECT_EQ(v, 9u);
}

TEST_F(Registry, ShellHelpersCreateKeysAndCheckTypes) {
  EXPECT_EQ(RegistrySetDWORD(HKEY_LOCAL_MACHINE, u"System\\State\\Hardware", u"Wifi", 0x10), S_OK);
  DWORD v = 0;
  EXPECT_EQ(RegistryGetDWORD(HKEY_LOCAL_MACHINE, u"System\\State\\Hardware", u"Wifi", &v), S_OK);
  EXPECT_EQ(v, 0x10u);
  EXPECT_EQ(RegistrySetString(HKEY_LOCAL_MACHINE, u"System\\State\\Hardware", u"Name", u"wlan"), S_OK);
  // A value of the other type is the wrong-type HRESULT the handset's services test for.
  EXPECT_EQ(RegistryGetDWORD(HKEY_LOCAL_MACHINE, u"System\\State\\Hardware", u"Name", &v),
            static_cast<HRESULT>(0x8007065D));
  WCHAR text[8];
  EXPECT_EQ(RegistryGetString(HKEY_LOCAL_MACHINE, u"System\\State\\Hardware", u"Wifi", text, 8),
            static_cast<HRESULT>(0x8007065D));
  EXPECT_EQ(RegistryGetDWORD(HKEY_LOCAL_MACHINE, u"System\\State\\Hardware", u"Missing", &v),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(RegistryGetDWORD(HKEY_LOCAL_MACHINE, u"System\\State\\Hardware", u"Wifi", nullptr), E_INVALIDARG);
  EXPECT_EQ(RegistrySetString(HKEY_LOCAL_MACHINE, u"System", u"Name", nullptr), E_INVALIDARG);
}

TEST_F(Registry, FlushesOfTheRootsAndTheFurtherFlushAreJournaled) {
  ASSERT_EQ(RegistrySetDWORD(HKEY_LOCAL_MACHINE, u"System\\State", u"Lock", 1), S_OK);
  const struct {
    HKEY root;
    const char* line;
  } roots[] = {{HKEY_CURRENT_USER, "RegFlushKey HKCU"},
               {HKEY_LOCAL_MACHINE, "RegFlushKey HKLM"},
               {HKEY_USERS, "RegFlushKey HKEY_USERS"},
               {HKEY_CLASSES_ROOT, "RegFlushKey HKCR"}};
  for (const auto& r : roots) {
    EXPECT_EQ(RegFlushKey(r.root), ERROR_SUCCESS) << r.line;
    EXPECT_TRUE(cehost::device::journal_contains(r.line)) << r.line;
  }
  EXPECT_EQ(RegFlushKey(0x1234), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(CeFlushRegistry(0));
  EXPECT_TRUE(cehost::device::journal_contains("CeFlushRegistry 0"));
  DWORD v = 0;
  EXPECT_EQ(RegistryGetDWORD(HKEY_LOCAL_MACHINE, u"System\\State", u"Lock", &v), S_OK);
  EXPECT_EQ(v, 1u) << "a flush keeps what was written";
}

TEST_F(Registry, GetStringIsBoundedAndAlwaysTerminated) {
  Key k;
  ASSERT_EQ(create(HKEY_CURRENT_USER, u"Software\\S", &k), ERROR_SUCCESS);
  ASSERT_EQ(set_text(k.h, u"Full", u"hello"), ERROR_SUCCESS);
  // Written by another program without its terminating zero.
  ASSERT_EQ(set_text(k.h, u"Bare", u"abcd", false), ERROR_SUCCESS);
  struct Case {
    const char16_t* name;
    UINT room;
    HRESULT hr;
    std::u16string text;
  } cases[] = {
      {u"Full", 16, S_OK, u"hello"},
      {u"Full", 6, S_OK, u"hello"},
      {u"Full", 5, HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER), u"hell"},
      {u"Full", 1, HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER), u""},
      {u"Bare", 16, S_OK, u"abcd"},
      {u"Bare", 4, HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER), u"abc"},
      {u"None", 16, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.room));
    WCHAR buf[17];
    std::fill(std::begin(buf), std::end(buf), u'#');
    EXPECT_EQ(RegistryGetString(HKEY_CURRENT_USER, u"Software\\S", c.name, buf, c.room), c.hr);
    EXPECT_EQ(std::u16string(buf), c.text);
    EXPECT_EQ(buf[c.room], u'#') << "nothing is written past the given size";
  }
  WCHAR one[1];
  EXPECT_EQ(RegistryGetString(HKEY_CURRENT_USER, u"Software\\S", u"Full", one, 0), E_INVALIDARG);
}

TEST_F(Registry, OverlongNamesAreRefused) {
  std::u16string longName(256, u'k');
  Key k;
  EXPECT_EQ(create(HKEY_CURRENT_USER, (u"Software\\" + longName).c_str(), &k), ERROR_INVALID_PARAMETER);
  longName.pop_back();
  EXPECT_EQ(create(HKEY_CURRENT_USER, (u"Software\\" + longName).c_str(), &k), ERROR_SUCCESS);
}

TEST_F(Registry, DatabaseIsOwnerOnly) {
  ASSERT_EQ(RegistrySetDWORD(HKEY_CURRENT_USER, u"Software\\P", u"V", 1), S_OK);
  const std::string dir = imstest::test_root() + "/registry";
  EXPECT_EQ(mode_of(dir), 0700);
  EXPECT_EQ(mode_of(dir + "/registry.db"), 0600);
  for (const char* journal : {"/registry.db-wal", "/registry.db-shm"}) {
    int mode = mode_of(dir + journal);
    if (mode != -1) {
      EXPECT_EQ(mode, 0600) << journal;
    }
  }
}

// Frames in the registry's write-ahead log now (a passive checkpoint of a connection of the
// test's own reports them and waits for nobody).
int wal_frames() {
  sqlite3* db = nullptr;
  int frames = -1;
  const std::string path = imstest::test_root() + "/registry/registry.db";
  // A read first: only then does the connection know the database is in WAL mode.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
      sqlite3_exec(db, "SELECT count(*) FROM keys", nullptr, nullptr, nullptr) == SQLITE_OK)
    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, nullptr);
  sqlite3_close(db);
  return frames;
}

// The registry wakes watchers from its own commit hook, which takes the place of SQLite's
// automatic checkpoint: the log is still copied back into the database as it grows, rather
// than growing with every write.
TEST_F(Registry, TheWriteAheadLogIsCopiedBackAsItGrows) {
  Key k;
  ASSERT_EQ(create(HKEY_CURRENT_USER, u"Software\\Grow", &k), ERROR_SUCCESS);
  for (DWORD i = 1; i <= 2500; ++i) ASSERT_EQ(set_dword(k.h, u"V", i), ERROR_SUCCESS);
  const int frames = wal_frames();
  EXPECT_GE(frames, 0);
  EXPECT_LT(frames, 1500) << "2500 writes, each one page or more, and the log never started over";
}

// A process that only reads takes no write lock, not even as it opens the database: while
// another process is in the middle of a write (or stopped there), a new process reads the
// value at once. Were opening a write, a process stopped as it opened (a watcher's
// notification thread starting) would hold every writer of the device until it failed.
TEST_F(Registry, AProcessThatOnlyReadsTakesNoWriteLock) {
  Key k;
  ASSERT_EQ(create(HKEY_CURRENT_USER, u"Software\\Held", &k), ERROR_SUCCESS);
  ASSERT_EQ(set_dword(k.h, u"V", 7), ERROR_SUCCESS);
  sqlite3* writer = nullptr;
  const std::string path = imstest::test_root() + "/registry/registry.db";
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &writer, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  imstest::ChildProcess reader(imstest::bin_path("cehost-reg"), {"get", "HKCU\\Software\\Held", "V"},
                               false, true);
  EXPECT_EQ(reader.wait(60000), 0);
  EXPECT_EQ(reader.read_available(), "7\n");
  sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(writer);
}

// Whether thread `tid` sleeps between tries for a lock that another connection holds (the
// registry's wait for a busy database sleeps in steps).
bool sleeps_for_lock(long tid) {
  std::ifstream wchan("/proc/self/task/" + std::to_string(tid) + "/wchan");
  std::string where;
  return std::getline(wchan, where) && where.find("nanosleep") != std::string::npos;
}

// RegCreateKeyExW takes the write lock only for a key that is missing. While another process
// holds the lock, the create of an existing key answers at once; the create of a missing one
// waits, and when the other process has created the same key meanwhile, it opens that one
// (and makes nothing twice): both creates succeed and only one says it made the key.
TEST_F(Registry, CreatingAKeyTakesTheWriteLockOnlyWhenItIsMissing) {
  Key existing;
  ASSERT_EQ(create(HKEY_CURRENT_USER, u"Software\\There", &existing), ERROR_SUCCESS);
  sqlite3* other = nullptr;
  const std::string path = imstest::test_root() + "/registry/registry.db";
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  struct Case {
    const char* name;
    const char16_t* path;
    bool waits;  // for the other process's lock
  };
  for (const Case& c : {Case{"existing", u"software\\there", false}, Case{"missing", u"Software\\Raced", true}}) {
    SCOPED_TRACE(c.name);
    Key key;
    DWORD disposition = 0;
    std::atomic<long> tid{0};
    std::atomic<bool> returned{false};
    LONG rc = ERROR_GEN_FAILURE;
    std::thread creator([&] {
      tid = gettid();
      rc = create(HKEY_CURRENT_USER, c.path, &key, &disposition);
      returned = true;
    });
    ASSERT_TRUE(imstest::eventually([&] { return returned || (tid != 0 && sleeps_for_lock(tid)); }, imstest::kHangMs));
    EXPECT_EQ(returned.load(), !c.waits);
    if (c.waits) {
      // The other process creates the key as any create does (its parent is there) and lets go.
      const std::string insert = "INSERT INTO keys(root, fold, path) VALUES(" +
                                 std::to_string(static_cast<uint32_t>(HKEY_CURRENT_USER)) +
                                 ", 'software\\raced', 'Software\\Raced'); COMMIT";
      ASSERT_EQ(sqlite3_exec(other, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }
    creator.join();
    EXPECT_EQ(rc, ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_OPENED_EXISTING_KEY));
  }
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  Key again;
  DWORD disposition = 0;
  ASSERT_EQ(create(HKEY_CURRENT_USER, u"Software\\Raced\\Below", &again, &disposition), ERROR_SUCCESS);
  EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
}

// Reads run statements that this process keeps prepared: none of them may hold on to what
// the database held when it last ran, so each read sees the other process's latest write.
TEST_F(Registry, EveryReadSeesTheLatestWriteOfAnotherProcess) {
  Key k;
  ASSERT_EQ(create(HKEY_CURRENT_USER, u"Software\\Seen", &k), ERROR_SUCCESS);
  ASSERT_EQ(set_dword(k.h, u"V", 1), ERROR_SUCCESS);
  for (const char* next : {"2", "3", "4"}) {
    DWORD value = 0, type = 0, size = sizeof value;
    ASSERT_EQ(RegQueryValueExW(k.h, u"V", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size),
              ERROR_SUCCESS);
    WCHAR name[8];
    DWORD nameChars = 8, listed = 0, listedSize = sizeof listed;
    ASSERT_EQ(RegEnumValueW(k.h, 0, name, &nameChars, nullptr, &type,
                            reinterpret_cast<BYTE*>(&listed), &listedSize),
              ERROR_SUCCESS);
    EXPECT_EQ(listed, value);
    ASSERT_EQ(imstest::run_program(imstest::bin_path("cehost-reg"),
                                   {"set", "HKCU\\Software\\Seen", "V", next}),
              0);
    ASSERT_EQ(RegQueryValueExW(k.h, u"V", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(value, static_cast<DWORD>(std::stoul(next)));
    nameChars = 8;
    listedSize = sizeof listed;
    ASSERT_EQ(RegEnumValueW(k.h, 0, name, &nameChars, nullptr, &type,
                            reinterpret_cast<BYTE*>(&listed), &listedSize),
              ERROR_SUCCESS);
    EXPECT_EQ(listed, value);
  }
  DWORD missing = 0, size = sizeof missing;
  ASSERT_EQ(imstest::run_program(imstest::bin_path("cehost-reg"),
                                 {"delete", "HKCU\\Software\\Seen", "V"}),
            0);
  EXPECT_EQ(RegQueryValueExW(k.h, u"V", nullptr, nullptr, reinterpret_cast<BYTE*>(&missing), &size),
            ERROR_FILE_NOT_FOUND);
}

// The DWORD that the registry's database file itself holds for HKCU\key name (names in lower
// case), -1 when it holds none: read from a copy of the file alone, without the write-ahead
// log beside it, it is what a loss of power would leave.
long long value_in_database_file(const std::string& key, const std::string& name) {
  const std::string dir = imstest::test_root() + "/registry";
  const std::string copy = imstest::test_root() + "/registry-file-only.db";
  if (!imstest::copy_by_another_process(dir + "/registry.db", copy)) return -2;
  sqlite3* db = nullptr;
  long long value = -1;
  if (sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT v.data FROM keys k JOIN vals v ON v.key_id=k.id "
                       "WHERE k.root=?1 AND k.fold=?2 AND v.fold=?3",
                       -1, &q, nullptr);
    sqlite3_bind_int64(q, 1, static_cast<int64_t>(HKEY_CURRENT_USER));
    sqlite3_bind_text(q, 2, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(q, 3, name.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(q) == SQLITE_ROW && sqlite3_column_bytes(q, 0) == sizeof(DWORD)) {
      DWORD dword = 0;
      memcpy(&dword, sqlite3_column_blob(q, 0), sizeof dword);
      value = dword;
    }
    sqlite3_finalize(q);
  }
  sqlite3_close(db);
  unlink(copy.c_str());
  return value;
}

// As on the handset, whose registry lives in memory until it is flushed: a write is seen at
// once by every process, and kept over a loss of power once flushed, also when its writer is
// then killed.
TEST_F(Registry, AWriteIsSeenAtOnceAndKeptOnceFlushedWhateverBecomesOfItsWriter) {
  imstest::ChildProcess writer(imstest::bin_path("cehost-registry-writer"), {}, true);
  ASSERT_TRUE(writer.write_input("set Software\\Durable V 7\n"));
  ASSERT_TRUE(writer.wait_for_output("done set 0", 10000));
  DWORD value = 0;
  ASSERT_EQ(RegistryGetDWORD(HKEY_CURRENT_USER, u"Software\\Durable", u"V", &value), S_OK);
  EXPECT_EQ(value, 7u) << "another process reads the write before any flush";
  EXPECT_EQ(value_in_database_file("software\\durable", "v"), -1) << "a write alone is not synced";

  ASSERT_TRUE(writer.write_input("flush\n"));
  ASSERT_TRUE(writer.wait_for_output("done flush 0", 10000));
  EXPECT_EQ(value_in_database_file("software\\durable", "v"), 7) << "the flush put it in the file";
  kill(writer.pid(), SIGKILL);
  writer.wait(10000);
  value = 0;
  ASSERT_EQ(RegistryGetDWORD(HKEY_CURRENT_USER, u"Software\\Durable", u"V", &value), S_OK);
  EXPECT_EQ(value, 7u);
  EXPECT_EQ(RegFlushKey(HKEY_CURRENT_USER), ERROR_SUCCESS);
  EXPECT_EQ(RegFlushKey(static_cast<HKEY>(0x1234)), ERROR_INVALID_HANDLE);
}

// What SQLite holds after a value is written and read back: about 70 KB, and 120 KB when the
// connection takes its page cache in one bulk.
constexpr long long kLeanConnectionBytes = 96 * 1024;

// Writes and reads back a value, then exits: 0 when SQLite holds less than
// kLeanConnectionBytes, 1 when more, 2 when the registry failed.
void write_read_and_exit() {
  Key key;
  DWORD value = 0;
  DWORD size = sizeof value;
  if (create(HKEY_CURRENT_USER, u"Software\\Lean", &key) != ERROR_SUCCESS || set_dword(key.h, u"V", 7) != ERROR_SUCCESS ||
      RegQueryValueExW(key.h, u"V", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
      value != 7)
    _exit(2);
  const long long used = sqlite3_memory_used();
  fprintf(stderr, "SQLite holds %lld bytes\n", used);
  _exit(used < kLeanConnectionBytes ? 0 : 1);
}

// A connection takes page cache memory as it reads pages, not 20 pages (87 KB) at once: each
// process of the device holds a few connections to small stores and is idle most of the time.
// Seen in a fresh process (the death test's child): SQLite takes the setting only before it
// starts.
TEST(RegistryDeathTest, AConnectionTakesPageCacheAsItReads) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(write_read_and_exit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace

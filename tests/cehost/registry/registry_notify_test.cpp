// Registry change notifications, within a process and between processes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>
#include <windows.h>

#include "cehost/host.h"
#include "device_helpers.h"
#include "hang_bound.h"
#include "test_support.h"
#include "thread_marks.h"

namespace {

constexpr DWORD kSentinel = 0xEEEE;
constexpr int kWaitMs = 60000;  // only bounds a broken run; nothing here measures speed

struct Event {
  DWORD user;
  bool present;
  std::vector<uint8_t> data;
  std::thread::id thread;

  DWORD dword() const {
    DWORD v = 0;
    if (data.size() == sizeof v) memcpy(&v, data.data(), sizeof v);
    return v;
  }
};

// Every callback of the test process lands here; userData tells the watches apart.
struct Journal {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> events;
  std::atomic<int> inside{0};
  std::atomic<int> mostInside{0};

  void clear() {
    std::lock_guard<std::mutex> lock(mu);
    events.clear();
  }
  size_t count(DWORD user) {
    std::lock_guard<std::mutex> lock(mu);
    return static_cast<size_t>(
        std::count_if(events.begin(), events.end(), [&](const Event& e) { return e.user == user; }));
  }
  // Waits until an event of watch `user` arrived; returns every event so far.
  std::vector<Event> until(DWORD user) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] {
      for (auto& e : events)
        if (e.user == user) return true;
      return false;
    });
    return events;
  }
} g_journal;

void record(HREGNOTIFY, DWORD user, const PBYTE data, const UINT size) {
  int now = ++g_journal.inside;
  int most = g_journal.mostInside.load();
  while (now > most && !g_journal.mostInside.compare_exchange_weak(most, now)) {
  }
  std::this_thread::yield();
  {
    std::lock_guard<std::mutex> lock(g_journal.mu);
    g_journal.events.push_back(
        {user, data != nullptr, data ? std::vector<uint8_t>(data, data + size) : std::vector<uint8_t>(),
         std::this_thread::get_id()});
  }
  --g_journal.inside;
  g_journal.cv.notify_all();
}

class Notify : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(imstest::empty_registry());  // the values as a fresh device has them: none
    g_journal.clear();
    watch(HKEY_CURRENT_USER, u"Test", u"Sentinel", kSentinel);
  }
  void TearDown() override {
    for (HREGNOTIFY h : open_) RegistryCloseNotification(h);
  }

  HREGNOTIFY watch(HKEY root, const char16_t* key, const char16_t* value, DWORD user, DWORD mask = 0xFFFFFFFFu) {
    NOTIFICATIONCONDITION condition{};
    condition.ctComparisonType = REG_CT_ANYCHANGE;
    condition.dwMask = mask;
    HREGNOTIFY h = 0;
    EXPECT_EQ(RegistryNotifyCallback(root, key, value, record, user, &condition, &h), S_OK);
    open_.push_back(h);
    return h;
  }
  void close(HREGNOTIFY h) {
    EXPECT_EQ(RegistryCloseNotification(h), S_OK);
    open_.erase(std::find(open_.begin(), open_.end(), h));
  }
  std::vector<HREGNOTIFY> open_;
};

// Writes a marker value that a watch (user kSentinel) sees after every earlier write.
std::vector<Event> events_until_marker() {
  static DWORD marker = 0;
  EXPECT_EQ(RegistrySetDWORD(HKEY_CURRENT_USER, u"Test", u"Sentinel", ++marker), S_OK);
  std::vector<Event> all = g_journal.until(kSentinel);
  std::vector<Event> before;
  for (auto& e : all) {
    if (e.user == kSentinel) break;
    before.push_back(e);
  }
  EXPECT_LT(before.size(), all.size()) << "the marker's notification never came";
  return before;
}

struct Expect {
  DWORD user;
  bool present;
  DWORD value;
};

void expect_events(const std::vector<Event>& got, const std::vector<Expect>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("event " + std::to_string(i));
    EXPECT_EQ(got[i].user, want[i].user);
    EXPECT_EQ(got[i].present, want[i].present);
    if (want[i].present) {
      EXPECT_EQ(got[i].dword(), want[i].value);
    }
  }
}

TEST_F(Notify, MaskedWatchFiresOncePerRealChangeInWriteOrder) {
  const char16_t* key = u"System\\State\\Phone";
  watch(HKEY_LOCAL_MACHINE, key, u"Status", 1, 0x4000);
  watch(HKEY_LOCAL_MACHINE, key, u"Status", 2);
  auto set = [&](DWORD v) { ASSERT_EQ(RegistrySetDWORD(HKEY_LOCAL_MACHINE, key, u"Status", v), S_OK); };
  set(0);       // appears: both
  set(0x4000);  // masked bit: both
  set(0x4001);  // other bit only: the full watch
  set(0x0001);  // masked bit: both
  set(0x0001);  // no change: none
  HKEY k;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteValueW(k, u"Status"), ERROR_SUCCESS);  // goes: both
  RegCloseKey(k);
  set(0x0001);  // appears again: both, though the masked bit is as before
  expect_events(events_until_marker(), {{1, true, 0},
                                        {2, true, 0},
                                        {1, true, 0x4000},
                                        {2, true, 0x4000},
                                        {2, true, 0x4001},
                                        {1, true, 0x0001},
                                        {2, true, 0x0001},
                                        {1, false, 0},
                                        {2, false, 0},
                                        {1, true, 0x0001},
                                        {2, true, 0x0001}});
}

// The word the notification thread of process `pid` sleeps on, read from the device's file of
// them (a page of 1024 words, by process id).
uint32_t wake_word(pid_t pid) {
  uint32_t word = 0xFFFFFFFFu;
  const int fd = open((imstest::test_root() + "/registry/wake").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0 && pread(fd, &word, sizeof word, static_cast<off_t>(pid % 1024) * 4) != sizeof word) word = 0xFFFFFFFFu;
  if (fd >= 0) ::close(fd);
  return word;
}

// Only a write that some watch reads wakes a notification thread; writes, deletions and key
// deletions of values nobody watches wake none. The watched ones still arrive, in order.
TEST_F(Notify, OnlyChangesAWatchReadsWakeTheNotificationThreads) {
  watch(HKEY_CURRENT_USER, u"Software\\Quiet", u"Watched", 21);
  const uint32_t before = wake_word(getpid());
  ASSERT_EQ(RegistrySetDWORD(HKEY_CURRENT_USER, u"Software\\Quiet", u"Other", 1), S_OK);
  ASSERT_EQ(RegistrySetString(HKEY_CURRENT_USER, u"Software\\Quiet", u"Text", u"x"), S_OK);
  HKEY key = 0;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Quiet", 0, 0, &key), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(key, u"Text"), ERROR_SUCCESS);
  RegCloseKey(key);
  ASSERT_EQ(RegistrySetDWORD(HKEY_CURRENT_USER, u"Software\\Quiet\\Below", u"V", 1), S_OK);
  EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Quiet\\Below"), ERROR_SUCCESS);
  EXPECT_EQ(wake_word(getpid()), before) << "a value nobody watches woke the thread";

  ASSERT_EQ(RegistrySetDWORD(HKEY_CURRENT_USER, u"Software\\Quiet", u"Watched", 5), S_OK);
  const uint32_t afterWrite = wake_word(getpid());
  EXPECT_EQ(afterWrite, before + 1) << "one watched write wakes the thread once";
  ASSERT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Quiet"), ERROR_SUCCESS);
  EXPECT_NE(wake_word(getpid()), afterWrite) << "the watched value went with its key";
  expect_events(events_until_marker(), {{21, true, 5}, {21, false, 0}});
}

TEST_F(Notify, TextWatchFiresOnAnyDifferenceWhateverTheMask) {
  watch(HKEY_CURRENT_USER, u"Software\\Tarvell\\Voip", u"Zelko_Name", 3, 0);
  for (const char16_t* text : {u"in", u"in", u"IN", u"out"})
    ASSERT_EQ(RegistrySetString(HKEY_CURRENT_USER, u"Software\\Tarvell\\Voip", u"Zelko_Name", text), S_OK);
  // An empty value is there all the same: it does not come as a deletion.
  HKEY k;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Tarvell\\Voip", 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(k, u"Zelko_Name", 0, REG_BINARY, nullptr, 0), ERROR_SUCCESS);
  RegCloseKey(k);
  std::vector<Event> got = events_until_marker();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_TRUE(got[3].present);
  EXPECT_TRUE(got[3].data.empty());
  got.pop_back();
  std::vector<std::u16string> texts;
  for (auto& e : got) texts.emplace_back(reinterpret_cast<const char16_t*>(e.data.data()), e.data.size() / 2);
  EXPECT_EQ(texts, (std::vector<std::u16string>{std::u16string(u"in", 3), std::u16string(u"IN", 3),
                                                 std::u16string(u"out", 4)}));
}

TEST_F(Notify, CallbacksRunOneAtATimeOnOneThreadOfTheProcess) {
  g_journal.mostInside = 0;
  watch(HKEY_CURRENT_USER, u"Software\\C", u"A", 4);
  watch(HKEY_CURRENT_USER, u"Software\\C", u"B", 5);
  auto writer = [](const char16_t* name) {
    for (DWORD i = 1; i <= 40; ++i) RegistrySetDWORD(HKEY_CURRENT_USER, u"Software\\C", name, i);
  };
  std::thread a(writer, u"A"), b(writer, u"B");
  a.join();
  b.join();
  std::vector<Event> got = events_until_marker();
  ASSERT_EQ(got.size(), 80u);
  EXPECT_EQ(g_journal.mostInside.load(), 1);
  std::set<std::thread::id> threads;
  DWORD lastA = 0, lastB = 0;
  for (auto& e : got) {
    threads.insert(e.thread);
    DWORD& last = e.user == 4 ? lastA : lastB;
    EXPECT_EQ(e.dword(), last + 1) << "each value's changes arrive in the order written";
    last = e.dword();
  }
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST_F(Notify, DeletingAKeyNotifiesTheValuesBelowIt) {
  ASSERT_EQ(RegistrySetDWORD(HKEY_CURRENT_USER, u"Software\\K\\Sub", u"V", 1), S_OK);
  watch(HKEY_CURRENT_USER, u"Software\\K\\Sub", u"V", 6);
  watch(HKEY_CURRENT_USER, u"Software\\K\\Later", u"V", 7);  // no key yet
  ASSERT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\K"), ERROR_SUCCESS);
  ASSERT_EQ(RegistrySetDWORD(HKEY_CURRENT_USER, u"Software\\K\\Later", u"V", 0), S_OK);
  expect_events(events_until_marker(), {{6, false, 0}, {7, true, 0}});
}

TEST_F(Notify, ClosedWatchIsNotCalledAgain) {
  HREGNOTIFY h = watch(HKEY_CURRENT_USER, u"Software\\Z", u"V", 8);
  ASSERT_EQ(RegistrySetDWORD(HKEY_CURRENT_USER, u"Software\\Z", u"V", 1), S_OK);
  expect_events(events_until_marker(), {{8, true, 1}});
  close(h);
  EXPECT_EQ(RegistryCloseNotification(h), E_INVALIDARG);
  g_journal.clear();
  ASSERT_EQ(RegistrySetDWORD(HKEY_CURRENT_USER, u"Software\\Z", u"V", 2), S_OK);
  expect_events(events_until_marker(), {});
}

// A watch that closes itself from its own callback, and a close from another thread that
// waits for the running callback.
HREGNOTIFY g_selfClosing = 0;
std::atomic<bool> g_entered{false}, g_release{false};
void close_self(HREGNOTIFY h, DWORD user, const PBYTE data, const UINT size) {
  record(h, user, data, size);
  RegistryCloseNotification(h);
}
void hold(HREGNOTIFY h, DWORD user, const PBYTE data, const UINT size) {
  g_entered = true;
  imstest::eventually([] { return g_release.load(); }, imstest::kHangMs, 1000);
  record(h, user, data, size);
}

TEST_F(Notify, CloseFromInsideACallbackAndWhileOneRuns) {
  g_entered = false;  // as the test begins, also when it runs again in one process
  g_release = false;
  ASSERT_EQ(RegistryNotifyCallback(HKEY_CURRENT_USER, u"Software\\Y", u"V", close_self, 9, nullptr,
                                   &g_selfClosing),
            S_OK);
  ASSERT_EQ(RegistrySetDWORD(HKEY_CURRENT_USER, u"Software\\Y", u"V", 1), S_OK);
  ASSERT_EQ(RegistrySetDWORD(HKEY_CURRENT_USER, u"Software\\Y", u"V", 2), S_OK);
  expect_events(events_until_marker(), {{9, true, 1}});
  EXPECT_EQ(RegistryCloseNotification(g_selfClosing), E_INVALIDARG) << "already closed by itself";

  g_journal.clear();
  HREGNOTIFY held = 0;
  ASSERT_EQ(RegistryNotifyCallback(HKEY_CURRENT_USER, u"Software\\Y", u"Held", hold, 10, nullptr, &held), S_OK);
  ASSERT_EQ(RegistrySetDWORD(HKEY_CURRENT_USER, u"Software\\Y", u"Held", 1), S_OK);
  ASSERT_TRUE(imstest::eventually([] { return g_entered.load(); }, imstest::kHangMs, 1000));
  std::atomic<bool> closed{false};
  std::atomic<long> closerId{0};
  std::thread closer([&] {
    closerId = static_cast<long>(gettid());
    EXPECT_EQ(RegistryCloseNotification(held), S_OK);
    closed = true;
  });
  // The close either returns or sleeps until the callback is done.
  EXPECT_TRUE(imstest::returned_or_waits(closerId, [&] { return closed.load(); }));
  EXPECT_FALSE(closed) << "close returned while the callback still ran";
  g_release = true;
  closer.join();
  expect_events(events_until_marker(), {{10, true, 1}});
}

TEST_F(Notify, BadArgumentsAreRefused) {
  HREGNOTIFY h = 0;
  EXPECT_EQ(RegistryNotifyCallback(HKEY_CURRENT_USER, u"K", u"V", nullptr, 0, nullptr, &h), E_INVALIDARG);
  EXPECT_EQ(RegistryNotifyCallback(HKEY_CURRENT_USER, u"K", u"V", record, 0, nullptr, nullptr), E_INVALIDARG);
  NOTIFICATIONCONDITION equal{};
  equal.ctComparisonType = REG_CT_EQUAL;
  EXPECT_EQ(RegistryNotifyCallback(HKEY_CURRENT_USER, u"K", u"V", record, 0, &equal, &h), E_INVALIDARG);
  EXPECT_EQ(RegistryNotifyCallback(0x1234, u"K", u"V", record, 0, nullptr, &h),
            HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));
  EXPECT_EQ(RegistryCloseNotification(0x1234), E_INVALIDARG);
}

// Between processes: writes of a child process reach a watch here, and a watcher child sees
// the writes made here.
const std::string kReg = "cehost-reg";

TEST_F(Notify, WriteInAnotherProcessReachesThisProcess) {
  watch(HKEY_CURRENT_USER, u"Software\\X", u"V", 11);
  ASSERT_EQ(imstest::run_program(imstest::bin_path(kReg), {"set", "HKCU\\Software\\X", "V", "5"}), 0);
  ASSERT_EQ(imstest::run_program(imstest::bin_path(kReg), {"set", "HKCU\\software\\x", "v", "5"}), 0);
  ASSERT_EQ(imstest::run_program(imstest::bin_path(kReg), {"set", "HKCU\\Software\\X", "V", "6"}), 0);
  expect_events(events_until_marker(), {{11, true, 5}, {11, true, 6}});
}

TEST_F(Notify, WatcherInAnotherProcessSeesEveryRealChange) {
  imstest::ChildProcess child(imstest::bin_path(kReg), {"watch", "HKCU\\Software\\X", "V", "--count", "3"});
  ASSERT_TRUE(child.wait_for_output("watching", kWaitMs));
  for (DWORD v : {1u, 1u, 2u}) ASSERT_EQ(RegistrySetDWORD(HKEY_CURRENT_USER, u"Software\\X", u"V", v), S_OK);
  ASSERT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\X"), ERROR_SUCCESS);
  EXPECT_EQ(child.wait(kWaitMs), 0);
  EXPECT_EQ(child.read_available(), "watching HKCU\\Software\\X V\nV=1\nV=2\nV deleted\n");
}

// Whether process `pid` is stopped: kill returns before a running process has taken SIGSTOP.
bool stopped(pid_t pid) {
  return imstest::eventually(
      [&] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t end = text.rfind(')');  // the state follows the command name
        return end != std::string::npos && end + 2 < text.size() && (text[end + 2] == 'T' || text[end + 2] == 't');
      },
      imstest::kHangMs, 1000);
}

TEST_F(Notify, WatcherThatFellBehindTheKeptLogSeesTheValueAsItStands) {
  imstest::ChildProcess child(imstest::bin_path(kReg), {"watch", "HKCU\\Software\\X", "V", "--count", "2"});
  ASSERT_TRUE(child.wait_for_output("watching", kWaitMs));
  ASSERT_EQ(kill(child.pid(), SIGSTOP), 0);
  ASSERT_TRUE(stopped(child.pid()));
  ASSERT_EQ(RegistrySetDWORD(HKEY_CURRENT_USER, u"Software\\X", u"V", 1), S_OK);
  ASSERT_EQ(RegistrySetDWORD(HKEY_CURRENT_USER, u"Software\\X", u"V", 2), S_OK);
  // More changes of another value than the log keeps (it is watched here, so they are logged).
  watch(HKEY_CURRENT_USER, u"Software\\X", u"W", 7);
  for (DWORD i = 1; i <= 4200; ++i) ASSERT_EQ(RegistrySetDWORD(HKEY_CURRENT_USER, u"Software\\X", u"W", i), S_OK);
  ASSERT_EQ(kill(child.pid(), SIGCONT), 0);
  ASSERT_TRUE(child.wait_for_output("V=2\n", kWaitMs));
  ASSERT_EQ(RegistrySetDWORD(HKEY_CURRENT_USER, u"Software\\X", u"V", 3), S_OK);
  EXPECT_EQ(child.wait(kWaitMs), 0);
  EXPECT_EQ(child.read_available(), "watching HKCU\\Software\\X V\nV=2\nV=3\n");
}

// Rows of the registry's change log, all of them or those of one value (by its folded name).
int64_t logged_changes(const char* valueFold = nullptr) {
  sqlite3* db = nullptr;
  const std::string path = imstest::test_root() + "/registry/registry.db";
  int64_t rows = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db, valueFold ? "SELECT count(*) FROM changes WHERE value_fold=?1" : "SELECT count(*) FROM changes",
                       -1, &q, nullptr);
    if (valueFold) sqlite3_bind_text(q, 1, valueFold, -1, SQLITE_TRANSIENT);
    if (q && sqlite3_step(q) == SQLITE_ROW) rows = sqlite3_column_int64(q, 0);
    sqlite3_finalize(q);
  }
  sqlite3_close(db);
  return rows;
}

// The log holds only what a watch still needs: nothing of a value nobody watches, never more
// than it keeps while a watch (in a stopped process) reads nothing, over 10,000 writes; and
// nothing once every watch has read it.
TEST_F(Notify, TheChangeLogHoldsOnlyWhatAWatchStillNeeds) {
  imstest::ChildProcess child(imstest::bin_path(kReg), {"watch", "HKCU\\Software\\X", "W", "--count", "1"});
  ASSERT_TRUE(child.wait_for_output("watching", kWaitMs));
  ASSERT_EQ(kill(child.pid(), SIGSTOP), 0);
  ASSERT_TRUE(stopped(child.pid()));
  watch(HKEY_CURRENT_USER, u"Software\\X", u"W", 9);
  int64_t most = 0;
  for (DWORD i = 1; i <= 5000; ++i) {
    ASSERT_EQ(RegistrySetDWORD(HKEY_CURRENT_USER, u"Software\\X", u"U", i), S_OK);
    ASSERT_EQ(RegistrySetDWORD(HKEY_CURRENT_USER, u"Software\\X", u"W", i), S_OK);
    if (i % 500 == 0) {
      most = std::max(most, logged_changes());
      // The watch in this process keeps up (a slow machine's notifier thread is let catch up):
      // it is the stopped one whose rows the log must bound.
      ASSERT_TRUE(imstest::eventually([&] { return g_journal.count(9) == i; }, kWaitMs)) << g_journal.count(9);
    }
  }
  EXPECT_GT(most, 0);
  EXPECT_LE(most, 4096);
  EXPECT_EQ(logged_changes("u"), 0) << "a value nobody watches is never logged";
  ASSERT_EQ(kill(child.pid(), SIGCONT), 0);
  EXPECT_EQ(child.wait(kWaitMs), 0);
  EXPECT_EQ(child.read_available(), "watching HKCU\\Software\\X W\nW=5000\n");
  const std::vector<Event> seen = events_until_marker();
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const Event& e) { return e.user == 9; }), 5000);
  EXPECT_TRUE(imstest::eventually([] { return logged_changes() == 0; }, kWaitMs)) << logged_changes() << " rows left";
}

// A write wakes the processes that watch the value it changed, and no other: a process that
// watches another value sleeps on (its word stays) and still sees every change of its own.
TEST_F(Notify, AWriteWakesOnlyTheProcessesThatWatchItsValue) {
  watch(HKEY_CURRENT_USER, u"Software\\Apart", u"Mine", 31);
  std::vector<std::unique_ptr<imstest::ChildProcess>> children;
  // A child that shares this process's word (their ids equal modulo the words) is kept aside.
  do {
    children.push_back(std::make_unique<imstest::ChildProcess>(
        imstest::bin_path(kReg), std::vector<std::string>{"watch", "HKCU\\Software\\Apart", "Theirs", "--count", "2"}));
    ASSERT_TRUE(children.back()->wait_for_output("watching", kWaitMs));
  } while (children.back()->pid() % 1024 == getpid() % 1024);
  imstest::ChildProcess& child = *children.back();
  const uint32_t theirs = wake_word(child.pid()), mine = wake_word(getpid());
  for (DWORD v : {1u, 2u, 3u}) ASSERT_EQ(RegistrySetDWORD(HKEY_CURRENT_USER, u"Software\\Apart", u"Mine", v), S_OK);
  EXPECT_EQ(wake_word(getpid()), mine + 3);
  EXPECT_EQ(wake_word(child.pid()), theirs) << "a write of a value the child does not watch woke it";
  for (DWORD v : {1u, 2u}) ASSERT_EQ(RegistrySetDWORD(HKEY_CURRENT_USER, u"Software\\Apart", u"Theirs", v), S_OK);
  EXPECT_EQ(wake_word(child.pid()), theirs + 2);
  EXPECT_EQ(child.wait(kWaitMs), 0);
  EXPECT_EQ(child.read_available(), "watching HKCU\\Software\\Apart Theirs\nTheirs=1\nTheirs=2\n");
  expect_events(events_until_marker(), {{31, true, 1}, {31, true, 2}, {31, true, 3}});
}

// A watch that is not woken while other values change (more changes than the log keeps)
// holds none of their rows: they go once their own watches read them. Nor does it take
// itself for one that fell behind: every later change of its value reaches it.
TEST_F(Notify, AWatchOfAnotherValueNeitherHoldsTheLogNorMissesItsOwnChanges) {
  imstest::ChildProcess child(imstest::bin_path(kReg), {"watch", "HKCU\\Software\\Y", "V", "--count", "3"});
  ASSERT_TRUE(child.wait_for_output("watching", kWaitMs));
  watch(HKEY_CURRENT_USER, u"Software\\Y", u"W", 41);
  for (DWORD i = 1; i <= 4200; ++i) ASSERT_EQ(RegistrySetDWORD(HKEY_CURRENT_USER, u"Software\\Y", u"W", i), S_OK);
  ASSERT_TRUE(imstest::eventually([&] { return g_journal.count(41) == 4200; }, kWaitMs)) << g_journal.count(41);
  EXPECT_TRUE(imstest::eventually([] { return logged_changes() == 0; }, kWaitMs)) << logged_changes() << " rows left";
  for (DWORD v : {1u, 2u, 1u}) ASSERT_EQ(RegistrySetDWORD(HKEY_CURRENT_USER, u"Software\\Y", u"V", v), S_OK);
  EXPECT_EQ(child.wait(kWaitMs), 0);
  EXPECT_EQ(child.read_available(), "watching HKCU\\Software\\Y V\nV=1\nV=2\nV=1\n");
}

}  // namespace

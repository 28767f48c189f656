#include <fcntl.h>
#include <pthread.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cehost/device.h"
#include "cehost/host.h"
#include "device_helpers.h"
#include "proc_counts.h"
#include "stepped_clock.h"
#include "test_support.h"
#include "windows.h"

namespace {

DWORD WINAPI wait_on_event(LPVOID param) {
  return WaitForSingleObject(static_cast<HANDLE>(reinterpret_cast<uintptr_t>(param)), 5000);
}

HANDLE start_waiter(HANDLE event) {
  return CreateThread(nullptr, 0, wait_on_event, reinterpret_cast<LPVOID>(static_cast<uintptr_t>(event)), 0,
                      nullptr);
}

DWORD exit_code(HANDLE thread) {
  DWORD code = 0;
  EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  return code;
}

// Waits until `count` threads are blocked on `object`.
void settle(HANDLE object, uint32_t count) {
  imstest::eventually([&] { return cehost::waiting_threads(object) >= count; });
  ASSERT_EQ(cehost::waiting_threads(object), count);
}

// Runs the probe on the device folder `root`; its exit status, -1 when a signal ended it.
int probe_on(const std::string& root) {
  pid_t child = fork();
  if (child == 0) {
    setenv("CEHOST_ROOT", root.c_str(), 1);
    std::string path = imstest::bin_path("cehost-kernel-probe");
    execl(path.c_str(), path.c_str(), "handle", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_all(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(KernelDevice, AFolderAnotherUserCouldControlIsRefused) {
  std::string base = imstest::test_root() + "/others";
  ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
  EXPECT_EQ(probe_on(base + "/fresh"), 0);  // made here, owner-only: fine

  std::string open = base + "/open";
  ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  EXPECT_EQ(probe_on(open), 2);

  // A folder in place of the device that is a link, and a link planted for the kernel's file.
  std::string victim = base + "/victim.txt";
  { std::ofstream(victim) << "keep"; }
  ASSERT_EQ(symlink((base + "/fresh").c_str(), (base + "/linked").c_str()), 0);
  EXPECT_EQ(probe_on(base + "/linked"), 2);
  std::string planted = base + "/planted";
  ASSERT_EQ(mkdir(planted.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((planted + "/run").c_str(), 0700), 0);
  ASSERT_EQ(symlink(victim.c_str(), (planted + "/run/kernel.shm").c_str()), 0);
  EXPECT_EQ(probe_on(planted), 2);
  EXPECT_EQ(read_all(victim), "keep");

  const std::string noOtherUser = imstest::why_no_other_user();
  if (!noOtherUser.empty()) GTEST_SKIP() << "a folder of another user is not tried: " << noOtherUser;
  std::string foreign = base + "/foreign";
  ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
  ASSERT_EQ(chown(foreign.c_str(), imstest::kOtherUid, imstest::kOtherUid), 0);
  EXPECT_EQ(probe_on(foreign), 2);
}

TEST(KernelDevice, AFullFileSystemIsReportedNotASignal) {
  std::string small = imstest::test_root() + "/small";
  ASSERT_EQ(mkdir(small.c_str(), 0700), 0);
  pid_t child = fork();
  if (child == 0) {
    // A file system too small for the kernel's shared file, in a mount name space of its own.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0)
      _exit(77);
    setenv("CEHOST_ROOT", (small + "/device").c_str(), 1);
    std::string path = imstest::bin_path("cehost-kernel-probe");
    execl(path.c_str(), path.c_str(), "handle", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount name space for this user";
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

TEST(KernelHandles, ValuesAreUniqueAndFitIn32Bits) {
  std::set<HANDLE> seen;
  std::vector<HANDLE> made;
  for (int i = 0; i < 200; ++i) {
    HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(h, 0u);
    ASSERT_LT(h, 0x80000000u);
    EXPECT_TRUE(seen.insert(h).second);
    made.push_back(h);
  }
  for (HANDLE h : made) EXPECT_TRUE(CloseHandle(h));
  EXPECT_FALSE(CloseHandle(made[0]));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(KernelHandles, AnotherProcessGetsOtherValues) {
  HANDLE mine = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::string out;
  ASSERT_EQ(imstest::run_program(imstest::bin_path("cehost-kernel-probe"), {"handle"}, &out), 0);
  EXPECT_NE(static_cast<HANDLE>(std::stoul(out)), mine);
  CloseHandle(mine);
}

TEST(KernelHandles, HandlesLeftByAnEndedProcessAreReleasedAtTheNextStart) {
  HANDLE named = CreateEventW(nullptr, TRUE, FALSE, u"LeftBehind");
  std::string first, second;
  // Each run leaves a handle of its own open when it ends; the next start sweeps it.
  ASSERT_EQ(imstest::run_program(imstest::bin_path("cehost-kernel-probe"), {"handle"}, &first), 0);
  ASSERT_EQ(imstest::run_program(imstest::bin_path("cehost-kernel-probe"), {"handle"}, &second), 0);
  EXPECT_FALSE(first.empty());
  EXPECT_FALSE(second.empty());
  std::string out;
  imstest::run_program(imstest::bin_path("cehost-kernel-probe"), {"exists", "LeftBehind"}, &out);
  EXPECT_EQ(out, "exists\n") << "a live process's named event survives the sweep";
  CloseHandle(named);
}

// The object behind a handle is found without the device's lock: only through a live handle
// of this process and of its own kind, never through a stale value whose slot went to another
// handle, nor in a forked child; lookups stay right while other threads open and close.
TEST(KernelHandles, AnObjectIsReachedOnlyThroughItsOwnLiveHandle) {
  std::string fs = imstest::test_root() + "/fs";
  mkdir(fs.c_str(), 0700);
  std::ofstream(fs + "/seven.bin") << "1234567";
  std::ofstream(fs + "/three.bin") << "abc";
  auto open = [](const char16_t* path) {
    return CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, 0);
  };
  auto size_of = [](HANDLE h) { return GetFileSize(h, nullptr); };

  HANDLE stale = open(u"\\seven.bin");
  ASSERT_NE(stale, INVALID_HANDLE_VALUE);
  EXPECT_EQ(size_of(stale), 7u);
  ASSERT_TRUE(CloseHandle(stale));
  // A new handle in the stale one's slot (same index, another generation) is not reached by it.
  constexpr HANDLE kIndexMask = 8191;
  std::vector<HANDLE> opened;
  HANDLE reused = INVALID_HANDLE_VALUE;
  for (int i = 0; i < 64 && reused == INVALID_HANDLE_VALUE; ++i) {
    HANDLE h = open(u"\\three.bin");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    opened.push_back(h);
    if ((h & kIndexMask) == (stale & kIndexMask)) reused = h;
  }
  ASSERT_NE(reused, INVALID_HANDLE_VALUE) << "no handle took the closed one's slot";
  EXPECT_EQ(size_of(reused), 3u);
  EXPECT_EQ(size_of(stale), INVALID_FILE_SIZE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  // Handles of other kinds are not files.
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW(u"\\*.bin", &found);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  for (HANDLE other : {find, event}) {
    EXPECT_EQ(size_of(other), INVALID_FILE_SIZE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  }

  // A forked child holds none of its parent's handles.
  fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(size_of(reused) == INVALID_FILE_SIZE && GetLastError() == ERROR_INVALID_HANDLE ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child reached its parent's file";

  std::atomic<bool> wrong{false};
  std::vector<std::thread> churn;
  for (int t = 0; t < 3; ++t) {
    churn.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        HANDLE h = open(u"\\seven.bin");
        if (h == INVALID_HANDLE_VALUE || size_of(h) != 7u) wrong = true;
        CloseHandle(h);
      }
    });
  }
  for (int i = 0; i < 3000; ++i)
    if (size_of(reused) != 3u) wrong = true;
  for (auto& t : churn) t.join();
  EXPECT_FALSE(wrong);
  for (HANDLE h : opened) EXPECT_TRUE(CloseHandle(h));
  EXPECT_TRUE(FindClose(find));
  CloseHandle(event);
}

TEST(KernelEvents, AutoResetReleasesOneWaitAndManualStaysSet) {
  HANDLE autoEvent = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_TIMEOUT);
  HANDLE manual = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(WaitForSingleObject(manual, 10), WAIT_TIMEOUT);
  SetEvent(manual);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  ResetEvent(manual);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
  CloseHandle(autoEvent);
  CloseHandle(manual);
}

TEST(KernelEvents, WaitAnyReportsLowestSignalledAndKeepsManualSet) {
  HANDLE events[3];
  for (HANDLE& h : events) h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetEvent(events[2]);
  SetEvent(events[1]);
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 1);
  ResetEvent(events[1]);
  EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 2);
  EXPECT_EQ(WaitForMultipleObjects(3, events, TRUE, 0), WAIT_TIMEOUT);
  SetEvent(events[0]);
  SetEvent(events[1]);
  EXPECT_EQ(WaitForMultipleObjects(3, events, TRUE, 0), WAIT_OBJECT_0);
  for (HANDLE h : events) CloseHandle(h);
}

TEST(KernelEvents, BadHandleFailsTheWait) {
  HANDLE bogus = 0x12345;
  EXPECT_EQ(WaitForSingleObject(bogus, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  HANDLE ok = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  HANDLE pair[2] = {ok, 0};
  EXPECT_EQ(WaitForMultipleObjects(2, pair, FALSE, 0), WAIT_FAILED);
  CloseHandle(ok);
}

TEST(KernelEvents, SetFromAnotherThreadWakesTimedWait) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE waiter = start_waiter(event);
  settle(event, 1);
  SetEvent(event);
  EXPECT_EQ(exit_code(waiter), WAIT_OBJECT_0);
  CloseHandle(waiter);
  CloseHandle(event);
}

TEST(KernelEvents, PulseManualFreesOnlyCurrentWaiters) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE a = start_waiter(event), b = start_waiter(event);
  settle(event, 2);
  ASSERT_TRUE(PulseEvent(event));
  EXPECT_EQ(exit_code(a), WAIT_OBJECT_0);
  EXPECT_EQ(exit_code(b), WAIT_OBJECT_0);
  // The pulse left the event not set: a later wait is not freed by it.
  EXPECT_EQ(WaitForSingleObject(event, 50), WAIT_TIMEOUT);
  CloseHandle(a);
  CloseHandle(b);
  CloseHandle(event);
}

TEST(KernelEvents, PulseAutoFreesOneWaiterAndNothingWithoutWaiters) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_TRUE(PulseEvent(event));  // nobody waits: nothing is remembered
  EXPECT_EQ(WaitForSingleObject(event, 20), WAIT_TIMEOUT);
  EXPECT_EQ(cehost::event_pulses(event), 0u) << "a pulse that found no waiter is not counted";
  HANDLE a = start_waiter(event), b = start_waiter(event);
  settle(event, 2);
  PulseEvent(event);
  EXPECT_EQ(cehost::event_pulses(event), 1u) << "counted as given, before a waiter runs";
  HANDLE both[2] = {a, b};
  EXPECT_LT(WaitForMultipleObjects(2, both, FALSE, 3000), WAIT_OBJECT_0 + 2) << "a thread was freed";
  DWORD codeA = 0, codeB = 0;
  settle(event, 1);  // the other thread still waits
  GetExitCodeThread(a, &codeA);
  GetExitCodeThread(b, &codeB);
  int freed = (codeA == WAIT_OBJECT_0) + (codeB == WAIT_OBJECT_0);
  EXPECT_EQ(freed, 1);
  SetEvent(event);
  WaitForSingleObject(a, 5000);
  WaitForSingleObject(b, 5000);
  CloseHandle(a);
  CloseHandle(b);
  CloseHandle(event);
}

TEST(KernelEvents, NamedEventIsSharedWithAnotherProcess) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, u"ProbeEvent");
  ASSERT_NE(event, 0u);
  ASSERT_EQ(imstest::run_program(imstest::bin_path("cehost-kernel-probe"), {"set", "ProbeEvent"}), 0);
  EXPECT_EQ(WaitForSingleObject(event, 2000), WAIT_OBJECT_0);
  ResetEvent(event);

  // A start on a busy machine may take seconds: the probe waits long, the test as long.
  imstest::ChildProcess waiter(imstest::bin_path("cehost-kernel-probe"), {"wait", "ProbeEvent", "30000"});
  ASSERT_TRUE(waiter.wait_for_output("waiting", 30000));
  SetEvent(event);
  std::string seen;
  EXPECT_TRUE(waiter.wait_for_output("signalled", 30000, &seen)) << seen;
  CloseHandle(event);
}

// A process's start-up frees blocks below others it keeps, which free() cannot give back; once
// its first thread has waited a quiet second the freed pages leave its resident memory.
TEST(KernelHeap, FirstQuietWaitGivesFreedHeapBack) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer's allocator keeps freed memory whatever malloc_trim does";
#endif
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, u"HeapProbeDone");
  ASSERT_NE(done, 0u);
  imstest::ChildProcess probe(imstest::bin_path("cehost-kernel-probe"), {"heap", "HeapProbeDone"});
  std::string seen;
  ASSERT_TRUE(probe.wait_for_output("\n", 30000, &seen)) << seen;
  long freedKb = -1;
  ASSERT_EQ(sscanf(seen.c_str(), "freed %ld", &freedKb), 1) << seen;
  const std::string status = "/proc/" + std::to_string(probe.pid()) + "/status";
  long nowKb = freedKb;
  // 4 MiB were freed; at least half of it is given back.
  EXPECT_TRUE(imstest::eventually([&] {
    std::ifstream in(status);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("RssAnon:", 0) == 0) nowKb = atol(line.c_str() + 8);
    return nowKb < freedKb - 2048;
  })) << "resident anonymous memory " << nowKb << " kB, " << freedKb << " kB after the blocks were freed";
  SetEvent(done);
  EXPECT_TRUE(probe.wait_for_output("signalled", 30000, &seen)) << seen;
  EXPECT_EQ(probe.wait(30000), 0);
  CloseHandle(done);
}

// Pages of a file that still hold its content leave the process's memory and read back the
// same; a page the process wrote (its own copy), anonymous memory and the partial pages at the
// ends of the range stay.
TEST(KernelMemory, FilePagesLeaveAndComeBackAndOwnPagesStay) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  constexpr size_t kPages = 6;
  std::string content(kPages * page, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / page);
  const std::string path = imstest::test_root() + "/pages.bin";
  std::ofstream(path, std::ios::binary) << content;
  struct Case {
    const char* what;
    int prot, flags;       // of the mapping; MAP_ANONYMOUS is filled with the content
    int written;           // the page written after the mapping, -1 for none
    size_t from, length;   // the range given, in bytes from the mapping's start
    std::vector<bool> present;  // each page afterwards
  };
  const Case cases[] = {
      {"read-only file pages", PROT_READ, MAP_PRIVATE, -1, 0, kPages * page, {0, 0, 0, 0, 0, 0}},
      {"a written page of a private file mapping", PROT_READ | PROT_WRITE, MAP_PRIVATE, 2, 0, kPages * page,
       {0, 0, 1, 0, 0, 0}},
      {"anonymous memory", PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0, kPages * page,
       {1, 1, 1, 1, 1, 1}},
      {"a range that ends inside pages", PROT_READ, MAP_PRIVATE, -1, 100, 3 * page, {1, 0, 0, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool anonymous = (c.flags & MAP_ANONYMOUS) != 0;
    const int fd = anonymous ? -1 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_TRUE(anonymous || fd >= 0);
    auto* data = static_cast<char*>(mmap(nullptr, kPages * page, c.prot, c.flags, fd, 0));
    if (fd >= 0) close(fd);
    ASSERT_NE(data, MAP_FAILED);
    std::string expected = content;
    if (anonymous) memcpy(data, content.data(), content.size());
    if (c.written >= 0) data[c.written * page + 1] = expected[c.written * page + 1] = 'W';
    volatile char sum = 0;
    for (size_t i = 0; i < kPages; ++i) sum = static_cast<char>(sum + data[i * page]);  // every page in
    cehost::release_file_pages(data + c.from, c.length);
    for (size_t i = 0; i < kPages; ++i) EXPECT_EQ(imstest::page_present(data + i * page), c.present[i]) << "page " << i;
    const auto differs = std::mismatch(expected.begin(), expected.end(), data).first;
    EXPECT_TRUE(differs == expected.end()) << "the content differs from byte " << differs - expected.begin();
    munmap(data, kPages * page);
  }
}

TEST(KernelEvents, OpenEventFindsOnlyExistingEvents) {
  SetLastError(0);
  EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, u"NoSuchEvent"), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  HANDLE mutex = CreateMutexW(nullptr, FALSE, u"AMutex");
  EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, u"AMutex"), 0u) << "a mutex is no event";
  CloseHandle(mutex);

  HANDLE made = CreateEventW(nullptr, FALSE, FALSE, u"Opened");
  HANDLE opened = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"Opened");
  ASSERT_NE(opened, 0u);
  EXPECT_NE(opened, made);
  EXPECT_TRUE(SetEvent(opened));
  EXPECT_EQ(WaitForSingleObject(made, 0), WAIT_OBJECT_0) << "one event behind both handles";
  CloseHandle(made);
  // The opened handle keeps the event alive.
  HANDLE again = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"Opened");
  EXPECT_NE(again, 0u);
  CloseHandle(again);
  CloseHandle(opened);
  EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, u"Opened"), 0u);
}

TEST(KernelEvents, EventDataIsKeptWithTheEventForEveryProcess) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, u"Evt_Request_Change_UART_Path");
  EXPECT_EQ(GetEventData(event), 0u);
  EXPECT_TRUE(SetEventData(event, 2));
  std::string out;
  ASSERT_EQ(imstest::run_program(imstest::bin_path("cehost-kernel-probe"), {"data", "Evt_Request_Change_UART_Path"}, &out), 0);
  EXPECT_EQ(out, "2\n");
  EXPECT_EQ(GetEventData(event), 2u);
  SetLastError(0);
  EXPECT_EQ(GetEventData(0x1234), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(SetEventData(0x1234, 1));
  HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
  EXPECT_FALSE(SetEventData(mutex, 1)) << "only events keep data";
  CloseHandle(mutex);
  CloseHandle(event);
}

TEST(KernelEvents, SignalledStateCanBeSeenWithoutTakingIt) {
  HANDLE event = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  EXPECT_TRUE(cehost::event_signalled(event));
  EXPECT_TRUE(cehost::event_signalled(event)) << "looking does not reset an auto-reset event";
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_FALSE(cehost::event_signalled(event));
  CloseHandle(event);
}

TEST(KernelPlatform, ApiSetsAreReadyForEveryProcessOfTheDevice) {
  const std::string probe = imstest::bin_path("cehost-kernel-probe");
  std::string out;
  EXPECT_FALSE(IsAPIReady(21));
  ASSERT_TRUE(cehost::api_set_ready(21, true));
  EXPECT_TRUE(IsAPIReady(21));
  EXPECT_FALSE(IsAPIReady(20));
  ASSERT_EQ(imstest::run_program(probe, {"api", "21"}, &out), 0);
  EXPECT_EQ(out, "1\n");
  ASSERT_TRUE(cehost::api_set_ready(21, false));
  ASSERT_EQ(imstest::run_program(probe, {"api", "21"}, &out), 0);
  EXPECT_EQ(out, "0\n");
  EXPECT_FALSE(cehost::api_set_ready(128, true));
  EXPECT_FALSE(IsAPIReady(128));
  EXPECT_FALSE(IsAPIReady(0xFFFFFFFFu));
  EXPECT_TRUE(cehost::device::journal_contains("api 21 ready"));
  EXPECT_TRUE(cehost::device::journal_contains("api 21 down"));
}

TEST(KernelPlatform, KernelLogZonesAreJournaled) {
  EXPECT_TRUE(CeLogSetZones(0xFFFFFFFFu, 0x40000066u, 0));
  EXPECT_TRUE(cehost::device::journal_contains("CeLogSetZones 0xffffffff 0x40000066 0x00000000"));
}

TEST(KernelEvents, LastCloseDestroysNamedEvent) {
  HANDLE first = CreateEventW(nullptr, TRUE, TRUE, u"Shortlived");
  HANDLE second = CreateEventW(nullptr, TRUE, FALSE, u"Shortlived");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0) << "same object, already set";
  CloseHandle(first);
  std::string out;
  imstest::run_program(imstest::bin_path("cehost-kernel-probe"), {"exists", "Shortlived"}, &out);
  EXPECT_EQ(out, "exists\n");
  CloseHandle(second);
  imstest::run_program(imstest::bin_path("cehost-kernel-probe"), {"exists", "Shortlived"}, &out);
  EXPECT_EQ(out, "new\n");
}

TEST(KernelMutex, RecursiveOwnershipAndNonOwnerRelease) {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
  std::atomic<BOOL> releasedByOther{TRUE};
  std::atomic<DWORD> otherWait{0};
  std::thread other([&] {
    releasedByOther = ReleaseMutex(mutex);
    otherWait = WaitForSingleObject(mutex, 30);
  });
  other.join();
  EXPECT_FALSE(releasedByOther);
  EXPECT_EQ(otherWait.load(), WAIT_TIMEOUT);
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_FALSE(ReleaseMutex(mutex));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
  std::thread taker([&] { otherWait = WaitForSingleObject(mutex, 1000); ReleaseMutex(mutex); });
  taker.join();
  EXPECT_EQ(otherWait.load(), WAIT_OBJECT_0);
  CloseHandle(mutex);
}

TEST(KernelMutex, AMutexWhoseOwnerEndedGoesToTheNextWaiterAsAbandoned) {
  // Its owner thread ended without releasing it.
  HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
  std::thread owner([&] { EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0); });
  owner.join();
  EXPECT_EQ(WaitForSingleObject(mutex, 1000), WAIT_ABANDONED);
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);  // now owned here, recursively
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_FALSE(ReleaseMutex(mutex));
  CloseHandle(mutex);

  // Its owner process died holding it.
  HANDLE named = CreateMutexW(nullptr, FALSE, u"HeldByTheDead");
  ASSERT_EQ(imstest::run_program(imstest::bin_path("cehost-kernel-probe"), {"hold-mutex", "HeldByTheDead"}), 1);
  CloseHandle(named);
  ASSERT_EQ(imstest::run_program(imstest::bin_path("cehost-kernel-probe"), {"hold-mutex", "HeldByTheDead"}), 0);
  named = CreateMutexW(nullptr, FALSE, u"HeldByTheDead");
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE both[2] = {event, named};
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 1000), WAIT_ABANDONED + 1);
  EXPECT_TRUE(ReleaseMutex(named));
  CloseHandle(named);
  CloseHandle(event);
}

// A mutex held by a thread that ends while another waits for it: the waiter is woken by that
// end and gets the mutex as abandoned.
DWORD WINAPI hold_until_told(LPVOID param) {
  auto* hold = static_cast<std::pair<HANDLE, HANDLE>*>(param);  // mutex, go
  WaitForSingleObject(hold->first, INFINITE);
  WaitForSingleObject(hold->second, INFINITE);
  return 0;  // ends holding the mutex
}

TEST(KernelMutex, AWaiterIsWokenWhenTheOwnerEndsHoldingIt) {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::pair<HANDLE, HANDLE> hold{mutex, go};
  HANDLE owner = CreateThread(nullptr, 0, hold_until_told, &hold, 0, nullptr);
  ASSERT_TRUE(imstest::eventually([&] {
    if (WaitForSingleObject(mutex, 0) != WAIT_OBJECT_0) return true;
    ReleaseMutex(mutex);  // taken before the owner got it: give it back and look again
    return false;
  }));
  // The clock is held still: the waiter's time-out cannot run out unless the test steps it, so
  // WAIT_ABANDONED rather than WAIT_TIMEOUT shows that the owner's end woke it.
  cehost::clock_set_rate(1e-9);
  std::atomic<DWORD> waited{0};
  std::atomic<bool> woken{false};
  std::thread waiter([&] {
    waited = WaitForSingleObject(mutex, 3000);
    if (waited == WAIT_ABANDONED) ReleaseMutex(mutex);
    woken = true;
  });
  settle(mutex, 1);
  SetEvent(go);
  const bool wokenByTheEnd = imstest::eventually([&] { return woken.load(); }, imstest::kHangMs);
  if (!wokenByTheEnd) cehost::clock_advance(3000);  // lets the waiter go
  waiter.join();
  cehost::clock_set_rate(1.0);
  EXPECT_TRUE(wokenByTheEnd) << "the owner's end did not wake the waiter";
  EXPECT_EQ(waited.load(), static_cast<DWORD>(WAIT_ABANDONED));
  EXPECT_EQ(WaitForSingleObject(owner, 1000), WAIT_OBJECT_0);
  CloseHandle(owner);
  CloseHandle(go);
  CloseHandle(mutex);
}

TEST(KernelCriticalSection, IsRecursiveAndExclusive) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EXPECT_TRUE(TryEnterCriticalSection(&cs));
  std::atomic<BOOL> got{TRUE};
  std::thread([&] { got = TryEnterCriticalSection(&cs); }).join();
  EXPECT_FALSE(got);
  LeaveCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  std::thread([&] {
    got = TryEnterCriticalSection(&cs);
    if (got) LeaveCriticalSection(&cs);
  }).join();
  EXPECT_TRUE(got);
  DeleteCriticalSection(&cs);
}

namespace {
DWORD WINAPI report_own_id(LPVOID param) {
  *static_cast<DWORD*>(param) = GetCurrentThreadId();
  return 42;
}
}  // namespace

TEST(KernelThreads, IdentifierIsTheHandle) {
  DWORD seenInside = 0, id = 0;
  HANDLE thread = CreateThread(nullptr, 0, report_own_id, &seenInside, 0, &id);
  ASSERT_NE(thread, 0u);
  EXPECT_EQ(id, thread);
  EXPECT_EQ(GetThreadPriority(id), THREAD_PRIORITY_NORMAL);
  EXPECT_EQ(WaitForSingleObject(id, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(seenInside, id);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 42u);
  EXPECT_TRUE(CloseHandle(id));
  EXPECT_EQ(GetThreadPriority(id), THREAD_PRIORITY_ERROR_RETURN);
  EXPECT_NE(GetCurrentThreadId(), 0u);
  EXPECT_EQ(GetCurrentThreadId(), GetCurrentThreadId());
}

// A thread created suspended does not run, and its priority can be set, until it is resumed.
TEST(KernelThreads, ASuspendedThreadRunsOnlyOnceResumed) {
  DWORD seenInside = 0;
  HANDLE thread = CreateThread(nullptr, 0, report_own_id, &seenInside, CREATE_SUSPENDED, nullptr);
  ASSERT_NE(thread, 0u);
  EXPECT_TRUE(CeSetThreadPriority(thread, 250));
  EXPECT_EQ(WaitForSingleObject(thread, 200), static_cast<DWORD>(WAIT_TIMEOUT)) << "ran before its resume";
  EXPECT_EQ(seenInside, 0u);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(ResumeThread(thread), 1u) << "the count before the resume";
  EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(seenInside, thread);
  EXPECT_EQ(CeGetThreadPriority(thread), 250);
  EXPECT_EQ(ResumeThread(thread), 0u) << "a thread that runs (or ran) has count 0";
  EXPECT_TRUE(CloseHandle(thread));

  SetLastError(0);
  EXPECT_EQ(ResumeThread(0x12345), 0xFFFFFFFFu);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  // Without the flag the thread starts at once, as before.
  seenInside = 0;
  thread = CreateThread(nullptr, 0, report_own_id, &seenInside, 0, nullptr);
  ASSERT_NE(thread, 0u);
  EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(thread));
}

// A thread that waits for a go and then reads the name the host shows for it.
struct NameSeen {
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  char name[16] = {};
};
DWORD WINAPI read_own_name(LPVOID param) {
  auto* seen = static_cast<NameSeen*>(param);
  WaitForSingleObject(seen->go, 20000);
  pthread_getname_np(pthread_self(), seen->name, sizeof seen->name);
  return 0;
}

// A creator names a thread by its handle, running or not yet started (created suspended); the
// host keeps 15 characters. An ended thread or a handle that names none is refused.
TEST(KernelThreads, ACreatorNamesAThreadByItsHandle) {
  for (DWORD flags : {DWORD{0}, static_cast<DWORD>(CREATE_SUSPENDED)}) {
    NameSeen seen;
    HANDLE thread = CreateThread(nullptr, 0, read_own_name, &seen, flags, nullptr);
    ASSERT_NE(thread, 0u);
    EXPECT_TRUE(cehost::name_thread(thread, "WlanMessagesAndMore")) << flags;
    if (flags) {
      EXPECT_EQ(ResumeThread(thread), 1u);
    }
    SetEvent(seen.go);
    ASSERT_EQ(WaitForSingleObject(thread, 20000), WAIT_OBJECT_0);
    EXPECT_STREQ(seen.name, "WlanMessagesAnd") << flags;
    EXPECT_FALSE(cehost::name_thread(thread, "late")) << "the thread has ended";
    CloseHandle(thread);
    CloseHandle(seen.go);
  }
  EXPECT_FALSE(cehost::name_thread(HANDLE{0x12345}, "none"));
}

TEST(KernelTime, TickCountWrapsAndClockSteps) {
  // The clock is held still, so only the step moves it however slowly the test runs.
  cehost::clock_set_rate(1e-9);
  cehost::clock_set_tick(0xFFFFFF00u);
  DWORD before = GetTickCount();
  EXPECT_GE(before, 0xFFFFFF00u);
  cehost::clock_advance(0x200);
  DWORD after = GetTickCount();
  EXPECT_LT(after, 0x1000u) << "wrapped past zero";
  EXPECT_EQ(static_cast<DWORD>(after - before) >= 0x200u, true);
  cehost::clock_set_rate(1.0);
}

// A thread the test's stepped clock found by its name may end, or may be a new thread of
// another kind that has its maker's name until it names itself and then waits for something
// else than the clock: the clock steps on with the threads it still follows.
TEST(KernelTime, ASteppedClockGoesOnWhenAFollowedThreadEndsOrTakesAnotherName) {
  for (const bool ends : {false, true}) {
    SCOPED_TRACE(ends ? "the thread ends" : "the thread takes another name");
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::condition_variable changed;
    int phase = 0;  // 1: the second thread ends or takes its own name; 2: it ends
    std::thread ticker([&] {
      cehost::name_thread("step-probe");
      while (!stop) Sleep(10);
    });
    std::thread other([&] {
      cehost::name_thread("step-probe");
      std::unique_lock<std::mutex> held(lock);
      changed.wait(held, [&] { return phase >= 1; });
      if (ends) return;
      cehost::name_thread("other-probe");
      changed.wait(held, [&] { return phase >= 2; });
    });
    std::vector<long> tids;
    EXPECT_TRUE(imstest::eventually(
        [&] { return (tids = imstest::threads_named(getpid(), "step-probe")).size() == 2; }, imstest::kHangMs));
    {
      imstest::SteppedClock clock(getpid(), tids, 10);
      {
        std::lock_guard<std::mutex> held(lock);
        phase = 1;
      }
      changed.notify_all();
      EXPECT_TRUE(imstest::eventually(
          [&] { return imstest::threads_named(getpid(), "step-probe").size() == 1; }, imstest::kHangMs));
      EXPECT_TRUE(clock.run(50)) << "the clock waited for a thread it no longer follows";
    }
    stop = true;
    {
      std::lock_guard<std::mutex> held(lock);
      phase = 2;
    }
    changed.notify_all();
    ticker.join();
    other.join();
  }
}

TEST(KernelTime, SystemTimeToFileTimeKnownPoints) {
  struct Case {
    SYSTEMTIME st;
    uint64_t ticks;
  } cases[] = {
      {{1601, 1, 1, 1, 0, 0, 0, 0}, 0ULL},
      {{1970, 1, 4, 1, 0, 0, 0, 0}, 116444736000000000ULL},
      {{2000, 2, 2, 29, 12, 30, 15, 250}, 125963010152500000ULL},
  };
  for (const auto& c : cases) {
    FILETIME ft;
    ASSERT_TRUE(SystemTimeToFileTime(&c.st, &ft));
    EXPECT_EQ((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime, c.ticks) << c.st.wYear;
  }
  SYSTEMTIME bad{2000, 13, 0, 1, 0, 0, 0, 0};
  FILETIME ft;
  EXPECT_FALSE(SystemTimeToFileTime(&bad, &ft));
}

TEST(KernelTime, WallClockCanBeSet) {
  cehost::clock_set_wall(1704585600000LL);  // Sunday 7 January 2024, 00:00 UTC
  SYSTEMTIME st;
  GetSystemTime(&st);
  EXPECT_EQ(st.wYear, 2024);
  EXPECT_EQ(st.wMonth, 1);
  EXPECT_EQ(st.wDay, 7);
  EXPECT_EQ(st.wDayOfWeek, 0);
}

TEST(KernelTime, OneClockForEveryProcessOfTheDevice) {
  const std::string probe = imstest::bin_path("cehost-kernel-probe");
  cehost::clock_set_rate(1e-9);
  cehost::clock_set_tick(0x12345678u);
  std::string out;
  ASSERT_EQ(imstest::run_program(probe, {"tick"}, &out), 0);
  EXPECT_EQ(std::stoul(out), 0x12345678u) << "the tick another process reads is the device's";
  cehost::clock_advance(1000);
  ASSERT_EQ(imstest::run_program(probe, {"tick"}, &out), 0);
  EXPECT_EQ(std::stoul(out), 0x12345678u + 1000);
  cehost::clock_set_rate(1.0);
}

TEST(KernelTime, SetSystemTimeMovesTheDeviceDateForEveryProcess) {
  SYSTEMTIME st{2031, 5, 0, 17, 8, 9, 10, 0};
  ASSERT_TRUE(SetSystemTime(&st));
  SYSTEMTIME now;
  GetSystemTime(&now);
  EXPECT_EQ(now.wYear, 2031);
  EXPECT_EQ(now.wMonth, 5);
  EXPECT_EQ(now.wDay, 17);
  EXPECT_EQ(now.wHour, 8);
  std::string out;
  ASSERT_EQ(imstest::run_program(imstest::bin_path("cehost-kernel-probe"), {"date"}, &out), 0);
  EXPECT_EQ(out, "2031-05-17\n");
  EXPECT_TRUE(cehost::device::journal_contains("SetSystemTime 2031-05-17T08:09:10"));
  // The host's own clock is left alone.
  EXPECT_LT(time(nullptr), 1900000000);
  SYSTEMTIME bad{2031, 13, 0, 1, 0, 0, 0, 0};
  SetLastError(0);
  EXPECT_FALSE(SetSystemTime(&bad));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_FALSE(SetSystemTime(nullptr));
}

TEST(KernelPaths, CePathsMapIntoTheDeviceWithoutRegardToCase) {
  std::string dir = cehost::device_dir("fs/Windows");
  { std::ofstream(dir + "/Ringback.wav") << "x"; }
  EXPECT_EQ(cehost::device_path(std::u16string_view(u"\\windows\\RINGBACK.WAV")), dir + "/Ringback.wav");
  EXPECT_EQ(cehost::device_path(std::string_view("\\WINDOWS\\new.txt")), dir + "/new.txt");
  EXPECT_EQ(cehost::device_path(std::string_view("\\windows\\..\\..\\etc\\passwd")), "");
  // A link planted in the file system never leads a CE path out of it; one inside is kept.
  ASSERT_EQ(symlink("/etc", (dir + "/etc").c_str()), 0);
  EXPECT_EQ(cehost::device_path(std::string_view("\\windows\\etc\\passwd")), "");
  EXPECT_EQ(cehost::device_path(std::string_view("\\windows\\ETC")), "");
  ASSERT_EQ(symlink(dir.c_str(), (cehost::device_dir("fs") + "/win").c_str()), 0);
  EXPECT_EQ(cehost::device_path(std::string_view("\\win\\Ringback.wav")), cehost::device_dir("fs") + "/win/Ringback.wav");
  struct stat st;
  ASSERT_EQ(stat(cehost::root().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(KernelText, CodePageConversions) {
  struct Case {
    UINT cp;
    std::string bytes;
    std::u16string text;
  } cases[] = {
      {CP_UTF8, "sip:\xED\x95\x9C", u"sip:\uD55C"},
      {CP_ACP, "abc", u"abc"},
      {CP_KOREAN, "\xB0\xA1", u"\uAC00"},
  };
  for (const auto& c : cases) {
    WCHAR wide[16] = {};
    int n = MultiByteToWideChar(c.cp, 0, c.bytes.c_str(), -1, wide, 16);
    ASSERT_EQ(n, static_cast<int>(c.text.size()) + 1) << c.cp;
    EXPECT_EQ(std::u16string(wide), c.text);
    char narrow[16] = {};
    EXPECT_EQ(WideCharToMultiByte(c.cp, 0, wide, -1, narrow, 16, nullptr, nullptr),
              static_cast<int>(c.bytes.size()) + 1);
    EXPECT_EQ(std::string(narrow), c.bytes);
  }
  WCHAR small[2];
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, small, 2), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "abc", -1, nullptr, 0), 4);
}

namespace {

TEST(KernelPlatform, IdleTimeGrowsWithTheClockLessTheBusyShare) {
  // Real time passes too while the test runs: a few milliseconds of slack.
  constexpr DWORD kSlack = 200;
  const struct {
    uint32_t busy;
    DWORD idleOf10s;
  } cases[] = {{0, 10000}, {60, 4000}, {40, 6000}, {100, 0}};
  for (const auto& c : cases) {
    ASSERT_TRUE(cehost::set_cpu_busy(c.busy));
    const DWORD before = GetIdleTime();
    cehost::clock_advance(10000);
    const DWORD grown = GetIdleTime() - before;
    EXPECT_GE(grown + kSlack, c.idleOf10s) << "busy " << c.busy;
    EXPECT_LE(grown, c.idleOf10s + kSlack) << "busy " << c.busy;
  }
  // A new share never moves the idle time already counted.
  ASSERT_TRUE(cehost::set_cpu_busy(100));
  const DWORD held = GetIdleTime();
  ASSERT_TRUE(cehost::set_cpu_busy(0));
  EXPECT_LE(GetIdleTime() - held, kSlack);
  EXPECT_FALSE(cehost::set_cpu_busy(101));
  EXPECT_TRUE(cehost::device::journal_contains("cpu busy 60"));
}

TEST(KernelPlatform, TimeChangesSetTheNamedEventsKeptForThem) {
  const WCHAR kKept[] = u"\\\\.\\Notifications\\NamedEvents\\TimeKeptEVT";
  HANDLE kept = CreateEventW(nullptr, FALSE, FALSE, u"TimeKeptEVT");
  HANDLE other = CreateEventW(nullptr, FALSE, FALSE, u"TimeOtherEVT");
  ASSERT_TRUE(kept && other);
  ASSERT_TRUE(CeRunAppAtEvent(kKept, NOTIFICATION_EVENT_TIME_CHANGE));
  // A kept event that does not exist is passed over.
  ASSERT_TRUE(CeRunAppAtEvent(u"\\\\.\\Notifications\\NamedEvents\\NobodyEVT", NOTIFICATION_EVENT_TIME_CHANGE));
  for (const auto& bad : {std::make_pair(u"\\Windows\\clock.exe", 1), std::make_pair(u"\\\\.\\Notifications\\NamedEvents\\", 1),
                          std::make_pair(u"\\\\.\\Notifications\\NamedEvents\\TimeOtherEVT", 2)}) {
    SetLastError(0);
    EXPECT_FALSE(CeRunAppAtEvent(bad.first, bad.second));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  }
  const SYSTEMTIME when{2024, 1, 0, 7, 12, 0, 0, 0};
  ASSERT_TRUE(SetSystemTime(&when));
  EXPECT_EQ(WaitForSingleObject(kept, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(other, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_TRUE(cehost::device::journal_contains("time change sets NobodyEVT: no such event"));
  ASSERT_TRUE(SetSystemTime(&when));
  EXPECT_EQ(WaitForSingleObject(kept, 0), WAIT_OBJECT_0) << "every change sets it again";
  ASSERT_TRUE(CeRunAppAtEvent(kKept, NOTIFICATION_EVENT_NONE));
  ASSERT_TRUE(SetSystemTime(&when));
  EXPECT_EQ(WaitForSingleObject(kept, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "removed";
  CloseHandle(kept);
  CloseHandle(other);
}

}  // namespace

// Process starts through the program map: exact command lines, no shell, handles signalled at
// exit, termination, the snapshot, and nothing left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "cehost/debug_output.h"
#include "cehost/device.h"
#include "cehost/host.h"
#include "device_helpers.h"
#include "fresh_device.h"
#include "proc_counts.h"
#include "test_support.h"
#include "windows.h"

namespace {

const WCHAR kProgram[] = u"\\Windows\\TestProgram.exe";

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cehost::device::map_set(kProgram, imstest::bin_path("cehost-test-program")));
  }

  // Starts the test program with `line`; the handles are closed by the caller.
  PROCESS_INFORMATION start(const std::u16string& line) {
    PROCESS_INFORMATION pi{};
    std::u16string copy = line;
    EXPECT_TRUE(CreateProcessW(kProgram, copy.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, nullptr, &pi));
    return pi;
  }
};

TEST_F(ProcessTest, CommandLineReachesWinMainExactlyAndNoShellRuns) {
  // A folder of this run's own, the process's working folder until the test ends.
  std::string dir = imstest::test_root() + "/cwd-XXXXXX";
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  char* before = getcwd(nullptr, 0);
  ASSERT_NE(before, nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  struct Back {
    char* to;
    ~Back() {
      EXPECT_EQ(chdir(to), 0);
      free(to);
    }
  } back{before};
  const int64_t mark = imstest::journal_mark();
  PROCESS_INFORMATION pi = start(u"-tel:02 1234;touch x");
  ASSERT_NE(pi.hProcess, 0u);
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, 20000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(pi.hThread, 0), WAIT_OBJECT_0);
  DWORD code = 1;
  ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, 0u);
  EXPECT_TRUE(cehost::device::journal_contains("test-program \"-tel:02 1234;touch x\"", mark));
  EXPECT_TRUE(cehost::device::journal_contains("CreateProcessW \\Windows\\TestProgram.exe", mark));
  struct stat st;
  EXPECT_NE(stat((dir + "/x").c_str(), &st), 0) << "a shell ran the command line";
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
}

TEST_F(ProcessTest, PathsMatchWithoutCaseAndUnmappedPathsFail) {
  PROCESS_INFORMATION pi{};
  WCHAR line[] = u"exit 7";
  ASSERT_TRUE(CreateProcessW(u"\\WINDOWS\\testprogram.EXE", line, nullptr, nullptr, FALSE, 0,
                             nullptr, nullptr, nullptr, &pi));
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, 20000), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, 7u);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);

  // A bare name is a program of \Windows.
  ASSERT_TRUE(CreateProcessW(u"testprogram.exe", line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, 20000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, 7u);
  EXPECT_TRUE(cehost::device::journal_contains("CreateProcessW \\Windows\\testprogram.exe \"exit 7\""));
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);

  for (const char16_t* path : {u"\\Windows\\Missing.exe", u"Missing.exe", u"\\Program Files\\TestProgram.exe", u""}) {
    SetLastError(0);
    EXPECT_FALSE(CreateProcessW(path, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                nullptr, &pi));
    EXPECT_NE(GetLastError(), 0u);
  }
  SetLastError(0);
  EXPECT_FALSE(CreateProcessW(u"\\Windows\\Missing.exe", line, nullptr, nullptr, FALSE, 0,
                              nullptr, nullptr, nullptr, &pi));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(ProcessTest, RunningProgramIsListedOpenedAndTerminated) {
  PROCESS_INFORMATION pi = start(u"sleep");
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  ASSERT_NE(snap, INVALID_HANDLE_VALUE);
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  bool found = false;
  for (BOOL more = Process32FirstW(snap, &entry); more; more = Process32NextW(snap, &entry))
    found = found || (entry.th32ProcessID == pi.dwProcessId &&
                      std::u16string(entry.szExeFile) == kProgram);
  EXPECT_TRUE(found);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  EXPECT_TRUE(CloseToolhelp32Snapshot(snap));

  HANDLE opened = OpenProcess(PROCESS_TERMINATE, FALSE, pi.dwProcessId);
  ASSERT_NE(opened, 0u);
  EXPECT_EQ(OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(getppid())), 0u)
      << "a process the device did not start";
  ASSERT_TRUE(TerminateProcess(opened, 9));
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, 20000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(opened, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, 9u);
  EXPECT_FALSE(TerminateProcess(opened, 1));
  for (HANDLE h : {pi.hProcess, pi.hThread, opened}) CloseHandle(h);

  snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  EXPECT_FALSE(Process32FirstW(snap, &entry)) << "an ended process is listed";
  CloseHandle(snap);
}

// A running process whose handles were all closed is opened again (as cehost-sim follows a
// program each time it holds a power requirement): the new handle names an object of its own,
// not the one the closed handles named, which went back to the kernel. Closing the new handle
// leaves an object made meanwhile alone, and it is signalled when the process ends.
TEST_F(ProcessTest, AProcessOpenedAgainAfterItsHandlesWereClosedGetsAnObjectOfItsOwn) {
  PROCESS_INFORMATION pi = start(u"sleep");
  ASSERT_NE(pi.hProcess, 0u);
  for (HANDLE h : {pi.hProcess, pi.hThread}) CloseHandle(h);

  HANDLE opened = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pi.dwProcessId);
  ASSERT_NE(opened, 0u);
  // Made while the process is open again: it takes the first free object, perhaps the one the
  // closed handles named.
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, 0u);
  EXPECT_EQ(WaitForSingleObject(opened, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  CloseHandle(opened);
  ASSERT_TRUE(SetEvent(event));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0) << "closing the process's handle took the event's object";

  opened = cehost::follow_process(static_cast<int32_t>(pi.dwProcessId));
  ASSERT_NE(opened, 0u);
  EXPECT_EQ(WaitForSingleObject(opened, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  ASSERT_TRUE(TerminateProcess(opened, 9));
  EXPECT_EQ(WaitForSingleObject(opened, 20000), WAIT_OBJECT_0) << "the handle does not name the process";
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(opened, &code));
  EXPECT_EQ(code, 9u);
  CloseHandle(opened);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  CloseHandle(event);
}

TEST_F(ProcessTest, CyclesLeaveNoDescriptorZombieThreadOrRow) {
  auto cycle = [&](const char16_t* line, bool kill) {
    PROCESS_INFORMATION pi = start(line);
    if (kill) TerminateProcess(pi.hProcess, 1);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 20000), WAIT_OBJECT_0);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
  };
  cycle(u"exit 0", false);  // the reaper's thread starts once
  ASSERT_TRUE(imstest::eventually([] { return imstest::zombie_children() == 0; }));
  int fds = imstest::open_descriptors();
  int threads = imstest::thread_count();
  for (int i = 0; i < 20; ++i) cycle(i % 2 ? u"sleep" : u"exit 3", i % 2 == 1);
  // A started program whose handles were closed at once is reaped all the same.
  PROCESS_INFORMATION pi{};
  WCHAR line[] = u"exit 0";
  ASSERT_TRUE(CreateProcessW(kProgram, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             nullptr, nullptr));
  (void)pi;
  EXPECT_TRUE(imstest::eventually([] {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    bool empty = !Process32FirstW(snap, &e);
    CloseToolhelp32Snapshot(snap);
    return empty && imstest::zombie_children() == 0;
  }));
  EXPECT_EQ(imstest::open_descriptors(), fds);
  EXPECT_EQ(imstest::thread_count(), threads);
}

std::string whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A program's debug line goes to the device folder's debug log; to its standard error only
// when the environment asks for it.
TEST(DebugOutput, GoesToTheDeviceLogAndToStandardErrorOnlyWhenAsked) {
  struct Case {
    std::vector<std::string> env;  // what /usr/bin/env sets or unsets for the program
    bool onStderr;
  };
  const std::string setting = cehost::kDebugStderrSetting;
  const Case cases[] = {
      {{"-u", setting}, false},
      {{setting + "=0"}, false},
      {{setting + "="}, false},
      {{setting + "=1"}, true},
      {{setting + "=yes"}, true},
  };
  static int n = 0;  // the log keeps the lines of an earlier run of this test: each line is new
  for (const Case& c : cases) {
    const std::string line = "d 110 272 #" + std::to_string(++n);
    SCOPED_TRACE(c.env.back());
    std::vector<std::string> args = c.env;
    args.insert(args.end(), {imstest::bin_path("cehost-test-program"), "debug", line});
    imstest::ChildProcess program("/usr/bin/env", args, false, true);
    ASSERT_EQ(program.wait(20000), 0);
    const std::string terminal = program.read_available();
    EXPECT_EQ(count_of(terminal, line + "\r\n"), c.onStderr ? 1u : 0u) << terminal;
    EXPECT_EQ(count_of(whole_file(cehost::debug_output_path()), line + "\r\n"), 1u);
  }
}

// Past its cap the log moves aside whole and a new one starts with the line that did not fit.
TEST(DebugOutput, AFullLogMovesAside) {
  const std::string path = cehost::debug_output_path(), older = path + ".1";
  unlink(older.c_str());
  const std::u16string filler(4000, u'x');
  std::u16string line;
  struct stat st {};
  for (int i = 0; stat(older.c_str(), &st) != 0; ++i) {
    ASSERT_LT(i, 2000);
    line = cehost::to_utf16(std::to_string(i)) + filler + u"\r\n";
    OutputDebugStringW(line.c_str());
  }
  EXPECT_EQ(whole_file(path), cehost::to_utf8(line));
  EXPECT_LE(st.st_size, cehost::kDebugOutputCap);
  EXPECT_GT(st.st_size + static_cast<off_t>(line.size()), cehost::kDebugOutputCap);
}

TEST(UserInterfaceLanguage, DefaultsTo1042AndFollowsTheSetting) {
  ASSERT_TRUE(imstest::clear_settings());
  EXPECT_EQ(GetUserDefaultUILanguage(), 1042);
  ASSERT_TRUE(cehost::device::set_setting("language", "1033"));
  EXPECT_EQ(GetUserDefaultUILanguage(), 1033);
}

}  // namespace

// Windows and messages between real processes of one device.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cehost/host.h"
#include "cehost/screen.h"
#include "device_helpers.h"
#include "hang_bound.h"
#include "proc_counts.h"
#include "test_support.h"
#include "windows.h"

namespace {

constexpr UINT WM_ECHO = WM_USER + 1;
constexpr UINT WM_FORWARD = WM_USER + 2;
constexpr UINT WM_HOLD = WM_USER + 3;
constexpr UINT WM_COUNTED = WM_USER + 4;
constexpr UINT WM_COUNT = WM_USER + 5;
constexpr UINT WM_DIE = WM_USER + 6;

// A probe process serving one window; its handle is read from the probe's output.
struct Probe {
  imstest::ChildProcess child;
  HWND hwnd = 0;
  explicit Probe(const char* cls = "ProbeClass", const char* title = "Probe Title")
      : child(imstest::bin_path("cehost-window-probe"), {"serve", cls, title}) {
    std::string seen;
    EXPECT_TRUE(child.wait_for_output("hwnd ", 10000, &seen)) << seen;
    while (seen.find('\n', seen.find("hwnd ")) == std::string::npos && child.wait_for_output("\n", 100, &seen)) {
    }
    hwnd = (HWND)strtoul(seen.c_str() + seen.find("hwnd ") + 5, nullptr, 10);
  }
};

LRESULT CALLBACK local_proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_ECHO) return lParam + 1;
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

HWND local_window() {
  static bool registered = false;
  if (!registered) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = local_proc;
    wc.lpszClassName = u"LocalWindow";
    registered = RegisterClassW(&wc) != 0;
  }
  return CreateWindowExW(0, u"LocalWindow", u"local", 0, 0, 0, 10, 10, 0, 0, 0, nullptr);
}

// Sent messages overtake posted ones: waits until the probe has taken `n` posts.
bool count_reaches(HWND hwnd, LRESULT n) {
  LRESULT seen = 0;
  imstest::eventually([&] { return (seen = SendMessageW(hwnd, WM_COUNT, 0, 0)) >= n; }, imstest::kHangMs);
  return seen == n;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string journal() { return read_file(cehost::device_dir("run") + "/window-journal"); }

// Socket files of window transports in the device's run folder.
int socket_files() {
  std::string out;
  imstest::run_program("/bin/ls", {cehost::device_dir("run")}, &out);
  int n = 0;
  for (size_t at = 0; (at = out.find(".sock", at)) != std::string::npos; at++) n++;
  return n;
}

}  // namespace

TEST(WindowProcesses, WindowsAreSeenMachineWide) {
  Probe probe;
  ASSERT_NE(probe.hwnd, 0u);
  EXPECT_EQ(probe.hwnd & 1, 0u);
  EXPECT_TRUE(IsWindow(probe.hwnd));
  EXPECT_EQ(FindWindowW(u"probeclass", nullptr), probe.hwnd);
  EXPECT_EQ(FindWindowW(nullptr, u"Probe Title"), probe.hwnd);
  EXPECT_EQ(FindWindowW(u"ProbeClass", u"Probe Title"), probe.hwnd);
  EXPECT_EQ(FindWindowW(u"ProbeClass", u"Other"), 0u);
  WCHAR text[64];
  EXPECT_EQ(GetClassNameW(probe.hwnd, text, 64), 10);
  EXPECT_EQ(std::u16string(text), u"ProbeClass");
  EXPECT_EQ(GetClassNameW(probe.hwnd, text, 6), 5);  // bounded, terminated
  EXPECT_EQ(std::u16string(text), u"Probe");
  DWORD pid = 0;
  EXPECT_NE(GetWindowThreadProcessId(probe.hwnd, &pid), 0u);
  EXPECT_EQ(pid, (DWORD)probe.child.pid());

  // A default window fills the work area between the two strips.
  RECT r;
  ASSERT_TRUE(GetWindowRect(probe.hwnd, &r));
  EXPECT_EQ(r.left, 0);
  EXPECT_EQ(r.top, 27);
  EXPECT_EQ(r.right, 320);
  EXPECT_EQ(r.bottom, 213);

  // Changes made by this process are seen at once.
  ASSERT_TRUE(SetWindowTextW(probe.hwnd, u"Renamed"));
  EXPECT_EQ(FindWindowW(nullptr, u"Renamed"), probe.hwnd);
  EXPECT_EQ(GetWindowTextLengthW(probe.hwnd), 7);
  std::u16string longText(CEHOST_MAX_WINDOW_TEXT + 1, u'x');
  EXPECT_FALSE(SetWindowTextW(probe.hwnd, longText.c_str()));
  EXPECT_EQ(GetWindowTextLengthW(probe.hwnd), 7);
  EXPECT_TRUE(IsWindowVisible(probe.hwnd));
  EXPECT_TRUE(ShowWindow(probe.hwnd, SW_HIDE));
  EXPECT_FALSE(IsWindowVisible(probe.hwnd));
  EXPECT_TRUE(SetWindowPos(probe.hwnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE));
  ASSERT_TRUE(MoveWindow(probe.hwnd, 10, 40, 100, 50, TRUE));
  ASSERT_TRUE(GetClientRect(probe.hwnd, &r));
  EXPECT_EQ(r.right, 100);
  EXPECT_EQ(r.bottom, 50);
  EXPECT_FALSE(EnableWindow(probe.hwnd, FALSE));
  EXPECT_FALSE(IsWindowEnabled(probe.hwnd));
  // Procedures are the owner's: another process neither reads nor replaces them.
  EXPECT_EQ(GetWindowLongPtrW(probe.hwnd, GWL_WNDPROC), 0);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);

  // Destroyed by its owner's thread on request.
  EXPECT_TRUE(DestroyWindow(probe.hwnd));
  EXPECT_FALSE(IsWindow(probe.hwnd));
  EXPECT_TRUE(probe.child.wait_for_output("destroyed", 5000));
  EXPECT_EQ(probe.child.wait(5000), 0);
  EXPECT_EQ(FindWindowW(u"ProbeClass", nullptr), 0u);
}

TEST(WindowProcesses, SendsPostsAndNestedSends) {
  Probe probe;
  EXPECT_EQ(SendMessageW(probe.hwnd, WM_ECHO, 0, 41), 42);
  // The probe sends back to a window of this thread while this thread waits on it.
  HWND mine = local_window();
  ASSERT_NE(mine, 0u);
  EXPECT_EQ(SendMessageW(probe.hwnd, WM_FORWARD, mine, 9), 10);
  for (int i = 0; i < 5; i++) ASSERT_TRUE(PostMessageW(probe.hwnd, WM_COUNTED, 0, 0));
  EXPECT_TRUE(count_reaches(probe.hwnd, 5));
  // Another process sends to this process's window (this thread serves it meanwhile).
  imstest::ChildProcess sender(imstest::bin_path("cehost-window-probe"),
                               {"send", std::to_string(mine), std::to_string(WM_ECHO), "99"});
  MSG msg;
  std::string seen;
  while (!sender.wait_for_output("result", 10, &seen))
    while (PeekMessageW(&msg, 0, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  EXPECT_NE(seen.find("result 100"), std::string::npos) << seen;
  DestroyWindow(mine);
}

TEST(WindowProcesses, CopyDataArrivesByteExact) {
  Probe probe;
  // A dial request as the dial parser builds it: the number, two zero characters.
  std::u16string number = u"0212345678";
  std::vector<char16_t> block(number.begin(), number.end());
  block.push_back(0);
  block.push_back(0);
  COPYDATASTRUCT cds{number.size(), (DWORD)(block.size() * 2), block.data()};
  EXPECT_EQ(SendMessageW(probe.hwnd, WM_COPYDATA, 0, (LPARAM)&cds), 0x1000 + 24);
  std::string seen;
  ASSERT_TRUE(probe.child.wait_for_output("copydata", 5000, &seen));
  EXPECT_NE(seen.find("copydata 10 24 300032003100320033003400350036003700380000000000 zeros"),
            std::string::npos)
      << seen;

  // An empty block, and the largest one.
  COPYDATASTRUCT empty{5, 0, nullptr};
  EXPECT_EQ(SendMessageW(probe.hwnd, WM_COPYDATA, 0, (LPARAM)&empty), 0x1000);
  std::vector<uint8_t> big(CEHOST_MAX_COPYDATA, 0xAB);
  COPYDATASTRUCT largest{1, (DWORD)big.size(), big.data()};
  EXPECT_EQ(SendMessageW(probe.hwnd, WM_COPYDATA, 0, (LPARAM)&largest), 0x1000 + CEHOST_MAX_COPYDATA);

  // Over the cap, posted, or another pointer message: refused, the receiver unharmed.
  std::vector<uint8_t> tooBig(CEHOST_MAX_COPYDATA + 1, 1);
  COPYDATASTRUCT over{1, (DWORD)tooBig.size(), tooBig.data()};
  SetLastError(0);
  EXPECT_EQ(SendMessageW(probe.hwnd, WM_COPYDATA, 0, (LPARAM)&over), 0);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(PostMessageW(probe.hwnd, WM_COPYDATA, 0, (LPARAM)&cds));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_MESSAGE_SYNC_ONLY);
  EXPECT_EQ(SendMessageW(probe.hwnd, WM_SETTEXT, 0, (LPARAM)u"x"), 0);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
  EXPECT_EQ(SendMessageW(probe.hwnd, WM_ECHO, 0, 1), 2);
}

TEST(WindowProcesses, TimeoutDropsTheLateReply) {
  Probe probe;
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, u"ProbeRelease");
  DWORD_PTR result = 99;
  EXPECT_EQ(SendMessageTimeoutW(probe.hwnd, WM_HOLD, 0, 0, SMTO_NORMAL, 50, &result), 0);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_TIMEOUT);
  EXPECT_EQ(result, 0u);

  // Posts while the owner is held: the 10,000th place is the last.
  for (int i = 0; i < 10000; i++) ASSERT_TRUE(PostMessageW(probe.hwnd, WM_COUNTED, 0, 0)) << i;
  EXPECT_FALSE(PostMessageW(probe.hwnd, WM_COUNTED, 0, 0));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_ENOUGH_QUOTA);

  SetEvent(release);  // the held call returns 7 late; the next send gets its own result
  EXPECT_EQ(SendMessageTimeoutW(probe.hwnd, WM_ECHO, 0, 5, SMTO_NORMAL, 20000, &result), 1);
  EXPECT_EQ(result, 6u);
  EXPECT_TRUE(count_reaches(probe.hwnd, 10000));
  EXPECT_TRUE(PostMessageW(probe.hwnd, WM_COUNTED, 0, 0));  // places are given back
  CloseHandle(release);
}

TEST(WindowProcesses, OwnerThatEndsIsGoneAtOnce) {
  {
    Probe probe;
    // The receiver's process ends during the call: the send returns 0 at once.
    EXPECT_EQ(SendMessageW(probe.hwnd, WM_DIE, 0, 0), 0);
    EXPECT_EQ(probe.child.wait(5000), 0);
    EXPECT_FALSE(IsWindow(probe.hwnd));
  }
  Probe probe;
  HWND hwnd = probe.hwnd;
  kill(probe.child.pid(), SIGKILL);
  probe.child.wait(5000);
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_EQ(FindWindowW(u"ProbeClass", nullptr), 0u);
  EXPECT_EQ(SendMessageW(hwnd, WM_ECHO, 0, 1), 0);
  EXPECT_FALSE(PostMessageW(hwnd, WM_ECHO, 0, 1));
}

// An owner that was seen alive before (found once, so known to this process) is gone for the
// device as soon as it has ended: reaped, or killed and not yet reaped by its parent.
TEST(WindowProcesses, OwnerKnownAliveIsGoneOnceItEnds) {
  struct Case {
    const char* name;
    bool reaped;
  };
  for (const Case& c : {Case{"exited and reaped", true}, Case{"killed, not yet reaped", false}}) {
    SCOPED_TRACE(c.name);
    Probe probe;
    ASSERT_EQ(FindWindowW(u"ProbeClass", nullptr), probe.hwnd);
    ASSERT_TRUE(IsWindow(probe.hwnd));
    kill(probe.child.pid(), SIGKILL);
    if (c.reaped) {
      probe.child.wait(5000);
    } else {
      // Until every thread of it has ended; the child stays to be reaped.
      siginfo_t info{};
      ASSERT_EQ(waitid(P_PID, static_cast<id_t>(probe.child.pid()), &info, WEXITED | WNOWAIT), 0);
    }
    EXPECT_FALSE(IsWindow(probe.hwnd));
    EXPECT_EQ(FindWindowW(u"ProbeClass", nullptr), 0u);
    if (!c.reaped) probe.child.wait(5000);
  }
}

// Owners found alive are checked again through descriptors of their own; those of owners
// that ended are closed by the next use of the window table, so processes that come and go
// leave no descriptor behind.
TEST(WindowProcesses, OwnersThatComeAndGoLeaveNoDescriptor) {
  const auto cycle = [] {
    Probe probe;
    ASSERT_EQ(FindWindowW(u"ProbeClass", nullptr), probe.hwnd);
    ASSERT_TRUE(PostMessageW(probe.hwnd, WM_CLOSE, 0, 0));
    ASSERT_EQ(probe.child.wait(5000), 0);
  };
  cycle();  // opens what this process keeps (its socket, the table)
  ASSERT_EQ(FindWindowW(u"ProbeClass", nullptr), 0u);  // a use of the table after the owner ended
  // (A connection to the ended probe whose hang-up is seen later only loosens the check.)
  const int before = imstest::open_descriptors();
  for (int i = 0; i < 12; i++) cycle();
  EXPECT_EQ(FindWindowW(u"ProbeClass", nullptr), 0u);
  imstest::eventually([&] { return imstest::open_descriptors() <= before; }, imstest::kHangMs);
  EXPECT_LE(imstest::open_descriptors(), before);
}

// Records written straight to the probe's socket: wrong lengths, too large, too short, and a
// peer of another user. The probe journals and drops them and still answers.
TEST(WindowProcesses, BadRecordsAndOtherUsersAreRefused) {
  Probe probe;
  std::string path = cehost::device_dir("run") + "/wnd-" + std::to_string(probe.child.pid()) + ".sock";
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto connect_raw = [&]() {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(connect(fd, (sockaddr*)&a, sizeof a), 0);
    return fd;
  };
  struct Header {
    uint32_t magic;
    uint16_t kind, pad;
    uint32_t seq, hwnd, message, dataLen;
    uint64_t wParam;
    int64_t lParam, result;
    uint64_t dwData;
  };
  static_assert(sizeof(Header) == 56, "wire header");
  int fd = connect_raw();
  std::vector<uint8_t> packet(sizeof(Header) + 16, 0);
  Header h{0x574D5347, 1, 0, 1, probe.hwnd, WM_COPYDATA, 100, 0, 0, 0, 0};  // says 100, holds 16
  memcpy(packet.data(), &h, sizeof h);
  ASSERT_EQ(send(fd, packet.data(), packet.size(), 0), (ssize_t)packet.size());
  h.dataLen = CEHOST_MAX_COPYDATA + 1;
  std::vector<uint8_t> huge(sizeof(Header) + CEHOST_MAX_COPYDATA + 1, 0);
  memcpy(huge.data(), &h, sizeof h);
  ASSERT_EQ(send(fd, huge.data(), huge.size(), 0), (ssize_t)huge.size());
  h.dataLen = 4;
  h.message = WM_ECHO;  // data on a message that carries none
  memcpy(packet.data(), &h, sizeof h);
  ASSERT_EQ(send(fd, packet.data(), sizeof h + 4, 0), (ssize_t)(sizeof h + 4));
  ASSERT_EQ(send(fd, packet.data(), 10, 0), 10);
  close(fd);

  const std::string noOtherUser = imstest::why_no_other_user();
  if (noOtherUser.empty()) {
    // A process of another user that reaches the socket is refused.
    chmod(path.c_str(), 0666);
    chmod(cehost::device_dir("run").c_str(), 0711);
    chmod(cehost::root().c_str(), 0711);
    pid_t child = fork();
    if (child == 0) {
      if (setresuid(imstest::kOtherUid, imstest::kOtherUid, imstest::kOtherUid) != 0) _exit(3);
      int other = socket(AF_UNIX, SOCK_SEQPACKET, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
      if (connect(other, (sockaddr*)&a, sizeof a) != 0) _exit(4);
      Header post{0x574D5347, 2, 0, 0, probe.hwnd, WM_COUNTED, 0, 0, 0, 0, 0};
      send(other, &post, sizeof post, MSG_NOSIGNAL);
      // The probe hangs up at once; a probe that lets the peer in never does, and the bound
      // turns that into a failure instead of a hang.
      timeval bound{30, 0};
      setsockopt(other, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
      char byte;
      const ssize_t got = recv(other, &byte, 1, 0);
      _exit(got == 0 || (got < 0 && errno != EAGAIN) ? 0 : 5);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    chmod(cehost::root().c_str(), 0700);
    chmod(cehost::device_dir("run").c_str(), 0700);
    chmod(path.c_str(), 0600);
    EXPECT_NE(journal().find("refused peer uid 65534"), std::string::npos) << journal();
  }
  EXPECT_EQ(SendMessageW(probe.hwnd, WM_ECHO, 0, 1), 2);
  EXPECT_EQ(SendMessageW(probe.hwnd, WM_COUNT, 0, 0), 0);  // nothing slipped through
  std::string lines = journal();
  EXPECT_NE(lines.find("lengths disagree"), std::string::npos) << lines;
  EXPECT_NE(lines.find("shorter than a header"), std::string::npos) << lines;
  if (!noOtherUser.empty()) GTEST_SKIP() << "a peer of another user is not tried: " << noOtherUser;
}

TEST(WindowProcesses, RepeatedProcessesLeaveNothingBehind) {
  for (int i = 0; i < 20; i++) {
    Probe probe;
    ASSERT_EQ(SendMessageW(probe.hwnd, WM_ECHO, 0, i), i + 1);
    ASSERT_TRUE(PostMessageW(probe.hwnd, WM_CLOSE, 0, 0));
    ASSERT_EQ(probe.child.wait(5000), 0);
    ASSERT_FALSE(IsWindow(probe.hwnd));
  }
  EXPECT_EQ(FindWindowW(u"ProbeClass", nullptr), 0u);
  EXPECT_EQ(socket_files(), 1);  // this process's own
}

namespace {

std::u16string active_application() {
  HKEY key = 0;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, u"System\\State\\Shell", 0, 0, &key) != ERROR_SUCCESS) return u"";
  WCHAR value[256] = {0};
  DWORD size = sizeof value - 2;
  DWORD type = 0;
  RegQueryValueExW(key, u"Active Application", nullptr, &type, (BYTE*)value, &size);
  RegCloseKey(key);
  return value;
}

// What a window of this thread saw, pumped from its queue.
std::vector<UINT> g_local;
LRESULT CALLBACK recording_proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_ACTIVATE || message == WM_SETFOCUS || message == WM_KILLFOCUS || message == WM_KEYDOWN)
    g_local.push_back(message == WM_ACTIVATE ? (UINT)(WM_ACTIVATE | (wParam << 16)) : message);
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

HWND recording_window(LPCWSTR title, DWORD style, HWND owner = 0) {
  static bool registered = false;
  if (!registered) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = recording_proc;
    wc.lpszClassName = u"Recording";
    registered = RegisterClassW(&wc) != 0;
  }
  return CreateWindowExW(0, u"Recording", title, style, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                         CW_USEDEFAULT, owner, 0, 0, nullptr);
}

void pump() {
  MSG msg;
  while (PeekMessageW(&msg, 0, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
}

}  // namespace

TEST(WindowProcesses, ForegroundAndFocusAcrossProcesses) {
  Probe probe;
  EXPECT_EQ(GetForegroundWindow(), probe.hwnd);  // a visible top-level window comes to the front
  EXPECT_TRUE(probe.child.wait_for_output("activate 1\nsetfocus\n", 5000));
  EXPECT_EQ(active_application(), u"Probe Title");
  EXPECT_EQ(GetFocus(), 0u);  // the focus is another thread's

  g_local.clear();
  HWND mine = recording_window(u"Local Front", WS_VISIBLE);
  ASSERT_NE(mine, 0u);
  EXPECT_EQ(GetForegroundWindow(), mine);
  EXPECT_EQ(GetFocus(), mine);
  EXPECT_EQ(active_application(), u"Local Front");
  std::string seen;
  EXPECT_TRUE(probe.child.wait_for_output("activate 0\nkillfocus\n", 5000, &seen)) << seen;
  pump();
  EXPECT_EQ(g_local, (std::vector<UINT>{WM_ACTIVATE | (WA_ACTIVE << 16), WM_SETFOCUS}));

  // Keys reach the focus window of the foreground, in whichever process it is.
  g_local.clear();
  keybd_event('5', 0, 0, 0);
  pump();
  EXPECT_EQ(g_local, (std::vector<UINT>{WM_KEYDOWN}));
  ASSERT_TRUE(SetForegroundWindow(probe.hwnd));
  EXPECT_EQ(active_application(), u"Probe Title");
  keybd_event('7', 0, 0, 0);
  keybd_event('7', 0, KEYEVENTF_KEYUP | KEYEVENTF_SILENT, 0);
  EXPECT_TRUE(probe.child.wait_for_output("keydown 0x37\nkeyup 0x37\n", 5000, &seen)) << seen;
  pump();
  EXPECT_EQ(g_local, (std::vector<UINT>{WM_KEYDOWN, WM_ACTIVATE | (WA_INACTIVE << 16), WM_KILLFOCUS}));

  // Home, Talk and End are the shell's, whoever is in front.
  Probe shell("DesktopExplorerWindow", "Desktop");
  ASSERT_TRUE(SetForegroundWindow(probe.hwnd));
  keybd_event(VK_F3, 0, 0, 0);
  EXPECT_TRUE(shell.child.wait_for_output("keydown 0x72\n", 5000, &seen)) << seen;
  char journalLine[96];
  snprintf(journalLine, sizeof journalLine, "0x37 up silent to %08x ProbeClass\n", probe.hwnd);
  std::string lines = read_file(cehost::device_dir("run") + "/input-journal");
  EXPECT_NE(lines.find(journalLine), std::string::npos) << lines;
  snprintf(journalLine, sizeof journalLine, "0x72 down to %08x DesktopExplorerWindow\n", shell.hwnd);
  EXPECT_NE(lines.find(journalLine), std::string::npos) << lines;

  // The foreground's process ends: the window in front of the rest takes its place.
  kill(probe.child.pid(), SIGKILL);
  probe.child.wait(5000);
  HWND front = GetForegroundWindow();
  EXPECT_TRUE(front == shell.hwnd || front == mine) << front;
  DestroyWindow(mine);
}

// Keys injected here reach the edit that has the focus in the foreground's process, as
// characters through its message loop; a number edit refuses a letter.
TEST(WindowProcesses, KeysReachTheFocusedEditOfAnotherProcess) {
  imstest::ChildProcess probe(imstest::bin_path("cehost-window-probe"), {"edit", "ProbeForm", "Form"});
  std::string seen;
  ASSERT_TRUE(probe.wait_for_output("edit ", 10000, &seen)) << seen;
  while (seen.find('\n', seen.find("edit ")) == std::string::npos && probe.wait_for_output("\n", 100, &seen)) {
  }
  HWND form = (HWND)strtoul(seen.c_str() + seen.find("hwnd ") + 5, nullptr, 10);
  HWND edit = (HWND)strtoul(seen.c_str() + seen.find("edit ") + 5, nullptr, 10);
  ASSERT_TRUE(IsWindow(edit));
  EXPECT_EQ(GetForegroundWindow(), form);
  EXPECT_EQ(GetParent(edit), form);
  for (BYTE vk : {(BYTE)'0', (BYTE)'2', (BYTE)'A', (BYTE)'5', (BYTE)VK_BACK, (BYTE)'7'}) {
    keybd_event(vk, 0, 0, 0);
    keybd_event(vk, 0, KEYEVENTF_KEYUP, 0);
  }
  ASSERT_TRUE(cehost::screen::wait_input_idle(5000));
  WCHAR text[16] = {0};
  imstest::eventually([&] { return GetWindowTextW(edit, text, 16) == 3 && std::u16string(text) == u"027"; },
                      imstest::kHangMs);
  EXPECT_EQ(std::u16string(text), u"027");
  cehost::screen::Screen screen;
  ASSERT_TRUE(cehost::screen::compose(&screen));
  EXPECT_EQ(screen.focus, edit);
  PostMessageW(form, WM_CLOSE, 0, 0);
  EXPECT_EQ(probe.wait(5000), 0);
}

TEST(WindowActivation, LastActivePopupAndHiding) {
  HWND owner = recording_window(u"Owner", WS_VISIBLE);
  HWND popup = recording_window(u"Popup", WS_VISIBLE | WS_POPUP, owner);
  EXPECT_EQ(GetForegroundWindow(), popup);
  ASSERT_TRUE(SetForegroundWindow(owner));
  EXPECT_EQ(GetForegroundWindow(), owner);
  ASSERT_TRUE(SetForegroundWindow(owner | 1));  // bit 0: the owner's last active pop-up
  EXPECT_EQ(GetForegroundWindow(), popup);
  EXPECT_EQ(active_application(), u"Popup");
  ShowWindow(popup, SW_HIDE);  // the foreground passes to the window in front
  EXPECT_EQ(GetForegroundWindow(), owner);
  ASSERT_TRUE(SetForegroundWindow(owner | 1));  // a hidden pop-up is passed over
  EXPECT_EQ(GetForegroundWindow(), owner);
  DestroyWindow(owner);  // takes its pop-up along
  EXPECT_FALSE(IsWindow(popup));
  EXPECT_NE(GetForegroundWindow(), owner);
  EXPECT_NE(GetForegroundWindow(), popup);
  pump();
}

TEST(WindowProcesses, MessageBoxAnsweredFromAnotherProcess) {
  imstest::ChildProcess probe(imstest::bin_path("cehost-window-probe"), {"box", "Probe box", "4"});  // MB_YESNO
  HWND box = 0;
  imstest::eventually([&] { return (box = FindWindowW(nullptr, u"Probe box")) != 0 && GetForegroundWindow() == box; },
                      imstest::kHangMs, 5000);
  ASSERT_NE(box, 0u);
  EXPECT_EQ(GetForegroundWindow(), box);
  keybd_event(VK_F2, 0, 0, 0);  // the right key of its bar: No
  EXPECT_TRUE(probe.wait_for_output("box 7", 5000));
  EXPECT_EQ(probe.wait(5000), 0);
}

// cehost-shell: usage and exit codes, and values it sets as other processes read them.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>

#include "cehost/contacts_store.h"
#include "cehost/device.h"
#include "cehost/phone.h"
#include "cehost/platform.h"
#include "cehost/screen.h"
#include "device_helpers.h"
#include "hang_bound.h"
#include "test_support.h"
#include "windows.h"

namespace {

// Runs the command-line tool as a separate process and checks its exit status and text, then reads
// the device's state from the test process to see that what the tool set is shared. A test
// typically changes something through this helper, reads it back through the host library or the
// Windows-style API, and sometimes compares it with the tool's own state command. Longer cases
// keep a child process running, send it window messages or signals, and poll the journal, since
// its work happens asynchronously. Settings, phone status and journal belong to the device, not to
// one process, so the order of commands within a test matters.
int shell(const std::vector<std::string>& args, std::string* out = nullptr) {
  return imstest::run_program(imstest::bin_path("cehost-shell"), args, out);
}

// Pins the two failing statuses: 2 for a command line the tool refuses, 1 for a well-formed
// command that cannot be carried out, as with the defaults folder that does not exist.
TEST(CehostShell, HelpAndBadUsage) {
  std::string out;
  EXPECT_EQ(shell({"--help"}, &out), 0);
  EXPECT_NE(out.find("usage: cehost-shell"), std::string::npos);
  struct Case {
    std::vector<std::string> args;
  };
  // The first case has no arguments at all, which is why the failure message below checks for an
  // empty list before using element 0. 70000 is a valid number but is above 65535, the most a
  // 16-bit language identifier can hold.
  for (const auto& c : std::vector<Case>{{{}},
                                         {{"bogus"}},
                                         {{"language"}},
                                         {{"language", "x"}},
                                         {{"language", "70000"}},
                                         {{"cellular", "hold"}},
                                         {{"journal", "--later"}},
                                         {{"map", "\\Windows\\a.exe"}},
                                         {{"map", "\\Windows\\a.exe", "/no/such/file"}},
                                         {{"parser", "result", "-1"}},
                                         {{"sip", "direct"}},
                                         {{"sip", "direct", "yes"}},
                                         {{"state", "extra"}}})
    EXPECT_EQ(shell(c.args), 2) << (c.args.empty() ? "(none)" : c.args[0]);
  EXPECT_EQ(shell({"map", "--defaults", "/no/such/folder"}), 1);
}

TEST(CehostShell, NamesTheBadArgumentInOneLine) {
  // Each entry gives the arguments, the exit status and the expected error text, with optional
  // environment settings. The last one points CEHOST_ROOT at a plain file, so a correct command
  // still ends with 2 because its device folder is unusable.
  imstest::expect_bad_invocations(
      "cehost-shell",
      {
          {{}, 2, "cehost-shell: no command (see cehost-shell --help)\n"},
          {{"bogus"}, 2, "cehost-shell: unknown command bogus (see cehost-shell --help)\n"},
          {{"state", "extra"}, 2, "cehost-shell: state takes no arguments (see cehost-shell --help)\n"},
          {{"state"}, 2, "cehost-shell: device folder " + imstest::device_file() + " is not a folder\n",
           {"CEHOST_ROOT=" + imstest::device_file()}},
      });
  imstest::expect_help_and_version("cehost-shell");
}

TEST(CehostShell, ValuesSetByTheToolAreReadHere) {
  ASSERT_EQ(shell({"language", "1033"}), 0);
  EXPECT_EQ(GetUserDefaultUILanguage(), 1033);
  // The fallback 7 is neither of the values the tool stores, so reading 7 means the setting is
  // absent. This has to come before the first sip command. The same fallback later shows that
  // "off" stores a real 0 and does not just remove the setting.
  EXPECT_EQ(cehost::device::setting_u32("sip.accept_direct", 7), 7u);
  ASSERT_EQ(shell({"sip", "direct", "on"}), 0);
  EXPECT_EQ(cehost::device::setting_u32("sip.accept_direct", 7), 1u);
  ASSERT_EQ(shell({"sip", "direct", "off"}), 0);
  EXPECT_EQ(cehost::device::setting_u32("sip.accept_direct", 7), 0u);
  // The call goes through ring, answer and end in that order. The count of 1 and the state line
  // are read between answer and end, while the call is active.
  ASSERT_EQ(shell({"cellular", "ring"}), 0);
  EXPECT_EQ(cehost::phone::status(), cehost::phone::kStatusRinging);
  ASSERT_EQ(shell({"cellular", "answer"}), 0);
  EXPECT_EQ(cehost::phone::status(), cehost::phone::kStatusInCall);
  DWORD calls = 0;
  ASSERT_EQ(RegistryGetDWORD(HKEY_LOCAL_MACHINE, u"System\\State\\Phone", u"Active Call Count",
                             &calls),
            S_OK);
  EXPECT_EQ(calls, 1u);
  std::string out;
  ASSERT_EQ(shell({"state"}, &out), 0);
  EXPECT_NE(out.find("language 1033"), std::string::npos) << out;
  EXPECT_NE(out.find("phone Status 0x20000000 calls 1"), std::string::npos) << out;
  ASSERT_EQ(shell({"cellular", "end"}), 0);
  EXPECT_EQ(cehost::phone::status(), 0u);
}

// What the tool sets for the WLAN adapter is what "UIO1:" answers in another process.
TEST(CehostShell, WlanValuesAreWhatUio1Answers) {
  ASSERT_EQ(shell({"wlan", "rssi", "-71"}), 0);
  ASSERT_EQ(shell({"wlan", "packets", "10", "20"}), 0);
  // Each case has at least three elements, so bad[2] in the message is in range. The refused
  // commands run after the valid ones, and the state check at the end still expects -71, 10 and
  // 20, so a refusal must leave the stored values alone.
  for (const auto& bad : std::vector<std::vector<std::string>>{
           {"wlan", "rssi", "5"}, {"wlan", "rssi", "-201"}, {"wlan", "packets", "1"}, {"wlan", "packets", "1", "-2"}})
    EXPECT_EQ(shell(bad), 2) << bad[1] << " " << bad[2];
  HANDLE uio = CreateFileW(u"UIO1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, 0);
  ASSERT_NE(uio, INVALID_HANDLE_VALUE);
  NDISUIO_QUERY_OID record{OID_802_11_RSSI, u"Ravenmx1", {}};
  DWORD returned = 0;
  // One record serves as both input and output: Oid and the adapter name go in, and the answer
  // comes back in Data.
  ASSERT_TRUE(DeviceIoControl(uio, IOCTL_NDISUIO_QUERY_OID_VALUE, &record, sizeof(record), &record, sizeof(record),
                              &returned, nullptr));
  int32_t rssi = 0;
  // Data is a byte array, so the value is copied out and not read through a cast pointer, which
  // could break alignment or aliasing rules.
  memcpy(&rssi, record.Data, 4);
  EXPECT_EQ(rssi, -71);
  // Only the Oid changes for the second query. The tool was given packets 10 20 and this asks for
  // the received count, so the expected 20 shows that the second number is the received one.
  record.Oid = OID_GEN_RCV_OK;
  ASSERT_TRUE(DeviceIoControl(uio, IOCTL_NDISUIO_QUERY_OID_VALUE, &record, sizeof(record), &record, sizeof(record),
                              &returned, nullptr));
  uint32_t received = 0;
  memcpy(&received, record.Data, 4);
  EXPECT_EQ(received, 20u);
  CloseHandle(uio);
  std::string out;
  ASSERT_EQ(shell({"state"}, &out), 0);
  EXPECT_NE(out.find("wlan rssi -71 packets 10 20\n"), std::string::npos) << out;
}

namespace {
// Zero means no answer yet, so the test can wait for any other value. It is atomic because the
// callback may run on a different thread from the one polling it.
std::atomic<DWORD> g_rilCode{0};
void ril_answer(DWORD code, HRESULT, const void*, DWORD, DWORD) { g_rilCode = code; }
}  // namespace

// A script the tool sets is what the radio layer answers from in another process; a bad one
// is refused with its line and changes nothing.
TEST(CehostShell, RilScriptIsWhatTheRadioLayerAnswers) {
  const std::string good = imstest::test_root() + "/modem.txt", bad = imstest::test_root() + "/bad.txt";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the tool opens it.
  std::ofstream(good) << "devspecific 0x4001 bytes 08000000\nsysteminfo error\n";
  std::ofstream(bad) << "devspecific 0x4001 bytes 08000000\nsysteminfo maybe\n";
  // The good script is set before the bad invocations. The error answer received further down
  // therefore also shows that none of them replaced it.
  ASSERT_EQ(shell({"ril", "script", good}), 0);
  imstest::expect_bad_invocations(
      "cehost-shell", {
                          {{"ril", "script", bad}, 2, "cehost-shell: " + bad + ": line 2: the answer is bytes HEX"},
                          {{"ril", "script", imstest::test_root()}, 2, "is a folder, not a file"},
                          {{"ril", "load", good}, 2, "cehost-shell: ril takes script FILE (see cehost-shell --help)"},
                      });
  HRIL ril = 0;
  ASSERT_EQ(RIL_Initialize(1, ril_answer, nullptr, 0, 0, &ril), S_OK);
  // The return value is the number of the request, not its result. The result arrives later
  // through ril_answer.
  EXPECT_EQ(RIL_GetSystemInfo(ril), 1);
  // The outcome of the wait is not checked here: if no answer comes, the code is still 0 and the
  // next comparison fails.
  imstest::eventually([] { return g_rilCode != 0; }, imstest::kHangMs, 5000);
  EXPECT_EQ(g_rilCode.load(), static_cast<DWORD>(RIL_RESULT_ERROR));
  EXPECT_EQ(RIL_Deinitialize(ril), S_OK);
}

// Waits until the journal holds `text` (false only when a hang ends the wait).
bool journal_shows(const std::string& text) { return imstest::journal_shows(text, imstest::kHangMs); }

// The platform's windows in their own process: the home screen reloads key 113 and takes
// Talk and End, the media player pauses and resumes, the phone screen asks its plug-in.
TEST(CehostShell, PlatformWindowsJournalWhatTheyReceive) {
  ASSERT_EQ(shell({"map", "--defaults", IMS_BIN_DIR}), 0);
  // Maps the phone screen's plug-in to the library whose "DialPars" lines are looked for in the
  // journal below.
  ASSERT_EQ(shell({"map", "\\Windows\\Dialhook.dll", std::string(IMS_BIN_DIR) + "/../lib/libDialPars.so"}), 0);
  EXPECT_EQ(shell({"dial", "123"}), 1);  // nothing runs the phone screen yet
  imstest::ChildProcess platform(imstest::bin_path("cehost-shell"), {"platform"});
  HWND desktop = 0, player = 0;
  // The windows belong to the child process and appear some time after it starts, so they are
  // polled for. The phone screen is part of the condition because the dial commands below need it.
  imstest::eventually(
      [&] {
        desktop = FindWindowW(u"DesktopExplorerWindow", nullptr);
        player = FindWindowW(u"WMPclass", u"WMPwin");
        return desktop && player && FindWindowW(u"MSCdial", nullptr);
      },
      imstest::kHangMs, 25000);
  ASSERT_TRUE(desktop && player);

  // The null value name writes the key's default value, which the journal line reports as the
  // name. The "Open" value is reported as the program to open.
  ASSERT_EQ(RegistrySetString(HKEY_CURRENT_USER, u"Software\\Microsoft\\Home\\Keys\\113", nullptr, u"Call Status"), S_OK);
  ASSERT_EQ(RegistrySetString(HKEY_CURRENT_USER, u"Software\\Microsoft\\Home\\Keys\\113", u"Open",
                              u"\\Program Files\\Tarvell\\Zelko Dialer\\Dialhub.exe"),
            S_OK);
  // The first message parameter, 113, selects the registry subkey to reload. Posting returns
  // before the window has handled the message, so the result is awaited in the journal.
  ASSERT_TRUE(PostMessageW(desktop, 32835, 113, 0));
  EXPECT_TRUE(journal_shows("DesktopExplorerWindow 32835 113 0 name \"Call Status\" open "
                            "\"\\Program Files\\Tarvell\\Zelko Dialer\\Dialhub.exe\""));

  ASSERT_EQ(shell({"player", "play"}), 0);
  // SendMessageW returns only after the window has handled the message, so the play status can be
  // read straight away without polling.
  SendMessageW(player, 33070, 0, 0);
  EXPECT_EQ(cehost::platform::play_status(), cehost::platform::kPlayStatusPaused);
  // Shows that 33070 is a pause and not a toggle: the first one takes the status from 3 to 2, the
  // second leaves it at 2, and only 33068 brings it back to 3.
  SendMessageW(player, 33070, 0, 0);  // paused already: stays
  SendMessageW(player, 33068, 0, 0);
  EXPECT_EQ(cehost::platform::play_status(), cehost::platform::kPlayStatusPlaying);
  EXPECT_TRUE(journal_shows("WMPwin 33070 PlayStatus 3 -> 2"));
  EXPECT_TRUE(journal_shows("WMPwin 33070 PlayStatus 2 -> 2"));
  EXPECT_TRUE(journal_shows("WMPwin 33068 PlayStatus 2 -> 3"));

  // Talk answers a ringing call; End ends it.
  ASSERT_EQ(shell({"cellular", "ring"}), 0);
  PostMessageW(desktop, WM_KEYDOWN, VK_F3, 0);
  EXPECT_TRUE(journal_shows("DesktopExplorerWindow Talk answers"));
  // The key was posted, so the status is read only after the journal line has appeared. This
  // relies on the window changing the phone status before it writes that line.
  EXPECT_EQ(cehost::phone::status(), cehost::phone::kStatusInCall);
  PostMessageW(desktop, WM_KEYDOWN, VK_F4, 0);
  EXPECT_TRUE(journal_shows("DesktopExplorerWindow End ends the call"));
  EXPECT_EQ(cehost::phone::status(), 0u);

  // The plug-in's PreprocessDialRequest returning 2 keeps the phone screen from dialling.
  ASSERT_EQ(shell({"parser", "result", "2"}), 0);
  ASSERT_EQ(shell({"dial", "0212"}), 0);
  // The plug-in is asked about the number while it is still incomplete: "021" is the first three
  // digits of "0212".
  EXPECT_TRUE(journal_shows("DialPars IsImmediateDialRequestRequired \"021\" -> 0"));
  EXPECT_TRUE(journal_shows("MSCdial talk \"0212\" PreprocessDialRequest 2"));
  EXPECT_TRUE(journal_shows("DialPars PreprocessDialRequest"));
  EXPECT_EQ(cehost::phone::status(), 0u);
  // With the plug-in's result back at 0 the same path goes on to dial, so the status becomes
  // dialling where it stayed 0 before.
  ASSERT_EQ(shell({"parser", "result", "0"}), 0);
  ASSERT_EQ(shell({"dial", "*77#"}), 0);
  EXPECT_TRUE(journal_shows("MSCdial dials \"*77#\""));
  EXPECT_EQ(cehost::phone::status(), cehost::phone::kStatusDialling);
  // A letter makes the number itself invalid, hence status 2, unlike the 1 given earlier for a
  // valid number with no phone screen running.
  EXPECT_EQ(shell({"dial", "12a"}), 2);

  // The phone screen draws the number as it is typed, large; End clears it.
  HWND phone = FindWindowW(u"MSCdial", nullptr);
  ASSERT_NE(phone, 0u);
  for (char key : std::string("0212")) PostMessageW(phone, WM_CHAR, static_cast<WPARAM>(key), 0);
  cehost::screen::Screen screen;
  ASSERT_TRUE(cehost::screen::wait_for_text(u"0212", 10000, &screen));
  bool large = false;
  // The text may be drawn more than once, so one item with exactly this text and a height of at
  // least 24 is enough.
  for (const auto& item : screen.items) large = large || (item.text == u"0212" && item.height >= 24);
  EXPECT_TRUE(large);
  PostMessageW(desktop, WM_KEYDOWN, VK_F4, 0);
  EXPECT_TRUE(journal_shows("DesktopExplorerWindow End"));
  // The screen is composed afresh on every poll, and the wait ends only when no item shows the
  // number any more.
  EXPECT_TRUE(imstest::eventually(
      [&] {
        cehost::screen::compose(&screen);
        for (const auto& item : screen.items)
          if (item.text == u"0212") return false;
        return true;
      },
      imstest::kHangMs, 25000));

  // SIGTERM must lead to an orderly close: exit status 0 and a final journal line, which is
  // checked after the process has ended.
  kill(platform.pid(), SIGTERM);
  EXPECT_EQ(platform.wait(10000), 0);
  EXPECT_TRUE(journal_shows("platform windows closed"));
}

// Whether the stop signals are blocked in process `pid`: it has started taking them itself.
bool stop_signals_blocked(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigBlk:", 0) == 0) {
      // Skips the 7 characters of "SigBlk:" and reads the rest as a hexadecimal mask; stoull
      // passes over the whitespace in front of it.
      const unsigned long long blocked = std::stoull(line.substr(7), nullptr, 16);
      // Signal n is bit n - 1 of the mask. SIGINT (2) gives 0x2 and SIGTERM (15) gives 0x4000, so
      // both bits of 0x4002 must be set.
      const unsigned long long stops = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
      return (blocked & stops) == stops;
    }
  // Also reached when the status file cannot be opened, for example because the process has gone,
  // so a caller that polls simply keeps waiting.
  return false;
}

// SIGTERM or SIGINT that comes while the platform still makes its windows ends it too: the quit
// waits in its message queue for the loop. No start is left running.
TEST(CehostShell, AStopSignalDuringThePlatformsStartEndsIt) {
  for (int i = 0; i < 6; ++i) {
    // Even rounds send SIGTERM and odd ones SIGINT, three of each.
    const int signal = i % 2 ? SIGINT : SIGTERM;
    imstest::ChildProcess platform(imstest::bin_path("cehost-shell"), {"platform"});
    // Before the signals are blocked, their default action would kill the process and it could not
    // exit with 0. Waiting for the mask puts the signal as early in the start as the tool can
    // handle it.
    ASSERT_TRUE(imstest::eventually([&] { return stop_signals_blocked(platform.pid()); }, 20000)) << i;
    kill(platform.pid(), signal);
    EXPECT_EQ(platform.wait(20000), 0) << i << ": " << platform.read_available();
  }
}

// A process that only reads the device's state takes no write lock, not even as it opens the
// database or first reads the contacts: while another process is in the middle of a write (or
// stopped there), a new process reads at once. Were opening a write, a process stopped as it
// opened would hold every writer of the device until their busy time ran out.
TEST(CehostShell, AProcessThatOnlyReadsTakesNoWriteLock) {
  ASSERT_TRUE(cehost::device::set_setting("held.value", "7"));
  cehost::contacts::Contact held;
  held.fields[cehost::contacts::FirstName] = u"Held";
  ASSERT_TRUE(cehost::contacts::save(&held));
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open_v2((imstest::test_root() + "/device.db").c_str(), &writer,
                            SQLITE_OPEN_READWRITE, nullptr),
            SQLITE_OK);
  // BEGIN IMMEDIATE takes SQLite's write lock at once, without writing anything. It stays held
  // while both readers start, open the database and finish.
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  for (const Case& c : std::vector<Case>{{{"setting", "held.value"}, "held.value 7\n"},
                                         {{"contacts", "list"}, "FirstName=\"Held\""}}) {
    imstest::ChildProcess reader(imstest::bin_path("cehost-shell"), c.args, false, true);
    EXPECT_EQ(reader.wait(60000), 0) << c.args[0];
    const std::string out = reader.read_available();
    EXPECT_NE(out.find(c.out), std::string::npos) << out;
  }
  // The lock has to be released before the contact is removed, because removing it is itself a
  // write.
  sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(writer);
  bool found = false;
  EXPECT_TRUE(cehost::contacts::remove(held.oid, &found));
}

TEST(CehostShell, MapsDefaultsAndPrintsTheJournal) {
  std::string out;
  ASSERT_EQ(shell({"map", "--defaults", IMS_BIN_DIR}, &out), 0);
  EXPECT_NE(out.find("\\Windows\\OssVcs.dll -> "), std::string::npos) << out;
  std::string file;
  std::u16string cePath;
  // A bare library name is enough for the lookup, which also returns the full device path under
  // \Windows.
  ASSERT_TRUE(cehost::device::map_library(u"ortellib.dll", &file, &cePath));
  EXPECT_EQ(cePath, u"\\Windows\\ortellib.dll");

  ASSERT_EQ(shell({"map", "\\Windows\\Prog.exe", imstest::bin_path("cehost-test-program")}), 0);
  PROCESS_INFORMATION pi{};
  // CreateProcessW takes a writable command line, so this is an array and not a pointer to a
  // literal.
  WCHAR line[] = u"hello";
  // The program was mapped as \Windows\Prog.exe and is started in lower case, so the lookup must
  // ignore case.
  ASSERT_TRUE(CreateProcessW(u"\\windows\\prog.exe", line, nullptr, nullptr, FALSE, 0, nullptr,
                             nullptr, nullptr, &pi));
  // Waiting for the program to end ensures that its journal line has been written before the
  // journal is printed.
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, 20000), WAIT_OBJECT_0);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  ASSERT_EQ(shell({"journal"}, &out), 0);
  EXPECT_NE(out.find("test-program \"hello\""), std::string::npos) << out;
}

}  // namespace

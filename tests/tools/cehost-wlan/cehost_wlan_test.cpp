// cehost-wlan: usage and exit codes; load and unload of a miniport through its stream shell
// in a host process of its own, the end of a host killed with -9 and of one ended by SIGTERM
// or SIGINT; the simulated module's registers and journal.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "ceddk_ce.h"
#include "cehost/debug_output.h"
#include "cehost/device.h"
#include "cehost/host.h"
#include "cehost/wlansim.h"
#include "device_helpers.h"
#include "peer_process.h"
#include "test_support.h"
#include "windows.h"

namespace {

// IMS_LIB_DIR comes from the build as a string literal. The tests load this library under the name
// Toyminiport, which gives the adapter Toyminiport1 in the messages they look for.
const std::string kToy = std::string(IMS_LIB_DIR) + "/libtoyminiport.so";

// The tests chain these calls, so what one command sets up must outlast it: a driver loaded by one
// call is still there for the unload in a later one. The result carries the exit status and the
// two output streams apart, and the tests check them separately.
imstest::ToolRun wlan(const std::vector<std::string>& args) { return imstest::run_tool("cehost-wlan", args); }

// Ends the last line with a newline too, so the result can be compared for equality with the whole
// output of a command that prints line by line. An empty list gives an empty string.
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return text;
}

// A folder of the test's own for its air files (the tests of one run share a device folder).
std::string air_folder() {
  // CEHOST_ROOT must be set, since a std::string cannot be built from a null pointer, and a test
  // must be running for current_test_info to have a name.
  // AirPutsAccessPointsOnTheAirAndStepMovesTheirTimelines, for example, gets "air-" followed by
  // that whole name.
  const std::string dir = std::string(getenv("CEHOST_ROOT")) + "/air-" +
                          ::testing::UnitTest::GetInstance()->current_test_info()->name();
  // A folder that already exists counts as a failure too, because mkdir then returns -1. Callers
  // assert that the result is not empty before they build paths from it, otherwise their files
  // would land in the root directory.
  return mkdir(dir.c_str(), 0700) == 0 ? dir : "";
}

// A row holds the arguments, the exit code, the exact error text and, where needed, extra
// environment settings. Usage errors exit with 2, whereas commands that are well formed but cannot
// be carried out exit with 1 in the tests below. The last row is well formed too, yet gets 2
// because CEHOST_ROOT names a plain file instead of a folder.
TEST(CehostWlan, UsageErrorsNameTheBadArgument) {
  imstest::expect_help_and_version("cehost-wlan");
  imstest::expect_bad_invocations(
      "cehost-wlan",
      {
          {{}, 2, "cehost-wlan: a command is needed: load, unload, regs, journal, status, send-ping, inject, suspend, "
           "resume, air, step, scan, join, leave, connect, disconnect or radio (see cehost-wlan --help)\n"},
          {{"air"}, 2, "cehost-wlan: air needs the file that describes the access points (see cehost-wlan --help)\n"},
          {{"step", "0"}, 2,
           "cehost-wlan: step takes a number of seconds above 0 and at most 3600, such as 1.5, not 0 (see cehost-wlan "
           "--help)\n"},
          {{"step", "1", "2"}, 2, "cehost-wlan: step takes no operand 2 (see cehost-wlan --help)\n"},
          {{"join"}, 2, "cehost-wlan: join needs an SSID of 1 to 32 bytes (see cehost-wlan --help)\n"},
          {{"join", "lab", "--passphrase-file"}, 2, "cehost-wlan: --passphrase-file needs a file (see cehost-wlan --help)\n"},
          {{"scan", "--passphrase-file", "f"}, 2,
           "cehost-wlan: --passphrase-file goes with join and connect (see cehost-wlan --help)\n"},
          {{"connect"}, 2, "cehost-wlan: connect needs an SSID of 1 to 32 bytes (see cehost-wlan --help)\n"},
          {{"connect", "lab", "--passphrase-file", "a", "--wep-key-file", "b"}, 2,
           "cehost-wlan: --passphrase-file and --wep-key-file exclude each other (see cehost-wlan --help)\n"},
          {{"join", "lab", "--wep-key-file", "b"}, 2,
           "cehost-wlan: --wep-key-file goes with connect (see cehost-wlan --help)\n"},
          {{"radio"}, 2, "cehost-wlan: radio takes on or off (see cehost-wlan --help)\n"},
          {{"radio", "up"}, 2, "cehost-wlan: radio takes on or off (see cehost-wlan --help)\n"},
          {{"disconnect", "lab"}, 2, "cehost-wlan: disconnect takes no operand lab (see cehost-wlan --help)\n"},
          {{"fly"}, 2, "cehost-wlan: unknown command fly (see cehost-wlan --help)\n"},
          {{"regs", "extra"}, 2, "cehost-wlan: regs takes no operand extra (see cehost-wlan --help)\n"},
          {{"load", "--timeout", "0"}, 2,
           "cehost-wlan: --timeout takes milliseconds from 1 to 3600000 (see cehost-wlan --help)\n"},
          {{"load", "--name", "../x"}, 2,
           "cehost-wlan: --name takes a miniport name of letters, digits and '_' (at most 32) (see cehost-wlan "
           "--help)\n"},
          {{"load", "--driver"}, 2, "cehost-wlan: --driver needs a file (see cehost-wlan --help)\n"},
          {{"unload", "--driver", "x"}, 2,
           "cehost-wlan: --driver, --name and --foreground go with load (see cehost-wlan --help)\n"},
          {{"regs", "--follow"}, 2, "cehost-wlan: --after and --follow go with journal (see cehost-wlan --help)\n"},
          {{"journal", "--after", "x"}, 2, "cehost-wlan: --after takes a sequence number (see cehost-wlan --help)\n"},
          {{"send-ping"}, 2, "cehost-wlan: send-ping needs an IPv4 address (see cehost-wlan --help)\n"},
          {{"send-ping", "1.2.3"}, 2,
           "cehost-wlan: send-ping takes an IPv4 address such as 192.168.50.1, not 1.2.3 (see cehost-wlan --help)\n"},
          {{"send-ping", "192.168.50.1", "0"}, 2,
           "cehost-wlan: send-ping takes a count from 1 to 1000 (see cehost-wlan --help)\n"},
          {{"inject", "fly"}, 2,
           "cehost-wlan: inject takes an event code or lose-confirm, late-confirm, short-message, stuck-bus, "
           "refuse-mib (see cehost-wlan --help)\n"},
          {{"status", "x"}, 2, "cehost-wlan: status takes no operand x (see cehost-wlan --help)\n"},
          {{"load", "--bogus"}, 2, "cehost-wlan: unknown option --bogus (see cehost-wlan --help)\n"},
          {{"unload"}, 2, "cehost-wlan: device folder " + imstest::device_file() + " is not a folder\n",
           {"CEHOST_ROOT=" + imstest::device_file()}},
      });
}

TEST(CehostWlan, LoadRunsTheAdapterInAHostUntilUnload) {
  // The toy miniport's settings as a fresh device has them (none): another test gives it a
  // version it refuses.
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Comm\\Toyminiport");
  // The full text is not compared because the start time printed after "running after" differs
  // from run to run.
  auto load = wlan({"load", "--driver", kToy, "--name", "Toyminiport"});
  ASSERT_EQ(load.status, 0) << load.err;
  EXPECT_NE(load.out.find("Toyminiport1 running after"), std::string::npos) << load.out;
  EXPECT_TRUE(cehost::device::journal_contains("ndis: Toyminiport1 (Toyminiport) initialised"));

  // A second load has to be refused without disturbing the first: the unload that follows still
  // finds the driver and halts it.
  auto again = wlan({"load", "--driver", kToy, "--name", "Toyminiport"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("a driver is already loaded"), std::string::npos) << again.err;

  auto unload = wlan({"unload"});
  EXPECT_EQ(unload.status, 0) << unload.err;
  EXPECT_NE(unload.out.find("unloaded"), std::string::npos);
  EXPECT_TRUE(cehost::device::journal_contains("ndis: Toyminiport1 halted"));

  // With the driver gone, unload is an error with exit code 1 and not a silent success. The next
  // test relies on this to tell that nothing is loaded.
  auto none = wlan({"unload"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "cehost-wlan: no driver is loaded\n");
}

TEST(CehostWlan, FailedStartsSayWhyAndLeaveNothingLoaded) {
  // The value is written by the test and read when the miniport starts in its host, so it has to
  // be in the registry before the load. With Major at 4 the toy miniport refuses to initialise,
  // which drives the first case below.
  ASSERT_EQ(RegistrySetDWORD(HKEY_LOCAL_MACHINE, u"Comm\\Toyminiport", u"Major", 4), S_OK);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The three cases fail at different stages: the miniport loads but its initialisation returns an
  // error, the library file does not exist, and the library exists but lacks the entry point
  // NDL_Init.
  const Case cases[] = {
      {{"load", "--driver", kToy, "--name", "Toyminiport"},
       "cehost-wlan: Toyminiport1 failed to initialise (status 0xC0010004; see the journal)\n"},
      {{"load", "--driver", "/no/such/lib.so"}, "cehost-wlan: no such file: /no/such/lib.so\n"},
      {{"load", "--driver", std::string(IMS_LIB_DIR) + "/libOssVcs.so", "--name", "OssVcs"},
       "cehost-wlan: \\Windows\\OssVcs.dll has no NDL_Init\n"},
  };
  for (const auto& c : cases) {
    auto run = wlan(c.args);
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_EQ(run.err, c.err);
    // Exit code 1 from unload means that no driver is loaded, so the failed start left nothing
    // behind. It also keeps the cases independent, as a leftover driver would make the next load
    // fail for another reason.
    EXPECT_EQ(wlan({"unload"}).status, 1);
  }
  // Removes the refused version again, so that a later load of the toy miniport in the same device
  // folder does not inherit it.
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Comm\\Toyminiport"), ERROR_SUCCESS);
}

TEST(CehostWlan, RegsAndJournalShowTheSimulatedModule) {
  // Starts from a module in its reset state, so that the registers and journal do not depend on
  // which tests ran earlier.
  ASSERT_TRUE(cehost::wlansim::reset());
  auto regs = wlan({"regs"});
  ASSERT_EQ(regs.status, 0) << regs.err;
  std::vector<std::string> expected;
  // The expected text is read through the library in the test's own process and the output comes
  // from the tool, so equality shows that both look at the same simulated module.
  ASSERT_TRUE(cehost::wlansim::regs_lines(&expected));
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(regs.out, joined(expected));

  // Two pin-mux writes through the platform's calls, as a driver makes them.
  auto* window = static_cast<uint8_t*>(VirtualAlloc(nullptr, 0x10000, MEM_RESERVE, PAGE_NOACCESS));
  ASSERT_NE(window, nullptr);
  // With PAGE_PHYSICAL, VirtualCopy takes the physical address divided by 256, which is why
  // 0xFFFE1000 is shifted right by 8 and passed as 0xFFFE10. The range must have been reserved
  // first, and only the first 0x1000 bytes of the 0x10000 reserved are mapped.
  ASSERT_TRUE(VirtualCopy(window, reinterpret_cast<LPVOID>(uintptr_t{0xFFFE1000u >> 8}), 0x1000,
                          PAGE_READWRITE | PAGE_NOCACHE | PAGE_PHYSICAL));
  // Offset 12 in the window is physical address 0xFFFE100C. This write comes before the sequence
  // number in first is taken, so it belongs to the part of the journal that --after must leave
  // out.
  WRITE_REGISTER_ULONG(reinterpret_cast<PULONG>(window + 12), 0xEAEF);
  std::vector<std::string> lines;
  uint64_t first = 0;
  ASSERT_TRUE(cehost::wlansim::journal_lines(0, &lines, &first));
  // Offset 24 is physical address 0xFFFE1018. Coming after first was taken, this write is what
  // makes newest larger than first and gives --after something to show.
  WRITE_REGISTER_ULONG(reinterpret_cast<PULONG>(window + 24), 0x38000000);
  // MEM_RELEASE frees the whole reservation and requires a size of 0.
  VirtualFree(window, 0, MEM_RELEASE);
  uint64_t newest = 0;
  ASSERT_TRUE(cehost::wlansim::journal_lines(0, &lines, &newest));
  ASSERT_GT(newest, first);

  auto all = wlan({"journal"});
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out, joined(lines));
  // --after shows only what came later.
  std::vector<std::string> later;
  ASSERT_TRUE(cehost::wlansim::journal_lines(first, &later, &newest));
  ASSERT_FALSE(later.empty());
  auto tail = wlan({"journal", "--after", std::to_string(first)});
  ASSERT_EQ(tail.status, 0) << tail.err;
  EXPECT_EQ(tail.out, joined(later));
  // --after excludes the number it is given, so asking for what follows the newest entry prints
  // nothing.
  EXPECT_EQ(wlan({"journal", "--after", std::to_string(newest)}).out, "");
}

TEST(CehostWlan, AirPutsAccessPointsOnTheAirAndStepMovesTheirTimelines) {
  ASSERT_TRUE(cehost::wlansim::reset());
  const std::string dir = air_folder();
  ASSERT_FALSE(dir.empty());
  std::string psk = dir + "/lab-wpa2.psk";
  FILE* f = fopen(psk.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("secret passphrase\n", f);
  fclose(f);
  // The mode is set explicitly because the one fopen gives a new file depends on the umask. Here
  // the file is made readable by others on purpose, to have the air command refuse it.
  chmod(psk.c_str(), 0644);
  f = fopen((dir + "/lab.air").c_str(), "w");
  ASSERT_NE(f, nullptr);
  // The passphrase file is named without a folder and is found next to the air file, as the full
  // path in the error below shows. The second access point has a timeline: -60 dBm at 0 seconds
  // and -80 dBm at 10 seconds. The hidden one must still appear in the command's listing.
  fputs("bss 02:50:00:00:01:01 ssid=lab-open channel=1 rssi=-45\n"
        "bss 02:50:00:00:01:06 ssid=lab-wpa2 channel=6 rssi=0:-60,10:-80 security=wpa2-psk wmm=on "
        "passphrase-file=lab-wpa2.psk\n"
        "bss 02:50:00:00:01:0b ssid=lab-hidden hidden channel=11 rssi=-70\n"
        "module wake-delay=5000\n",
        f);
  fclose(f);
  auto open = wlan({"air", dir + "/lab.air"});
  EXPECT_EQ(open.status, 1);
  EXPECT_NE(open.err.find("must be owner-only (chmod 600 " + psk + ")"), std::string::npos) << open.err;
  EXPECT_EQ(open.err.find("secret"), std::string::npos) << "the passphrase is never shown";

  chmod(psk.c_str(), 0600);
  // The same air file is accepted once only the mode of the passphrase file has changed, so the
  // refusal above was about the mode alone.
  auto air = wlan({"air", dir + "/lab.air"});
  ASSERT_EQ(air.status, 0) << air.err;
  EXPECT_NE(air.out.find("02:50:00:00:01:06 lab-wpa2"), std::string::npos) << air.out;
  EXPECT_NE(air.out.find("-60 dBm wpa2-psk"), std::string::npos) << air.out;
  EXPECT_NE(air.out.find("lab-hidden"), std::string::npos);
  EXPECT_NE(air.out.find("3 access points on the air"), std::string::npos);
  // The 5000 us come from the module line of the air file. The file sets no time per boot byte, so
  // the 20 us are what applies without a setting.
  EXPECT_NE(air.out.find("module: 20 us per boot byte, 5000 us to wake"), std::string::npos) << air.out;
  EXPECT_EQ(air.out.find("secret"), std::string::npos);

  DWORD before = GetTickCount();
  auto step = wlan({"step", "5"});
  ASSERT_EQ(step.status, 0) << step.err;
  EXPECT_EQ(step.out, "device clock stepped by 5000 ms\n");
  // The step is made by the tool's process but measured here, so it must move a clock that both
  // share. The unsigned subtraction gives the right difference even if the tick count wraps around
  // in between.
  EXPECT_GE(GetTickCount() - before, 5000u) << "the device's clock";
  const uint8_t wpa2[6] = {0x02, 0x50, 0x00, 0x00, 0x01, 0x06};
  int32_t rssi = 0;
  ASSERT_TRUE(cehost::wlansim::bss_rssi(wpa2, &rssi));
  // Five of ten seconds along the way from -60 to -80 gives -60 - 20 * 5 / 10 = -70. Real time
  // that passes between the commands can only lower the value further, so -70 is the upper limit,
  // and -80 is not reached until another five seconds have gone by.
  EXPECT_LE(rssi, -70) << "halfway down the timeline";
  EXPECT_GT(rssi, -80);

  auto bad = wlan({"air", dir + "/missing.air"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("missing.air"), std::string::npos) << bad.err;
}

TEST(CehostWlan, TheDriverPingsThroughTheAirAndSuspends) {
  ASSERT_TRUE(cehost::wlansim::reset());
  auto none = wlan({"send-ping", "192.168.50.1"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "cehost-wlan: no driver is loaded; run cehost-wlan load first\n");
  // Without --driver and --name the tool loads its default driver, the one the remaining steps and
  // the later tests work with.
  auto load = wlan({"load"});
  ASSERT_EQ(load.status, 0) << load.err;
  auto status = wlan({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  // This is the state right after a load, before any network: the firmware is running, the medium
  // is disconnected and the signal strength reads -200. The lines are searched for one by one, so
  // their order in the output does not matter.
  for (const char* line : {"module powered, firmware, started\n", "FWLOAD 1\n", "SWVersion 1.0.6.5\n",
                           "FWVersion 1.3.F.10\n", "HWVersion 1.0.0\n", "MACADDRESS 021BE84A7031\n",
                           "RoamTry 0\n", "LCDWLANOFF 0\n", "media disconnected\n", "rssi -200\n"})
    EXPECT_NE(status.out.find(line), std::string::npos) << line << status.out;
  auto down = wlan({"send-ping", "192.168.50.1"});
  EXPECT_EQ(down.status, 1);
  EXPECT_NE(down.err.find("the link is down"), std::string::npos) << down.err;

  // The injected event is what brings the link up in this test; no join or connect is issued and
  // no access point is put on the air.
  ASSERT_EQ(wlan({"inject", "8"}).status, 0);
  imstest::ToolRun ping;
  // The link is up once the driver has taken the module's event.
  EXPECT_TRUE(imstest::eventually([&] {
    // The last run is kept in ping, so the checks below apply to the first attempt that did not
    // report a link that is down. An attempt that fails for another reason also ends the wait and
    // is then caught by its exit status.
    ping = wlan({"send-ping", "192.168.50.1", "2"});
    return ping.err.find("the link is down") == std::string::npos;
  }));
  EXPECT_EQ(ping.status, 0) << ping.err;
  EXPECT_NE(ping.out.find("ARP reply 192.168.50.1 is-at 02:50:00:00:00:01\n"), std::string::npos) << ping.out;
  EXPECT_NE(ping.out.find("64 bytes from 192.168.50.1: icmp_seq=1 ttl=64 time="), std::string::npos) << ping.out;
  EXPECT_NE(ping.out.find("icmp_seq=2"), std::string::npos) << ping.out;
  EXPECT_NE(ping.out.find("2 sent, 2 received\n"), std::string::npos) << ping.out;
  auto nobody = wlan({"send-ping", "192.168.50.9", "1"});
  EXPECT_EQ(nobody.status, 1);
  EXPECT_EQ(nobody.err, "cehost-wlan: no ARP reply from 192.168.50.9\n");
  status = wlan({"status"});
  EXPECT_NE(status.out.find("media connected\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("frames sent 4 received 3\n"), std::string::npos) << status.out;

  auto suspend = wlan({"suspend"});
  EXPECT_EQ(suspend.status, 0) << suspend.err;
  status = wlan({"status"});
  EXPECT_NE(status.out.find("module not powered"), std::string::npos) << status.out;
  // Suspending takes the power from the module and its firmware with it, so FWLOAD drops to 0. The
  // resume has to load the firmware again, which the return to 1 below shows.
  EXPECT_NE(status.out.find("FWLOAD 0\n"), std::string::npos) << status.out;
  auto resume = wlan({"resume"});
  EXPECT_EQ(resume.status, 0) << resume.err;
  status = wlan({"status"});
  EXPECT_NE(status.out.find("module powered, firmware, started\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("FWLOAD 1\n"), std::string::npos) << status.out;

  auto fault = wlan({"inject", "lose-confirm"});
  EXPECT_EQ(fault.out, "lose-confirm armed for its next occasion\n");
  // The unload has to succeed even with a lost confirmation armed.
  EXPECT_EQ(wlan({"unload"}).status, 0);
  status = wlan({"status"});
  EXPECT_NE(status.out.find("driver not loaded\n"), std::string::npos) << status.out;
}

// Returns the path so that a file can be created right inside a table of test cases, and an empty
// string if it cannot be opened. The chmod is needed because the mode of a new file depends on the
// umask and that of an existing one would stay as it was.
std::string write_file(const std::string& path, const std::string& text, mode_t mode) {
  FILE* f = fopen(path.c_str(), "w");
  if (!f) return "";
  fputs(text.c_str(), f);
  fclose(f);
  chmod(path.c_str(), mode);
  return path;
}

// A file that cannot be opened reads as empty text. Appending by byte count keeps any zero bytes,
// so a search covers what follows them as well.
std::string read_file(const std::string& path) {
  std::string text;
  if (FILE* f = fopen(path.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
    fclose(f);
  }
  return text;
}

// A passphrase file that is not owner-only or holds no usable passphrase is refused before the
// driver is asked, with the remedy and without the passphrase.
TEST(CehostWlan, JoinRefusesAPassphraseFileItCannotUse) {
  std::string dir = std::string(getenv("CEHOST_ROOT")) + "/keys";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  // Building the table writes the files, so all of them exist before the first run. Group read
  // access alone (0640) is enough for a refusal. The word "correct" has 7 letters, one below the
  // minimum of 8, and the newline after it does not make up the difference. The last case passes
  // the folder itself as the file.
  struct Case {
    std::string file;
    std::string error;
  } cases[] = {
      {write_file(dir + "/shared.psk", "correct horse battery\n", 0644),
       "must be owner-only (chmod 600 " + dir + "/shared.psk)"},
      {write_file(dir + "/group.psk", "correct horse battery\n", 0640),
       "must be owner-only (chmod 600 " + dir + "/group.psk)"},
      {write_file(dir + "/short.psk", "correct\n", 0600), "must be a passphrase of 8 to 63 printable characters"},
      {write_file(dir + "/empty.psk", "", 0600), "must be a passphrase of 8 to 63 printable characters"},
      {dir + "/missing.psk", "cannot read the passphrase file " + dir + "/missing.psk"},
      {dir, "is not a file"},
  };
  for (const auto& c : cases) {
    auto run = wlan({"join", "lab-wpa2", "--passphrase-file", c.file});
    EXPECT_EQ(run.status, 1) << c.file;
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    // The word "horse" occurs in the passphrases used by the join and connect tests, so finding it
    // anywhere means that a passphrase has leaked.
    EXPECT_EQ(run.err.find("horse"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

// join --passphrase-file: the modes from the network's element, the handshake through the test
// supplicant, data through the air; a wrong passphrase leaves no link. The passphrase shows
// nowhere: not in the output, the host's log or the journal.
TEST(CehostWlan, JoinRunsTheHandshakeWithAnOwnerOnlyPassphraseFile) {
  ASSERT_TRUE(cehost::wlansim::reset());
  const std::string dir = air_folder();
  ASSERT_FALSE(dir.empty());
  const std::string secret = "correct horse battery";
  // This copy belongs to the access points, which find it beside the air file. The client gets its
  // own files below, with the same text or a different one, so that the handshake can succeed or
  // fail.
  write_file(dir + "/ap.psk", secret + "\n", 0600);
  write_file(dir + "/lab.air",
             "bss 02:50:00:00:01:01 ssid=lab-open channel=1 rssi=-45\n"
             "bss 02:50:00:00:01:06 ssid=lab-wpa2 channel=6 rssi=-60 security=wpa2-psk wmm=on passphrase-file=ap.psk\n"
             "bss 02:50:00:00:01:07 ssid=lab-wpa channel=11 rssi=-60 security=wpa-psk pairwise=tkip group=tkip "
             "passphrase-file=ap.psk\n",
             0600);
  ASSERT_EQ(wlan({"air", dir + "/lab.air"}).status, 0);
  ASSERT_EQ(wlan({"load"}).status, 0);
  // A long path, to see that the request to the host is not cut.
  std::string deep = dir + "/" + std::string(200, 'k');
  ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
  std::string mine = write_file(deep + "/mine.psk", secret + "\n", 0600);
  std::string wrong = write_file(dir + "/wrong.psk", "battery horse staple\n", 0600);
  // Keeps the results of the commands that handle the passphrase, so that one loop at the end can
  // search their output for it.
  std::vector<imstest::ToolRun> runs;

  runs.push_back(wlan({"join", "lab-wpa2", "--passphrase-file", mine}));
  EXPECT_EQ(runs.back().status, 0) << runs.back().err;
  EXPECT_NE(runs.back().out.find("joined lab-wpa2 at 02:50:00:00:01:06 (WPA2-PSK with CCMP, keys installed)"),
            std::string::npos)
      << runs.back().out;
  runs.push_back(wlan({"send-ping", "192.168.50.2", "2"}));
  EXPECT_EQ(runs.back().status, 0) << runs.back().err;

  // Joins the second network straight from the first, with no disconnect in between. The ping that
  // follows shows that data passes with the TKIP keys as well.
  runs.push_back(wlan({"join", "lab-wpa", "--passphrase-file", mine}));
  EXPECT_EQ(runs.back().status, 0) << runs.back().err;
  EXPECT_NE(runs.back().out.find("joined lab-wpa at 02:50:00:00:01:07 (WPA-PSK with TKIP, keys installed)"),
            std::string::npos)
      << runs.back().out;
  runs.push_back(wlan({"send-ping", "192.168.50.2", "1"}));
  EXPECT_EQ(runs.back().status, 0) << runs.back().err;

  // Giving a passphrase for an open network is an error; the tool does not ignore it and join
  // anyway.
  runs.push_back(wlan({"join", "lab-open", "--passphrase-file", mine}));
  EXPECT_EQ(runs.back().status, 1);
  EXPECT_NE(runs.back().err.find("lab-open is open: a passphrase is for WPA and WPA2 networks"), std::string::npos)
      << runs.back().err;

  // A wrong passphrase shows only as a handshake that does not complete, so this command takes the
  // full 6000 ms. The tool must then leave the network by itself, which the disconnected medium in
  // the status below confirms.
  runs.push_back(wlan({"join", "lab-wpa2", "--passphrase-file", wrong}));
  EXPECT_EQ(runs.back().status, 1);
  EXPECT_NE(runs.back().err.find("no handshake with lab-wpa2 within 6000 ms (a wrong passphrase?); the tool left the "
                                 "network again (disassociated)"),
            std::string::npos)
      << runs.back().err;
  auto status = wlan({"status"});
  EXPECT_NE(status.out.find("media disconnected\n"), std::string::npos) << status.out;

  ASSERT_EQ(wlan({"unload"}).status, 0);
  auto journal = wlan({"journal"});
  // The status is searched here because it was not added to runs.
  for (const std::string& text :
       {journal.out, read_file(cehost::device_dir("run") + "/wlan-host.log"), read_file(cehost::debug_output_path()),
        status.out, status.err})
    EXPECT_EQ(text.find("horse"), std::string::npos) << text;
  for (const auto& run : runs) {
    EXPECT_EQ(run.out.find("horse"), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find("horse"), std::string::npos) << run.err;
  }
}

// connect, radio, disconnect and status: the driver's wireless client keeps the network, the
// radio switch goes through the wireless-device list, and Wifi shows both. The passphrase shows
// nowhere: not in the output, the host's log or either journal.
TEST(CehostWlan, ConnectKeepsTheNetworkAcrossTheRadioSwitch) {
  ASSERT_TRUE(cehost::wlansim::reset());
  // Wifi is a set of bits. From the texts below, 0x10 stands for connected and 0x2 for the radio
  // being on, while 0x1 remains with the radio off. So 0x13 is on and connected, 0x3 is on without
  // a network, and 0x1 is the starting value set here.
  ASSERT_EQ(RegistrySetDWORD(HKEY_LOCAL_MACHINE, u"System\\State\\Hardware", u"Wifi", 1), S_OK);
  const std::string dir = air_folder();
  ASSERT_FALSE(dir.empty());
  const std::string secret = "correct horse battery";
  write_file(dir + "/ap.psk", secret + "\n", 0600);
  write_file(dir + "/lab.air",
             "bss 02:50:00:00:01:06 ssid=lab-wpa2 channel=6 rssi=-60 security=wpa2-psk passphrase-file=ap.psk\n", 0600);
  ASSERT_EQ(wlan({"air", dir + "/lab.air"}).status, 0);
  auto before = wlan({"radio", "off"});
  EXPECT_EQ(before.status, 1);
  EXPECT_EQ(before.err, "cehost-wlan: no driver is loaded; run cehost-wlan load first\n");
  ASSERT_EQ(wlan({"load"}).status, 0);
  std::string mine = write_file(dir + "/mine.psk", secret + "\n", 0600);
  std::string open = write_file(dir + "/open.psk", secret + "\n", 0644);
  std::vector<imstest::ToolRun> runs;

  // The same owner-only rule holds for connect as for join. The refused attempt must not spoil the
  // valid one that follows.
  runs.push_back(wlan({"connect", "lab-wpa2", "--passphrase-file", open}));
  EXPECT_EQ(runs.back().status, 1);
  EXPECT_NE(runs.back().err.find("must be owner-only (chmod 600 " + open + ")"), std::string::npos) << runs.back().err;

  runs.push_back(wlan({"connect", "lab-wpa2", "--passphrase-file", mine}));
  EXPECT_EQ(runs.back().status, 0) << runs.back().err;
  // The text stops after the minus sign because the test does not fix the signal strength.
  EXPECT_NE(runs.back().out.find("client connected lab-wpa2 at 02:50:00:00:01:06 rssi -"), std::string::npos)
      << runs.back().out;
  runs.push_back(wlan({"status"}));
  EXPECT_NE(runs.back().out.find("Wifi 0x13 (radio on, connected)\n"), std::string::npos) << runs.back().out;
  EXPECT_NE(runs.back().out.find("client connected lab-wpa2"), std::string::npos) << runs.back().out;
  runs.push_back(wlan({"send-ping", "192.168.50.2", "1"}));
  EXPECT_EQ(runs.back().status, 0) << runs.back().err;

  runs.push_back(wlan({"radio", "off"}));
  EXPECT_EQ(runs.back().status, 0) << runs.back().err;
  EXPECT_EQ(runs.back().out, "radio off: the adapter is in D3, Wifi 0x1\n");
  runs.push_back(wlan({"radio", "on"}));
  EXPECT_EQ(runs.back().status, 0) << runs.back().err;
  // The client joins again by itself once the adapter is back.
  bool again = imstest::eventually([&] {
    // The status of each poll is added to runs, so the search for the passphrase at the end also
    // covers the moments while the client is joining again.
    runs.push_back(wlan({"status"}));
    return runs.back().out.find("Wifi 0x13 (radio on, connected)\n") != std::string::npos;
  });
  EXPECT_TRUE(again) << runs.back().out;

  runs.push_back(wlan({"disconnect"}));
  EXPECT_EQ(runs.back().status, 0) << runs.back().err;
  runs.push_back(wlan({"status"}));
  // A disconnect clears only the connected bit: 0x13 becomes 0x3. The client goes idle and does
  // not join again, unlike after the radio switch.
  EXPECT_NE(runs.back().out.find("Wifi 0x3 (radio on, not connected)\n"), std::string::npos) << runs.back().out;
  EXPECT_NE(runs.back().out.find("client idle"), std::string::npos) << runs.back().out;

  ASSERT_EQ(wlan({"unload"}).status, 0);
  std::vector<cehost::device::JournalLine> device;
  // This is the device's journal, read from its beginning, and not the module's journal that the
  // tool's journal command prints. Both are searched below.
  cehost::device::journal_after(0, 100000, &device);
  std::string deviceText;
  for (const auto& l : device) deviceText += l.text + "\n";
  // Finding the client's own line proves that the text was really collected, so the search for the
  // passphrase is not made on an empty journal.
  EXPECT_NE(deviceText.find("wlan client: joined lab-wpa2"), std::string::npos);
  for (const std::string& text :
       {wlan({"journal"}).out, read_file(cehost::device_dir("run") + "/wlan-host.log"),
        read_file(cehost::debug_output_path()), deviceText})
    EXPECT_EQ(text.find("horse"), std::string::npos) << text;
  for (const auto& run : runs) {
    EXPECT_EQ(run.out.find("horse"), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find("horse"), std::string::npos) << run.err;
  }
}

}  // namespace

namespace {

// Gives 0 for a file that is missing or does not begin with a number. Callers must check for a
// positive value before they pass it to kill, because kill with 0 would signal the test's own
// process group.
long read_pid(const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  long pid = 0;
  if (f && fscanf(f, "%ld", &pid) != 1) pid = 0;
  if (f) fclose(f);
  return pid;
}

// Ended, or a zombie left for its parent.
bool gone(long pid) {
  FILE* f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return true;
  char line[512] = {};
  size_t n = fread(line, 1, sizeof line - 1, f);
  fclose(f);
  // The process name stands in parentheses and may itself contain spaces or parentheses, so the
  // last closing one is looked for. In "77 (a) b) Z 42" the state is then the character two places
  // after it. A zombie counts as ended because its entry in /proc stays until its parent collects
  // it.
  const char* close = static_cast<const char*>(memrchr(line, ')', n));
  return close && close[1] == ' ' && close[2] == 'Z';
}

// The processes whose parent is `parent`.
std::vector<long> children_of(long parent) {
  std::vector<long> out;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      // Entries of /proc that begin with a digit from 1 to 9 are processes; the rest, such as
      // "self" or "meminfo", are skipped.
      if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
      FILE* f = fopen((std::string("/proc/") + e->d_name + "/stat").c_str(), "r");
      // A process may end between the listing of the folder and the opening of its file, which is
      // no error here.
      if (!f) continue;
      char line[512] = {};
      size_t n = fread(line, 1, sizeof line - 1, f);
      fclose(f);
      const char* close = static_cast<const char*>(memrchr(line, ')', n));
      char state = 0;
      long ppid = 0;
      // After the name come the state and the parent's number. For "77 (name) S 42" the scan
      // yields S and 42, so 77 is added when the children of 42 are asked for.
      if (close && sscanf(close + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent) out.push_back(atol(e->d_name));
    }
    closedir(d);
  }
  return out;
}

// Reads the registry anew on every call, so a test can poll it and see changes made by other
// processes.
DWORD wifi() {
  DWORD value = 0;
  RegistryGetDWORD(HKEY_LOCAL_MACHINE, u"System\\State\\Hardware", u"Wifi", &value);
  return value;
}

}  // namespace

// The WLAN driver's host killed with -9 while joined: the platform resets the driver's state at
// once (Wifi loses 0x2 and 0x10, so the dialer logs off), and a load after a host that left
// nobody to do so (its keeper killed too) still starts from "not connected".
TEST(CehostWlan, AHostKilledWhileJoinedLeavesWifiNotConnected) {
  ASSERT_TRUE(cehost::wlansim::reset());
  const std::string dir = air_folder();
  ASSERT_FALSE(dir.empty());
  write_file(dir + "/lab.air", "bss 02:50:00:00:01:01 ssid=lab-open channel=1 rssi=-50\n", 0600);
  ASSERT_EQ(wlan({"air", dir + "/lab.air"}).status, 0);
  const std::string pidFile = cehost::device_dir("run") + "/wlan-host.pid";
  struct Case {
    const char* name;
    bool keeperToo;
  };
  for (const Case& c : {Case{"the host alone", false}, Case{"the host and its keeper", true}}) {
    SCOPED_TRACE(c.name);
    // Gives both rounds the same starting value, whatever the previous round left in the registry.
    ASSERT_EQ(RegistrySetDWORD(HKEY_LOCAL_MACHINE, u"System\\State\\Hardware", u"Wifi", 1), S_OK);
    auto load = wlan({"load"});
    ASSERT_EQ(load.status, 0) << load.err;
    auto joined = wlan({"connect", "lab-open"});
    ASSERT_EQ(joined.status, 0) << joined.err;
    ASSERT_EQ(wifi(), 0x13u);
    const long host = read_pid(pidFile);
    ASSERT_GT(host, 0);
    if (c.keeperToo) {
      // The keeper is a child of the host, so it has to be looked up while the host still lives;
      // afterwards it would have another parent. It must also be gone before the host is killed,
      // or it would notice the death and reset Wifi. The host may not have collected it yet, which
      // is why a zombie has to count as gone.
      for (long keeper : children_of(host)) {
        ASSERT_EQ(kill(static_cast<pid_t>(keeper), SIGKILL), 0);
        ASSERT_TRUE(imstest::eventually([&] { return gone(keeper); }));
      }
    }
    ASSERT_EQ(kill(static_cast<pid_t>(host), SIGKILL), 0);
    ASSERT_TRUE(imstest::eventually([&] { return gone(host); }));
    if (!c.keeperToo) {
      // The reset comes from another process and takes a moment, so the value is polled until 0x13
      // has become 0x1.
      EXPECT_TRUE(imstest::eventually([] { return wifi() == 0x1; })) << std::hex << wifi();
      EXPECT_TRUE(imstest::journal_shows("went without unloading: the driver's state is reset, Wifi 0x1"));
    } else {
      // The stale 0x13 is the precondition for the reload below: it still claims a connection that
      // ended with the host.
      EXPECT_EQ(wifi(), 0x13u) << "nobody was left to reset the driver's state";
    }
    auto reload = wlan({"load"});
    ASSERT_EQ(reload.status, 0) << reload.err;
    auto status = wlan({"status"});
    // In both rounds the load succeeds despite the dead host and ends at 0x3: radio on, with the
    // connected bit 0x10 cleared. The counters at 0 show that the new client takes over nothing
    // from the one that was killed.
    EXPECT_NE(status.out.find("Wifi 0x3 (radio on, not connected)\n"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("client idle, joins 0, losses 0\n"), std::string::npos) << status.out;
    ASSERT_EQ(wlan({"unload"}).status, 0);
  }
}

// SIGINT ends the WLAN host as an unload does, and so does SIGTERM while its client is joined:
// the driver is unloaded in order (its threads stopped and joined) and its keeper ends with it.
// Exit 0, no sanitizer finding, nothing of the host left running.
TEST(CehostWlan, StopSignalsUnloadTheHostIdleAndWhileJoined) {
  ASSERT_TRUE(cehost::wlansim::reset());
  const std::string dir = air_folder();
  ASSERT_FALSE(dir.empty());
  write_file(dir + "/lab.air", "bss 02:50:00:00:01:01 ssid=lab-open channel=1 rssi=-50\n", 0600);
  ASSERT_EQ(wlan({"air", dir + "/lab.air"}).status, 0);
  const struct {
    const char* name;
    int signal;
    bool joined;
  } cases[] = {{"idle, SIGINT", SIGINT, false}, {"joined, SIGTERM", SIGTERM, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::PeerProcess host;
    std::string error;
    // With --foreground the host is the process started here, so the test can signal it directly
    // and see how it ends. The signal number in the log's name gives each case a log of its own.
    ASSERT_TRUE(host.start(imstest::bin_path("cehost-wlan"), {"load", "--foreground"},
                           dir + "/host-" + std::to_string(c.signal) + ".log", "", &error))
        << error;
    const auto started = [&] { return host.log().find("Ravenmx1 running after") != std::string::npos; };
    // The firmware download may take long on a loaded machine under a sanitizer.
    ASSERT_TRUE(imstest::eventually([&] { return started() || !host.running(); }, 60000));
    ASSERT_TRUE(started()) << host.log();
    if (c.joined) {
      auto joined = wlan({"connect", "lab-open"});
      ASSERT_EQ(joined.status, 0) << joined.err;
    }
    // An empty string means the host ended as it should within the 20 seconds; otherwise the text
    // says what went wrong and appears in the failure message.
    EXPECT_EQ(e2e::end_by_signal(host, c.signal, 20000), "");
    // The newlines on both sides make this match a whole line of the log, not the word within a
    // longer message.
    EXPECT_NE(host.log().find("\nunloaded\n"), std::string::npos) << "the driver was unloaded in order: " << host.log();
  }
}

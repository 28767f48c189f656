// cehost-sim drives the device's models and the platform's outside parts; each case reads
// what it did from this process (and drives what it reads back).
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <functional>
#include <string>
#include <thread>

#include "cehost/device.h"
#include "cehost/handset_hw.h"
#include "cehost/host.h"
#include "cehost/power.h"
#include "cehost/seam.h"
#include "device_helpers.h"
#include "test_support.h"
#include "windows.h"

namespace {

using namespace cehost;

imstest::ToolRun sim(const std::vector<std::string>& args) { return imstest::run_tool("cehost-sim", args); }

// Runs the command and expects it to succeed; its standard output.
std::string ok(const std::vector<std::string>& args) {
  imstest::ToolRun run = sim(args);
  EXPECT_EQ(run.status, 0) << args[0] << ": " << run.err;
  return run.out;
}

// Ends a run with SIGTERM; its exit status.
// The bound on a run's start, its lines and its end: seconds on a loaded machine (an ASan
// build); only a hang reaches it.
constexpr int kToolMs = 60000;

int stop(imstest::ChildProcess& run) {
  kill(run.pid(), SIGTERM);
  return run.wait(kToolMs);
}

bool state_has(const std::string& needle) {
  const std::string out = ok({"state"});
  return out.find(needle) != std::string::npos;
}

// Each case starts with the boot not complete (word 8 zero), as a device does: the cases of
// one process share the device.
class CehostSim : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(hw::set_boot_word(8, 0)); }
};

// A system interrupt of `irq` bound to an event of this process.
struct Bound {
  DWORD sysintr = SYSINTR_UNDEFINED;
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  explicit Bound(DWORD irq) {
    EXPECT_TRUE(KernelIoControl(IOCTL_HAL_REQUEST_SYSINTR, &irq, 4, &sysintr, 4, nullptr));
    EXPECT_TRUE(InterruptInitialize(sysintr, event, nullptr, 0));
  }
  ~Bound() {
    InterruptDisable(sysintr);
    KernelIoControl(IOCTL_HAL_RELEASE_SYSINTR, &sysintr, 4, nullptr, 0, nullptr);
    CloseHandle(event);
  }
  bool signalled(DWORD ms) {
    const bool got = WaitForSingleObject(event, ms) == WAIT_OBJECT_0;
    if (got) InterruptDone(sysintr);
    return got;
  }
};

TEST_F(CehostSim, UsageAndBadCommandsNameWhatIsWrong) {
  imstest::expect_help_and_version("cehost-sim");
  imstest::expect_bad_invocations(
      "cehost-sim",
      {
          {{}, 2, "cehost-sim: no command (see cehost-sim --help)"},
          {{"bogus"}, 2, "unknown command: bogus"},
          {{"api", "128", "ready"}, 2, "api takes N ready|down"},
          {{"word", "6"}, 2, "multiple of 4 below 2048: 6"},
          {{"word", "2048"}, 2, "multiple of 4 below 2048"},
          {{"key", "press", "FROB"}, 2, "no such key: FROB"},
          {{"key", "hold", "5"}, 2, "key hold takes NAME|POS MS"},
          {{"reg", "0xFFFB5002"}, 2, "register address is a multiple of 4"},
          {{"reg", "0xFFFB5000", "=", "x"}, 2, "register value is a number"},
          {{"clock", "rate", "0"}, 2, "clock rate is a number above 0"},
          {{"time", "set", "2024-13-01T00:00:00"}, 2, "time takes set YYYY-MM-DDThh:mm:ss"},
          {{"cpu", "busy", "101"}, 2, "cpu takes busy PERCENT (0 to 100)"},
          {{"cpu", "idle", "5"}, 2, "cpu takes busy PERCENT (0 to 100)"},
          {{"event", "set"}, 2, "event takes create"},
          {{"event", "set", "X", "data"}, 2, "event data is a number"},
          {{"run", "a", "b"}, 2, "run takes [SCRIPT] [--idle MS]"},
          {{"journal", "--after"}, 2, "journal takes [--follow] [--after MS]"},
          {{"event", "set", "NoSuchEvent"}, 1, "no event NoSuchEvent"},
          {{"reg", "0x10000000"}, 1, "no block at 0x10000000"},
          {{"map", "fail", "0x10000000"}, 1, "no block at 0x10000000"},
          {{"wait", "word", "8", "2", "--timeout", "50"}, 1, "timed out waiting for word 8 = 2"},
          {{"state"}, 2, "is not a folder", {"CEHOST_ROOT=" + imstest::device_file()}},
      });
}

TEST_F(CehostSim, AScriptIsCheckedWholeBeforeAnythingRuns) {
  const std::string script = imstest::test_root() + "/bad.sim";
  const struct {
    std::string text;
    std::string reason;
  } cases[] = {
      {"word 8 5\nkey press NOKEY\n", "bad.sim line 2: no such key: NOKEY"},
      {"word 8 5\n\n# a comment\nsleep\n", "bad.sim line 4: sleep takes MS"},
      {"word 8 5\nrun\n", "bad.sim line 2: run cannot be in a script"},
      {"word 8 5\njournal --follow\n", "line 2: journal --follow cannot be in a script"},
      {"word 8 5\nstub \"\\Windows\\a b.exe stay\n", "line 2: a quote is not closed"},
      {"word 8 5\nevent set \x01\n", "line 2: a control character"},
  };
  for (const auto& c : cases) {
    std::ofstream(script) << c.text;
    imstest::ToolRun run = sim({"run", script});
    EXPECT_EQ(run.status, 2) << c.text;
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
    uint32_t word = 0;
    ASSERT_TRUE(hw::boot_word(8, &word));
    EXPECT_EQ(word, 0u) << "line 1 never ran: " << c.text;
  }
  imstest::ToolRun missing = sim({"run", imstest::test_root() + "/none.sim"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("none.sim"), std::string::npos) << missing.err;
}

// What the rows read with only `column` driven low, through a mapping of this process.
uint32_t rows_in_column(volatile ULONG* keys, unsigned column) {
  WRITE_REGISTER_ULONG(keys + hw::kKeyColumns / 4, 0xFFu & ~(1u << column));
  return READ_REGISTER_ULONG(keys + hw::kKeyRows / 4);
}

TEST_F(CehostSim, MatrixKeysShowInTheRowsOfTheirColumnAndRaiseTheMatrixInterrupt) {
  PHYSICAL_ADDRESS pa{};
  pa.QuadPart = hw::kKeyController;
  auto* keys = static_cast<volatile ULONG*>(MmMapIoSpace(pa, hw::kKeyControllerSize, FALSE));
  ASSERT_NE(keys, nullptr);
  Bound matrix(hw::kIrqKeyMatrix);
  const struct {
    const char* key;
    unsigned column, row;
  } cases[] = {{"5", 1, 2}, {"TALK", 5, 5}, {"END", 0, 7}, {"STAR", 3, 0}, {"VIDEO", 6, 7}, {"SIDEDOWN", 3, 7}, {"40", 5, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    ok({"key", "press", c.key});
    EXPECT_TRUE(matrix.signalled(2000)) << "a press raises the line";
    for (unsigned column = 0; column < 8; ++column)
      EXPECT_EQ(rows_in_column(keys, column), column == c.column ? (0xFFu & ~(1u << c.row)) : 0xFFu) << column;
    ok({"key", "release", c.key});
    // The release raises it too (a repeat may have come first while held).
    EXPECT_TRUE(matrix.signalled(2000));
    while (matrix.signalled(50)) {
    }
    EXPECT_EQ(rows_in_column(keys, c.column), 0xFFu);
  }
  // A held key raises the line again and again (every 10 ms of device time) until it is
  // released: the press and seven repeats come while it is held, however slowly this process
  // takes them; after the release the line repeats no more.
  ok({"key", "press", "1"});
  for (int signal = 0; signal < 8; ++signal) ASSERT_TRUE(matrix.signalled(20000)) << "signal " << signal;
  ok({"key", "release", "1"});
  EXPECT_TRUE(matrix.signalled(20000));
  for (const seam::IrqInfo& line : seam::irq_lines())
    if (line.irq == hw::kIrqKeyMatrix) {
      EXPECT_EQ(line.repeatMs, 0u) << "the line still repeats";
    }
  for (unsigned column = 0; column < 8; ++column) EXPECT_EQ(rows_in_column(keys, column), 0xFFu) << column;
  EXPECT_TRUE(cehost::device::journal_contains("sim key press 1"));
  MmUnmapIoSpace(const_cast<ULONG*>(keys), hw::kKeyControllerSize);
}

TEST_F(CehostSim, ActionAndSideKeysShowInTheirBanksAndRaiseTheirLines) {
  Bound action(hw::kIrqActionKey), sideB(hw::kIrqSideB), sideA(hw::kIrqSideA);
  auto data_in = [](uint32_t bank) {
    std::string out = ok({"reg", std::to_string(bank + seam::kGpioDataIn)});
    return static_cast<uint32_t>(std::stoul(out.substr(out.find("= ") + 2), nullptr, 16));
  };
  const struct {
    std::vector<std::string> command;
    uint32_t keys, sideBBits;
    bool action, b, a;
  } steps[] = {
      {{"action", "press"}, hw::kActionKeyBit, 0, true, false, false},
      {{"action", "release"}, 0, 0, true, false, false},
      {{"side", "down"}, 0, hw::kSideBBit, false, true, false},
      {{"side", "release"}, 0, 0, false, true, false},
      {{"side", "up"}, hw::kSideABit, 0, false, false, true},
      {{"side", "release"}, 0, 0, false, false, true},
      {{"action", "hold", "100"}, 0, 0, true, false, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.command[0] + " " + s.command[1]);
    ok(s.command);
    EXPECT_EQ(data_in(hw::kGpioKeys), s.keys);
    EXPECT_EQ(data_in(hw::kGpioSideB) & hw::kSideBBit, s.sideBBits);
    EXPECT_EQ(action.signalled(s.action ? 2000 : 50), s.action);
    EXPECT_EQ(sideB.signalled(s.b ? 2000 : 50), s.b);
    EXPECT_EQ(sideA.signalled(s.a ? 2000 : 50), s.a);
  }
}

TEST_F(CehostSim, HeadsetTheBootPageRegistersAndMappingsAreSharedWithThisProcess) {
  ok({"headset", "plug"});
  DWORD plugged = 0;
  ASSERT_EQ(RegistryGetDWORD(HKEY_LOCAL_MACHINE, u"System\\State\\Hardware", u"Headset", &plugged), S_OK);
  EXPECT_EQ(plugged, 1u);
  EXPECT_EQ(ok({"reg", "0xFFFBBC2C"}), "0xFFFBBC2C = 0x00000000\n") << "bit 8 low while plugged";
  ok({"headset", "unplug"});
  EXPECT_EQ(ok({"reg", "0xFFFBBC2C"}), "0xFFFBBC2C = 0x00000100\n");

  // The boot page: written by the tool, read here by plain loads, and back.
  PHYSICAL_ADDRESS pa{};
  pa.QuadPart = hw::kBootPage;
  auto* page = static_cast<volatile ULONG*>(MmMapIoSpace(pa, hw::kBootPageSize, FALSE));
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(ok({"word", "8"}), "0\n") << "zero at first";
  ok({"word", "8", "128"});
  EXPECT_EQ(page[2], 128u);
  page[0] = 1;
  EXPECT_EQ(ok({"word", "0"}), "1\n");
  page[2] = 0;
  std::thread writer([page] {
    Sleep(200);  // most likely once the tool waits; a word already 2 ends its wait at once all the same
    page[2] = 2;
  });
  EXPECT_EQ(sim({"wait", "word", "8", "2", "--timeout", "5000"}).status, 0);
  writer.join();
  MmUnmapIoSpace(const_cast<ULONG*>(page), hw::kBootPageSize);

  // Registers through the models; a block made to fail refuses this process's mapping.
  // A write says what it wrote apart from what the register reads back: the set and clear
  // registers of a GPIO bank read 0 whatever was written.
  EXPECT_EQ(ok({"reg", "0xFFFEC000", "=", "0x5A5A"}), "0xFFFEC000: wrote 0x00005A5A, reads back 0x00005A5A\n");
  EXPECT_EQ(ok({"reg", "0xFFFEC000", "set", "0x0101"}), "0xFFFEC000: set bits 0x00000101, reads back 0x00005B5B\n");
  EXPECT_EQ(ok({"reg", "0xFFFEC000", "clear", "0x5A00"}),
            "0xFFFEC000: cleared bits 0x00005A00, reads back 0x0000015B\n");
  EXPECT_EQ(ok({"reg", "0xFFFEC000"}), "0xFFFEC000 = 0x0000015B\n");
  EXPECT_EQ(ok({"reg", "0xFFFBB4F0", "=", "0x80"}), "0xFFFBB4F0: wrote 0x00000080, reads back 0x00000000\n");
  EXPECT_TRUE(hw::vibrator_on());
  EXPECT_TRUE(state_has("vibrator on"));
  EXPECT_EQ(ok({"reg", "0xFFFBB430"}), "0xFFFBB430 = 0x00000080\n") << "data-out holds the bit";
  ok({"reg", "0xFFFBB4B0", "=", "0x80"});
  ok({"map", "fail", "0xFFFBBC00"});
  pa.QuadPart = hw::kGpioHeadset;
  EXPECT_EQ(MmMapIoSpace(pa, seam::kGpioBankSize, FALSE), nullptr);
  EXPECT_TRUE(state_has("block 0xFFFBBC00 244 GPIO: in 0x00000100 out 0x00000000 fails"));
  ok({"map", "ok", "0xFFFBBC00"});
  PVOID bank = MmMapIoSpace(pa, seam::kGpioBankSize, FALSE);
  EXPECT_NE(bank, nullptr);
  EXPECT_TRUE(state_has("block 0xFFFBBC00 244 GPIO: in 0x00000100 out 0x00000000 mapped 1"));
  MmUnmapIoSpace(bank, seam::kGpioBankSize);
}

// BKLState as the backlight's state makes it: the set state (or the user's activity when
// unset) raised by held requirements.
TEST_F(CehostSim, BacklightStateFollowsSetStateUserActivityAndRequirements) {
  char16_t bkl[] = u"BKL1:";
  auto bkl_state = [] {
    DWORD v = 99;
    RegistryGetDWORD(HKEY_LOCAL_MACHINE, u"\\Drivers\\BuiltIn\\Battery", u"BKLState", &v);
    return v;
  };
  HANDLE requirement = 0;
  const struct {
    const char* what;
    std::function<void()> act;
    DWORD expected;
  } steps[] = {
      {"inactive, unset", [] { ok({"user", "inactive"}); }, 0},
      {"active, unset", [] { ok({"user", "active"}); }, 1},
      {"set D4", [&] { SetDevicePower(bkl, POWER_NAME, D4); }, 0},
      {"set D2", [&] { SetDevicePower(bkl, POWER_NAME, D2); }, 1},
      {"set D3", [&] { SetDevicePower(bkl, POWER_NAME, D3); }, 0},
      {"requirement D0", [&] { requirement = SetPowerRequirement(bkl, D0, POWER_NAME, nullptr, 0); }, 1},
      {"released", [&] { ReleasePowerRequirement(requirement); }, 0},
      {"back to the power manager while active", [&] { SetDevicePower(bkl, POWER_NAME, PwrDeviceUnspecified); }, 1},
      {"inactive again", [] { ok({"user", "inactive"}); }, 0},
      {"backlight on (written directly)", [] { ok({"backlight", "on"}); }, 1},
      {"backlight off", [] { ok({"backlight", "off"}); }, 0},
  };
  for (const auto& s : steps) {
    s.act();
    EXPECT_EQ(bkl_state(), s.expected) << s.what;
  }
  EXPECT_TRUE(state_has("user inactive"));
  EXPECT_TRUE(state_has("backlight BKL1: D4 BKLState 0"));
  ok({"device", "BKL1:", "fail"});
  EXPECT_EQ(SetDevicePower(bkl, POWER_NAME, D0), static_cast<DWORD>(ERROR_GEN_FAILURE));
  EXPECT_EQ(SetPowerRequirement(bkl, D0, POWER_NAME, nullptr, 0), 0u);
  EXPECT_TRUE(state_has("device BKL1: fails"));
  ok({"device", "bkl1:", "ok"});
  EXPECT_EQ(SetDevicePower(bkl, POWER_NAME, D0), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(SetDevicePower(bkl, POWER_NAME, static_cast<CEDEVICE_POWER_STATE>(-2)),
            static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  ok({"power", "suspend"});
  DWORD flags = 0;
  WCHAR name[16];
  EXPECT_EQ(GetSystemPowerState(name, 16, &flags), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(flags, POWER_STATE_SUSPEND);
  EXPECT_EQ(std::u16string(name), u"suspend");
  ok({"power", "resume"});
  EXPECT_EQ(GetSystemPowerState(name, 16, &flags), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(flags, POWER_STATE_ON);
  EXPECT_EQ(GetSystemPowerState(name, 2, &flags), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

// An I/O control on a stream device of this process; the last error when it fails.
DWORD control(const char16_t* device, DWORD code, const void* in, DWORD inSize, DWORD outSize) {
  HANDLE h = CreateFileW(device, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, 0);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD out[64] = {}, returned = 0;
  const BOOL done = DeviceIoControl(h, code, const_cast<void*>(in), inSize, outSize ? out : nullptr, outSize,
                                    &returned, nullptr);
  const DWORD error = done ? ERROR_SUCCESS : GetLastError();
  CloseHandle(h);
  return error;
}

TEST_F(CehostSim, StreamDevicesTakeTheirControlsAndShowTheResult) {
  const DWORD on = 1, off = 0, two = 2;
  char16_t client[128] = u"Mass_Storage_Class";
  char16_t unterminated[128];
  for (auto& c : unterminated) c = u'A';
  const struct {
    const char16_t* device;
    DWORD code;
    const void* in;
    DWORD inSize, outSize;
    DWORD error;
    const char* state;  // a line of cehost-sim state afterwards, or null
  } cases[] = {
      {u"SPK1:", 0x8002201C, &on, 4, 4, ERROR_SUCCESS, "speaker on"},
      {u"spk1:", 0x8002201C, &off, 4, 4, ERROR_SUCCESS, "speaker off"},
      {u"SPK1:", 0x8002201C, &two, 4, 4, ERROR_INVALID_PARAMETER, nullptr},
      {u"SPK1:", 0x8002201C, &on, 2, 4, ERROR_INVALID_PARAMETER, nullptr},
      {u"SPK1:", 0x8002201C, &on, 4, 0, ERROR_INVALID_PARAMETER, nullptr},
      {u"SPK1:", 0x80022018, &on, 4, 4, ERROR_INVALID_PARAMETER, nullptr},
      {u"BAG0:", 1, nullptr, 0, 4, ERROR_SUCCESS, "audio gateway on"},
      {u"BAG0:", 2, nullptr, 0, 4, ERROR_SUCCESS, "audio gateway off"},
      {u"BAG0:", 3, nullptr, 0, 4, ERROR_INVALID_PARAMETER, nullptr},
      {u"BAG0:", 1, &on, 4, 4, ERROR_INVALID_PARAMETER, nullptr},
      {u"UFN1:", 0x220010, client, 256, 0, ERROR_SUCCESS, "selected \"Mass_Storage_Class\""},
      {u"UFN1:", 0x220018, client, 256, 0, ERROR_SUCCESS, "client \"Mass_Storage_Class\""},
      {u"UFN1:", 0x220018, client, 128, 0, ERROR_INVALID_PARAMETER, nullptr},
      {u"UFN1:", 0x220018, unterminated, 256, 0, ERROR_INVALID_PARAMETER, nullptr},
      {u"UFN1:", 0x220014, client, 256, 0, ERROR_INVALID_PARAMETER, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(to_utf8(c.device) + " " + std::to_string(c.code));
    EXPECT_EQ(control(c.device, c.code, c.in, c.inSize, c.outSize), c.error);
    if (c.state) {
      EXPECT_TRUE(state_has(c.state));
    }
  }
  EXPECT_TRUE(cehost::device::journal_contains("UFN1: 0x220018 \"Mass_Storage_Class\""));
  ok({"device", "SPK1:", "fail"});
  EXPECT_EQ(control(u"SPK1:", 0x8002201C, &on, 4, 4), static_cast<DWORD>(ERROR_DEV_NOT_EXIST));
  EXPECT_EQ(control(u"BAG0:", 1, nullptr, 0, 4), static_cast<DWORD>(ERROR_SUCCESS)) << "only SPK1: fails";
  ok({"device", "SPK1:", "ok"});
  EXPECT_EQ(control(u"SPK1:", 0x8002201C, &on, 4, 4), static_cast<DWORD>(ERROR_SUCCESS));
  HANDLE h = CreateFileW(u"SPK1:", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, 0);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE) << "a device is only opened";
}

TEST_F(CehostSim, PlatformStateApiTimeAndClock) {
  ok({"api", "21", "ready"});
  EXPECT_TRUE(IsAPIReady(21));
  ok({"api", "21", "down"});
  EXPECT_FALSE(IsAPIReady(21));
  ok({"time", "set", "2030-02-03T04:05:06"});
  SYSTEMTIME st;
  GetSystemTime(&st);
  EXPECT_EQ(st.wYear, 2030);
  EXPECT_EQ(st.wMonth, 2);
  EXPECT_EQ(st.wDay, 3);
  EXPECT_EQ(st.wHour, 4);
  ok({"clock", "rate", "0.000000001"});
  ok({"clock", "tick", "5000"});
  EXPECT_EQ(GetTickCount(), 5000u);
  ok({"clock", "advance", "250"});
  EXPECT_EQ(GetTickCount(), 5250u);
  ok({"cpu", "busy", "100"});
  const DWORD idle = GetIdleTime();
  ok({"clock", "advance", "1000"});
  EXPECT_EQ(GetIdleTime(), idle) << "all busy: no idle time";
  ok({"cpu", "busy", "0"});
  EXPECT_TRUE(state_has("clock tick 6250 rate 1e-09 date 2030-02-03T04:"));
  ok({"clock", "rate", "1"});

  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, u"Zeft/TestEvent");
  ok({"event", "set", "Zeft/TestEvent", "7"});
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(GetEventData(event), 7u);
  ok({"event", "reset", "Zeft/TestEvent"});
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  CloseHandle(event);
}

// Starts `cePath` through the program map; its exit code, or STILL_ACTIVE when it still runs
// after `ms`.
DWORD start(const char16_t* cePath, const char16_t* commandLine, DWORD ms, HANDLE* process = nullptr) {
  std::u16string line = commandLine;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(cePath, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi)) return 0xDEAD;
  CloseHandle(pi.hThread);
  WaitForSingleObject(pi.hProcess, ms);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  if (process) {
    *process = pi.hProcess;
  } else {
    CloseHandle(pi.hProcess);
  }
  return code;
}

TEST_F(CehostSim, StubsStandForTheOutsideProgramsAndStayWhenMarked) {
  ASSERT_EQ(imstest::run_program(imstest::bin_path("cehost-shell"), {"map", "--defaults", IMS_BIN_DIR}), 0);
  const struct {
    const char16_t* path;
    const char16_t* args;
    const char* line;
  } programs[] = {
      {u"\\Windows\\tonepulse.exe", u"1", "stub \\Windows\\tonepulse.exe \"1\""},
      {u"\\Windows\\Clocksync.exe", u"", "stub \\Windows\\Clocksync.exe \"\""},
      {u"\\windows\\Nestra.exe", u"ADDICON", "stub \\windows\\Nestra.exe \"ADDICON\""},
      {u"\\Windows\\shlock.exe", u"1", "stub \\Windows\\shlock.exe \"1\""},
      {u"\\Windows\\QuickLauncher.exe", u"", "stub \\Windows\\QuickLauncher.exe \"\""},
      {u"\\Windows\\pixodsys.exe", u"-case 3", "stub \\Windows\\pixodsys.exe \"-case 3\""},
      {u"kvlogflush.exe", u"", "stub \\Windows\\kvlogflush.exe \"\""},
  };
  for (const auto& p : programs) {
    EXPECT_EQ(start(p.path, p.args, 10000), 0u) << p.line;
    EXPECT_TRUE(cehost::device::journal_contains(p.line)) << p.line;
  }
  // The shortcuts open their targets, with the caller's parameters after the shortcut's.
  for (const char16_t* shortcut : {u"\\Windows\\Task Manager.lnk", u"\\windows\\VRDSMSApp.lnk", u"\\Windows\\wipi.lnk"}) {
    SHELLEXECUTEINFO info{};
    info.cbSize = sizeof info;
    info.lpFile = shortcut;
    info.lpParameters = u"-Key -WriteMsg";
    EXPECT_TRUE(ShellExecuteEx(&info)) << to_utf8(shortcut);
  }
  EXPECT_TRUE(imstest::journal_shows("stub \\Windows\\TaskManager.exe \"-Key -WriteMsg\"", 10000));
  EXPECT_TRUE(imstest::journal_shows("stub \\Windows\\VRDSMSApp.exe \"-Key -WriteMsg\"", 10000));
  EXPECT_TRUE(imstest::journal_shows("stub \\Windows\\wipi.exe \"-Key -WriteMsg\"", 10000));

  // The shell library the keypad loads at run time journals what it is asked.
  HMODULE ayg = LoadLibraryW(u"aygshell.dll");
  ASSERT_NE(ayg, 0u);
  auto exitWindows = reinterpret_cast<BOOL (*)(UINT, DWORD)>(GetProcAddressW(ayg, u"ExitWindowsEx"));
  ASSERT_NE(exitWindows, nullptr);
  EXPECT_TRUE(exitWindows(8, 0));
  EXPECT_TRUE(cehost::device::journal_contains("ExitWindowsEx 8 0"));
  FreeLibrary(ayg);

  ok({"stub", "\\Windows\\cprog.exe", "stay"});
  EXPECT_TRUE(state_has("stub \\windows\\cprog.exe stay"));
  HANDLE cprog = 0;
  EXPECT_EQ(start(u"\\Windows\\cprog.exe", u"", 300, &cprog), STILL_ACTIVE);
  EXPECT_TRUE(TerminateProcess(cprog, 0));
  EXPECT_EQ(WaitForSingleObject(cprog, 5000), WAIT_OBJECT_0);
  CloseHandle(cprog);
  ok({"stub", "\\Windows\\cprog.exe", "exit"});
  EXPECT_EQ(start(u"\\Windows\\cprog.exe", u"", 10000), 0u);
}

// The platform's outside parts while a run lasts, at twenty times real time.
class CehostSimRun : public CehostSim {
 protected:
  // The user active, as a device starts (an earlier case may have made the user inactive).
  void SetUp() override {
    CehostSim::SetUp();
    ASSERT_TRUE(power::set_user_active(true));
    clock_set_rate(20);
  }
  void TearDown() override { clock_set_rate(1); }

  // A script that makes the two user-activity events, for a run to start with.
  static std::string activity_script() {
    const std::string script = imstest::test_root() + "/activity.sim";
    std::ofstream(script) << "event create PowerManager/UserActivity_Active manual\n"
                             "event create PowerManager/UserActivity_Inactive manual\n";
    return script;
  }
  // Opens the two events once the run has made them.
  static bool open_activity_events(HANDLE* active, HANDLE* inactive) {
    return imstest::eventually([&] {
      return (*active = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"PowerManager/UserActivity_Active")) != 0 &&
             (*inactive = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"PowerManager/UserActivity_Inactive")) != 0;
    }, 10000);
  }
};

TEST_F(CehostSimRun, TheBootScriptMakesThePlatformReadyAndCompletesTheBootAfterWordTwo) {
  imstest::ChildProcess run(imstest::bin_path("cehost-sim"), {"run"});
  ASSERT_TRUE(run.wait_for_output("running ", kToolMs));
  ASSERT_TRUE(imstest::eventually([] { return IsAPIReady(16) && IsAPIReady(17) && IsAPIReady(21); }, 10000));
  for (const char16_t* name : {u"SYSTEM/ShellAPIReady", u"SYSTEM/GweApiSetReady", u"All_Awake"}) {
    HANDLE h = 0;
    ASSERT_TRUE(imstest::eventually([&] { return (h = OpenEventW(EVENT_ALL_ACCESS, FALSE, name)) != 0; }, 10000))
        << to_utf8(name);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0) << "manual and set: " << to_utf8(name);
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
    CloseHandle(h);
  }
  // The user starts active. The script makes the two events one after the other.
  HANDLE active = 0, inactive = 0;
  ASSERT_TRUE(imstest::eventually([&] {
    return (active = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"PowerManager/UserActivity_Active")) != 0;
  }, 10000));
  ASSERT_TRUE(imstest::eventually([&] {
    return (inactive = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"PowerManager/UserActivity_Inactive")) != 0;
  }, 10000));
  EXPECT_EQ(WaitForSingleObject(active, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(inactive, 0), WAIT_TIMEOUT);
  // The home screen is ready 2 s (of device time) after the start.
  HANDLE home = 0;
  ASSERT_TRUE(imstest::eventually([&] { return (home = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"OEM/HomeScreenReady")) != 0; }, 10000));
  EXPECT_EQ(WaitForSingleObject(home, 0), WAIT_OBJECT_0);
  CloseHandle(home);
  // The device manager's 2 in word 8 completes the boot with 128.
  uint32_t word = 0;
  EXPECT_TRUE(hw::boot_word(8, &word) && word == 0);
  ASSERT_TRUE(hw::set_boot_word(8, 2));
  EXPECT_TRUE(imstest::eventually([&] { return hw::boot_word(8, &word) && word == 128; }, 10000)) << word;
  EXPECT_TRUE(imstest::journal_shows("sim script done", 10000));
  EXPECT_EQ(stop(run), 0);
  // What the run held is gone with it.
  EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, u"SYSTEM/ShellAPIReady"), 0u);
  CloseHandle(active);
  CloseHandle(inactive);
}

TEST_F(CehostSimRun, WithoutWordTwoTheBootStopsShortOfOneTwentyEightAndSaysSo) {
  const std::string script = imstest::test_root() + "/short.sim";
  std::ofstream(script) << "wait word 8 2 --timeout 1000\nword 8 128\n";
  imstest::ChildProcess run(imstest::bin_path("cehost-sim"), {"run", script}, false, true);
  ASSERT_TRUE(run.wait_for_output("running ", kToolMs));
  std::string said;
  EXPECT_TRUE(run.wait_for_output("line 1: timed out waiting for word 8 = 2\n", kToolMs, &said)) << said;
  EXPECT_EQ(stop(run), 1) << "a run whose script timed out ends with 1";
  // The run has ended: the script's next line did not run after the time-out.
  uint32_t word = 7;
  EXPECT_TRUE(hw::boot_word(8, &word));
  EXPECT_EQ(word, 0u);
}

// A run stopped while its script waits says where it left the script, not that the wait timed
// out, and ends as a stopped run does.
TEST_F(CehostSimRun, AStopBeforeTheScriptEndsSaysSoAndIsNoTimeOut) {
  const std::string script = imstest::test_root() + "/waits.sim";
  std::ofstream(script) << "wait word 8 2 --timeout 600000\nword 8 128\n";
  imstest::ChildProcess run(imstest::bin_path("cehost-sim"), {"run", script}, false, true);
  ASSERT_TRUE(run.wait_for_output("running ", kToolMs));
  kill(run.pid(), SIGTERM);
  std::string said;
  EXPECT_TRUE(run.wait_for_output("line 1: stopped before the script ended\n", kToolMs, &said)) << said;
  EXPECT_EQ(run.wait(kToolMs), 0);
  said += run.read_available();
  EXPECT_EQ(said.find("timed out"), std::string::npos) << said;
}

// A request for the serial path as the handset's services make it: pulse with the request
// as event data, wait 500 ms, then up to 5 s for the answer.
bool request_serial_path(DWORD value) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, u"Evt_Request_Change_UART_Path");
  SetEventData(event, value);
  PulseEvent(event);
  Sleep(500);  // the services' own pause before they wait for the answer
  const bool answered = WaitForSingleObject(event, 5000) == WAIT_OBJECT_0;
  CloseHandle(event);
  return answered;
}

TEST_F(CehostSimRun, SerialPathRequestsAreAnsweredAndTheAnswerIsNeverTakenBack) {
  const std::string script = imstest::test_root() + "/empty.sim";
  std::ofstream(script) << "# nothing\n";
  imstest::ChildProcess run(imstest::bin_path("cehost-sim"), {"run", script});
  ASSERT_TRUE(run.wait_for_output("running ", kToolMs));
  ASSERT_TRUE(imstest::eventually([] { return cehost::device::journal_contains("sim script done"); }, 10000));
  // A pulse finds only a thread that waits at that moment: each request goes once the
  // answerer waits on the event again.
  HANDLE uart = CreateEventW(nullptr, FALSE, FALSE, u"Evt_Request_Change_UART_Path");
  ASSERT_NE(uart, 0u);
  for (DWORD value : {1u, 2u, 1u}) {
    ASSERT_TRUE(imstest::eventually([&] { return cehost::waiting_threads(uart) == 1; }, 20000)) << value;
    EXPECT_TRUE(request_serial_path(value)) << value;
    EXPECT_TRUE(imstest::journal_shows("UART path request " + std::to_string(value), 5000));
  }
  CloseHandle(uart);
  EXPECT_FALSE(cehost::device::journal_contains("UART path answer not taken"));
  EXPECT_EQ(stop(run), 0);
}

TEST_F(CehostSimRun, ActivityMakesTheUserActiveAndIdleTimeInactive) {
  RegistrySetString(HKEY_LOCAL_MACHINE, u"SYSTEM\\GWE", u"ActivityEvent", u"Test/Activity");
  imstest::ChildProcess run(imstest::bin_path("cehost-sim"), {"run", activity_script(), "--idle", "2000"});
  ASSERT_TRUE(run.wait_for_output("running ", kToolMs));
  HANDLE active = 0, inactive = 0;
  ASSERT_TRUE(open_activity_events(&active, &inactive));
  // 2 s of device time without activity (0.1 s here) make the user inactive. The waits' bounds
  // (device time, 30 s here) only end a hang.
  EXPECT_EQ(WaitForSingleObject(inactive, 600000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(active, 0), WAIT_TIMEOUT);
  EXPECT_FALSE(power::user_active());
  // With the device clock all but stopped, no idle time can pass between the activity and the
  // look at the events: the activity alone makes the user active.
  clock_set_rate(0.0001);
  HANDLE activity = CreateEventW(nullptr, FALSE, FALSE, u"Test/Activity");
  SetEvent(activity);
  CloseHandle(activity);
  EXPECT_TRUE(imstest::eventually([&] { return WaitForSingleObject(active, 0) == WAIT_OBJECT_0; }, 20000));
  EXPECT_EQ(WaitForSingleObject(inactive, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(imstest::journal_shows("user activity", 5000));
  // And inactive again after the next idle time.
  clock_set_rate(20);
  EXPECT_EQ(WaitForSingleObject(inactive, 600000), WAIT_OBJECT_0);
  CloseHandle(active);
  CloseHandle(inactive);
  EXPECT_EQ(stop(run), 0);
}

// With the device clock all but stopped, a user state another process sets reaches a run at once
// and shows in the activity events. The waits here are in real time.
TEST_F(CehostSimRun, AUserStateSetElsewhereReachesTheRunWithoutARoundOfTheClock) {
  imstest::ChildProcess run(imstest::bin_path("cehost-sim"), {"run", activity_script()});
  ASSERT_TRUE(run.wait_for_output("running ", kToolMs));
  HANDLE active = 0, inactive = 0;
  ASSERT_TRUE(open_activity_events(&active, &inactive));
  // The run shows the active user once it has both events.
  ASSERT_TRUE(imstest::eventually([&] { return WaitForSingleObject(active, 0) == WAIT_OBJECT_0; }, 20000));
  clock_set_rate(0.0001);  // a second of device time takes hours

  ASSERT_TRUE(power::set_user_active(false));
  EXPECT_TRUE(imstest::eventually([&] { return WaitForSingleObject(inactive, 0) == WAIT_OBJECT_0; }, 20000))
      << "a user state set by another process";
  EXPECT_EQ(WaitForSingleObject(active, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  CloseHandle(active);
  CloseHandle(inactive);
  clock_set_rate(20);
  EXPECT_EQ(stop(run), 0);
}

// With the device clock all but stopped, the end of a process that held the backlight gives
// BKLState back at once: the run follows the holder and sweeps its requirement when it ends. The
// waits here are in real time.
TEST_F(CehostSimRun, AnEndedHoldersRequirementIsSweptWithoutARoundOfTheClock) {
  char16_t bkl[] = u"BKL1:";
  ASSERT_EQ(SetDevicePower(bkl, POWER_NAME, PwrDeviceUnspecified), static_cast<DWORD>(ERROR_SUCCESS));
  imstest::ChildProcess run(imstest::bin_path("cehost-sim"), {"run", activity_script()});
  ASSERT_TRUE(run.wait_for_output("running ", kToolMs));
  HANDLE active = 0, inactive = 0;
  ASSERT_TRUE(open_activity_events(&active, &inactive));
  ASSERT_TRUE(imstest::eventually([&] { return WaitForSingleObject(active, 0) == WAIT_OBJECT_0; }, 20000));
  clock_set_rate(0.0001);  // a second of device time takes hours
  auto bkl_state = [] {
    DWORD v = 99;
    RegistryGetDWORD(HKEY_LOCAL_MACHINE, u"\\Drivers\\BuiltIn\\Battery", u"BKLState", &v);
    return v;
  };
  // The run may refresh at the same moment (it saw the notice): the state stands as set here.
  ASSERT_TRUE(power::set_user_active(false));
  EXPECT_EQ(bkl_state(), 0u) << "inactive, nothing held";

  const WCHAR program[] = u"\\Windows\\PowerHolder.exe";
  ASSERT_TRUE(device::map_set(program, imstest::bin_path("cehost-test-program")));
  const int64_t mark = imstest::journal_mark();
  PROCESS_INFORMATION pi{};
  WCHAR line[] = u"hold";
  ASSERT_TRUE(CreateProcessW(program, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
  ASSERT_TRUE(imstest::eventually([&] { return device::journal_contains("test-program holding", mark); }));
  EXPECT_EQ(bkl_state(), 1u) << "the holder holds the backlight at D0";
  ASSERT_TRUE(TerminateProcess(pi.hProcess, 1));
  ASSERT_TRUE(imstest::eventually([&] { return WaitForSingleObject(pi.hProcess, 0) == WAIT_OBJECT_0; }, 20000));
  EXPECT_TRUE(imstest::eventually([&] { return bkl_state() == 0; }, 20000)) << "the holder's requirement stayed";
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  CloseHandle(active);
  CloseHandle(inactive);
  clock_set_rate(20);
  EXPECT_EQ(stop(run), 0);
}

TEST_F(CehostSim, TwentyRunsLeaveNothingBehind) {
  const std::string script = imstest::test_root() + "/hold.sim";
  std::ofstream(script) << "event create Test/Held manual set\napi 21 ready\n";
  for (int i = 0; i < 20; ++i) {
    imstest::ChildProcess run(imstest::bin_path("cehost-sim"), {"run", script});
    ASSERT_TRUE(run.wait_for_output("running ", kToolMs)) << i;
    ASSERT_TRUE(imstest::eventually([] { return cehost::device::journal_contains("sim script done"); }, 10000));
    ASSERT_EQ(stop(run), 0) << i << ": a leak or a sanitizer report ends it otherwise";
    EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, u"Test/Held"), 0u) << i;
    EXPECT_EQ(OpenEventW(EVENT_ALL_ACCESS, FALSE, u"Evt_Request_Change_UART_Path"), 0u) << i;
  }
  for (const seam::BlockInfo& b : seam::blocks()) EXPECT_EQ(b.mappings, 0u) << b.name;
  for (const seam::IrqInfo& l : seam::irq_lines()) EXPECT_EQ(l.sysintr, 0u) << l.name;
}

TEST_F(CehostSim, JournalMergesTheDeviceWaveAndInputJournals) {
  ok({"word", "4", "9"});
  HANDLE out = 0;
  const WAVEFORMATEX pcm{WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};
  ASSERT_EQ(waveOutOpen(&out, 0, &pcm, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
  waveOutClose(out);
  keybd_event(0x35, 0, 0, 0);
  const std::string all = ok({"journal"});
  const std::string pid = std::to_string(getpid());
  EXPECT_NE(all.find(" device boot page word 4 = 9\n"), std::string::npos) << all;
  EXPECT_NE(all.find(" " + pid + " wave 0x"), std::string::npos) << all;
  EXPECT_NE(all.find(" " + pid + " input 0x35 down"), std::string::npos) << all;
  // Every line is TIME PID SOURCE TEXT, in time order.
  std::istringstream lines(all);
  unsigned long long last = 0;
  for (std::string line; std::getline(lines, line);) {
    unsigned long long time = 0;
    long long linePid = 0;
    char source[16] = {};
    ASSERT_EQ(sscanf(line.c_str(), "%llu %lld %15s", &time, &linePid, source), 3) << line;
    EXPECT_GE(time, last) << line;
    last = time;
  }
  EXPECT_EQ(ok({"journal", "--after", std::to_string(last)}), "");

  // From the device time now: an earlier test of the process may have set the clock back,
  // leaving older lines with later times.
  const uint64_t now = cehost::clock_ms();
  imstest::ChildProcess follow(imstest::bin_path("cehost-sim"), {"journal", "--follow", "--after", std::to_string(now - 1)});
  // A first line shown says the follower has read the journal: the next is written while it
  // follows.
  ok({"word", "4", "77"});
  std::string seen;
  ASSERT_TRUE(follow.wait_for_output("boot page word 4 = 77", 10000, &seen)) << seen;
  ok({"word", "4", "10"});
  EXPECT_TRUE(follow.wait_for_output("boot page word 4 = 10", 10000, &seen)) << seen;
  EXPECT_EQ(stop(follow), 0);
}

}  // namespace

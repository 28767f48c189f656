// libZeftSvcs.so loaded as a program loads it: its exports, its entry point and the register
// blocks, the lights, vibrator, USB switch and headset, the blinkers and the system-on hold,
// the readiness waits, ending a program, the registry flush, and load/unload cycles.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdio>
#include <cstring>
#include <set>
#include <thread>

#include "cehost/handset_hw.h"
#include "cehost/host.h"
#include "cehost/power.h"
#include "cehost/seam.h"
#include "device_helpers.h"
#include "proc_counts.h"
#include "test_support.h"
#include "zeft_test_support.h"

namespace {

using namespace zefttest;
using cehost::device::journal_contains;

// The list is checked both ways below: each name must resolve, and the library's dynamic symbols
// must be exactly these plus DllMain. A service added to or dropped from the library therefore
// needs its name changed here and the count of 60 in the first test changed with it.
const std::vector<std::string> kServices = {
    "ZeftBacklightOn", "ZeftBacklightOff", "ZeftBacklightBlink", "ZeftBacklightBlinkOn", "ZeftBacklightBlinkOff",
    "ZeftKeyLightOn", "ZeftKeyLightOff", "ZeftKeyLightBlink", "ZeftKeyLightBlinkOn", "ZeftKeyLightBlinkOff",
    "ZeftVibOn", "ZeftVibOff", "ZeftVibBlink", "ZeftVibBlinkOn", "ZeftVibBlinkOff",
    "ZeftUSBtoPDA", "ZeftUSBtoPhone", "ZeftUSBOFF", "ZeftIsHeadsetIn",
    "ZeftMaintainSystemOn", "ZeftReleaseSystemOn", "ZeftRelaseBaseBand",
    "ZeftWaitShellReady", "ZeftWaitHomeReady", "ZeftGetHomeReadyEvent", "ZeftGetWaitHomeMaxMsTimeout",
    "ZeftIsShellReady", "ZeftIsGWESReady", "ZeftDPASleep", "ZeftPDAWakeupEvent", "ZeftKillProcess", "ZeftFlush",
    "ZeftSetAudioPath", "ZeftGetVoipSoundPath", "ZeftGetVideoCallSoundPath", "ZeftIsBluetoothActive",
    "ZeftIsVideoCallActive", "ZeftIsVoipCallActive",
    "ZeftOrtelGetIMEI", "ZeftSetSoundPathStatus", "ZeftSetSpeakerPhoneStatus", "ZeftSetSoundPath", "ZeftIsRadioMode",
    "ZeftIsRadioOn", "ZeftGetRadioStates", "ZeftIsDataCall", "ZeftIsFakeNetwork", "ZeftIsIncommingCall",
    "ZeftGetActiveGetCallCount", "ZeftSetRTCBackupTime", "ZeftSetPowerCompensation", "ZeftPhoneBootWithNOSIM",
    "ZeftPhoneCBConfig", "ZeftPhoneService", "ZeftPhoneBootWithoutUnlocked", "ZeftSetupMacAddress_Bluetooth",
    "ZeftSetupMacAddress_WiFI", "ZeftGetDisplayIconInfo", "ZeftSetMemoryStatus", "ZeftIsMannerMode",
};

using ZeftSvcs = Library;

TEST_F(ZeftSvcs, ExportsItsServicesAndEntryPointByPlainNameAndNothingElse) {
  // Counting through a set catches a name entered twice: 60 entries with one repeated would give
  // 59.
  ASSERT_EQ(std::set<std::string>(kServices.begin(), kServices.end()).size(), 60u);
  for (const std::string& name : kServices) EXPECT_NE(GetProcAddressA(module_, name.c_str()), nullptr) << name;
  // The plain dynamic loader finds each name too.
  void* library = dlopen((std::string(IMS_LIB_DIR) + "/libZeftSvcs.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  // RTLD_NOLOAD gives a handle only when the library is already in the process, so a null here
  // means the fixture's copy was not loaded from this path. It still takes a reference, which
  // dlclose gives back below.
  ASSERT_NE(library, nullptr);
  for (const std::string& name : kServices) EXPECT_NE(dlsym(library, name.c_str()), nullptr) << name;
  EXPECT_NE(dlsym(library, "DllMain"), nullptr);
  dlclose(library);
  std::string out;
  // Looking names up can show that a service is there but not that something extra is. nm lists
  // what the file itself defines for the dynamic linker, leaving out the symbols it imports from
  // elsewhere.
  ASSERT_EQ(imstest::run_program("/usr/bin/nm", {"-D", "--defined-only", std::string(IMS_LIB_DIR) + "/libZeftSvcs.so"}, &out), 0);
  std::set<std::string> exported;
  char type = 0, name[256];
  // Reads nm's output a line at a time. A line such as "0000000000001a30 T ZeftVibOn" gives three
  // fields and adds the name; a line of another shape is passed over. Without a closing newline
  // the step goes to the terminating zero, which ends the loop. The width of 255 leaves room for
  // the terminator in name[256].
  for (const char* p = out.c_str(); *p;) {
    unsigned long long address = 0;
    if (sscanf(p, "%llx %c %255s", &address, &type, name) == 3) exported.insert(name);
    const char* end = strchr(p, '\n');
    p = end ? end + 1 : p + strlen(p);
  }
  std::set<std::string> expected(kServices.begin(), kServices.end());
  expected.insert("DllMain");
  // Equality of the sets also fails on a helper that became visible by accident, or on a service
  // exported under a mangled C++ name.
  EXPECT_EQ(exported, expected);
}

// A plain TEST, because the loads themselves are under test: a fixture that had loaded the library
// already would hold its four blocks mapped, and the count of 0 could not be reached.
TEST(ZeftSvcsLoad, AFailedBlockFailsTheLoadAndUnmapsTheBlocksMappedBefore) {
  map_library();
  // Each block fails in its own pass, so wherever it stands in the library's mapping order,
  // whatever was mapped ahead of it has to be given back for the count to be 0.
  for (uint32_t block : {0xFFFBE400u, 0xFFFBBC00u, 0xFFFBB400u, 0xFFFB5000u}) {
    SCOPED_TRACE(block);
    ASSERT_TRUE(cehost::seam::set_map_failing(block, true));
    EXPECT_EQ(LoadLibraryW(kLibrary), 0u);
    // This is the loader's error for an entry point that returned FALSE, which tells a refused
    // start from a library that was not found.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DLL_INIT_FAILED));
    EXPECT_EQ(cehost::seam::live_mappings(), 0u) << "the blocks before it are unmapped";
    EXPECT_EQ(imstest::mappings_of("libZeftSvcs.so"), 0);
    // Lifted before the next pass, so that one block fails at a time and the load after the loop
    // can succeed.
    ASSERT_TRUE(cehost::seam::set_map_failing(block, false));
  }
  HMODULE module = LoadLibraryW(kLibrary);
  ASSERT_NE(module, 0u);
  EXPECT_EQ(cehost::seam::live_mappings(), 4u);
  const std::set<uint32_t> mine = {0xFFFBE400u, 0xFFFBBC00u, 0xFFFBB400u, 0xFFFB5000u};
  // The seam lists more than a bare count shows: the four blocks must be mapped once each, and a
  // block outside the set not at all. A total of 4 alone would also fit one block mapped twice and
  // another missed.
  for (const cehost::seam::BlockInfo& b : cehost::seam::blocks())
    EXPECT_EQ(b.mappings, mine.count(b.base) ? 1u : 0u) << b.name << " " << b.base;
  FreeLibrary(module);
  EXPECT_EQ(cehost::seam::live_mappings(), 0u);
}

// The USB switch bit as the key controller's model shows it to a mapping of this process.
bool usb_to_modem() {
  // Maps a view of its own instead of asking the library, so the answer comes from the device's
  // register. The view is released before returning and adds nothing to later mapping counts.
  PHYSICAL_ADDRESS pa{};
  pa.QuadPart = cehost::hw::kKeyController;
  auto* regs = static_cast<volatile ULONG*>(MmMapIoSpace(pa, cehost::hw::kKeyControllerSize, FALSE));
  // kUsbSwitch is a byte offset while regs counts in 32-bit words, hence the division by 4: byte
  // offset 8, for instance, would be regs + 2.
  const bool set = (READ_REGISTER_ULONG(regs + cehost::hw::kUsbSwitch / 4) & cehost::hw::kUsbToModem) != 0;
  MmUnmapIoSpace(const_cast<ULONG*>(regs), cehost::hw::kKeyControllerSize);
  return set;
}

TEST_F(ZeftSvcs, LightsVibratorUsbSwitchAndHeadsetReachTheirDevices) {
  const bool display = display_known();
  // Puts the display's lines in at index `at` when the device has a display, and returns the lines
  // unchanged otherwise. For ZeftBacklightOn with at = 1 the order becomes: BKL1 unspecified,
  // display unspecified, display D0, BKL1 D0. For ZeftBacklightOff index 1 is the end, so the
  // display's D4 follows the backlight's.
  auto with_display = [&](std::vector<std::string> lines, std::vector<std::string> displayLines, size_t at) {
    if (display) lines.insert(lines.begin() + static_cast<long>(at), displayLines.begin(), displayLines.end());
    return lines;
  };
  const std::string dis = "SetDevicePower {EB91C7C9-8BF6-4A2D-9AB8-69724EED97D1}\\DDI";
  const struct {
    const char* service;
    std::vector<std::string> power;  // the device power calls, in order
    int vibrator;                    // -1: not looked at
  } cases[] = {
      {"ZeftBacklightOn",
       with_display({"SetDevicePower BKL1: unspecified", "SetDevicePower BKL1: D0"}, {dis + " unspecified", dis + " D0"}, 1), -1},
      {"ZeftBacklightOff", with_display({"SetDevicePower BKL1: D4"}, {dis + " D4"}, 1), -1},
      {"ZeftKeyLightOn", {"SetDevicePower KPL1: D0"}, -1},
      {"ZeftKeyLightOff", {"SetDevicePower KPL1: D4"}, -1},
      {"ZeftVibOn", {}, 1},
      {"ZeftVibOff", {}, 0},
      {"ZeftVibOn", {}, 1},
      {"ZeftVibBlinkOff", {}, 0},  // no blinker runs: only the vibrator off
      {"ZeftUSBOFF", {}, -1},
  };
  // The rows run on one loaded library and build on each other: the second ZeftVibOn is there so
  // that ZeftVibBlinkOff finds a running vibrator to switch off. A fresh mark per row keeps the
  // earlier rows' power calls out of the comparison.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    const int64_t mark = journal_mark();
    call(c.service);
    EXPECT_EQ(journal_since(mark, "SetDevicePower"), c.power);
    if (c.vibrator >= 0) {
      EXPECT_EQ(cehost::hw::vibrator_on(), c.vibrator == 1);
    }
  }
  EXPECT_TRUE(journal_contains("vibrator"));
  EXPECT_EQ(cehost::power::device_state("BKL1:"), 4) << "set D4 last";

  EXPECT_FALSE(usb_to_modem());
  call("ZeftUSBtoPhone");
  EXPECT_TRUE(usb_to_modem());
  // Called while the switch is at the modem, so a service that moved it back to the PDA would
  // show.
  call("ZeftUSBOFF");
  EXPECT_TRUE(usb_to_modem()) << "USB off does nothing";
  call("ZeftUSBtoPDA");
  EXPECT_FALSE(usb_to_modem());

  // Going in, out and in again makes the service follow both changes; an answer fixed at either
  // value would fail.
  for (bool plugged : {true, false, true}) {
    ASSERT_TRUE(cehost::hw::headset(plugged));
    EXPECT_EQ(result("ZeftIsHeadsetIn"), plugged ? 1 : 0);
  }
}

TEST_F(ZeftSvcs, TheSystemOnHoldIsOneLevel) {
  // With the user inactive, a backlight at D0 can be put down to the hold, and its return to D4 to
  // the release.
  ASSERT_TRUE(cehost::power::set_user_active(false));  // unheld, the backlight goes to D4
  const bool display = display_known();
  const struct {
    std::vector<const char*> calls;
    int requirements, releases;  // journal lines of the backlight's requirement
    int backlight;               // its power state afterwards
  } cases[] = {
      {{"ZeftReleaseSystemOn"}, 0, 0, 4},  // nothing held: nothing to release
      {{"ZeftMaintainSystemOn"}, 1, 0, 0},
      {{"ZeftMaintainSystemOn"}, 0, 0, 0},  // held already
      {{"ZeftReleaseSystemOn"}, 0, 1, 4},   // one release after two holds releases it
      {{"ZeftReleaseSystemOn"}, 0, 0, 4},
      {{"ZeftMaintainSystemOn"}, 1, 0, 0},  // and the next hold takes it again
  };
  // State carries over from row to row, so their order matters: rows two and three take the hold
  // twice, row four releases it once, and row five finds nothing left. The last row leaves it held
  // for the unload check after the loop.
  for (const auto& c : cases) {
    const int64_t mark = journal_mark();
    for (const char* name : c.calls) call(name);
    SCOPED_TRACE(c.calls[0]);
    EXPECT_EQ(journal_since(mark, "SetPowerRequirement BKL1: D0").size(), static_cast<size_t>(c.requirements));
    EXPECT_EQ(journal_since(mark, "SetPowerRequirement {EB91C7C9").size(), static_cast<size_t>(display ? c.requirements : 0));
    // This prefix matches the releases of both devices, so one release counts as 2 lines with a
    // display and 1 without.
    EXPECT_EQ(journal_since(mark, "ReleasePowerRequirement").size(), static_cast<size_t>(c.releases * (display ? 2 : 1)));
    EXPECT_EQ(cehost::power::device_state("BKL1:"), c.backlight);
  }
  // Unloading releases what is held.
  FreeLibrary(module_);
  // The handle no longer stands for a loaded library, so it is cleared for the fixture's own
  // clean-up.
  module_ = 0;
  EXPECT_EQ(cehost::power::device_state("BKL1:"), 4);
}

TEST_F(ZeftSvcs, BlinkersBlinkAndStopAtOnceLeavingNoThread) {
  // Taken before the first blinker starts: it is the base for both the three extra threads and the
  // return to none.
  const int threads = imstest::settled_thread_count();
  const int64_t mark = journal_mark();
  // Four calls but three blinkers: the repeated vibrator call must find its blinker running, which
  // the count of threads + 3 confirms.
  for (const char* on : {"ZeftBacklightBlinkOn", "ZeftKeyLightBlinkOn", "ZeftVibBlinkOn", "ZeftVibBlinkOn"}) call(on);
  // Each starts at once: backlight off, key light on, vibrator on.
  EXPECT_TRUE(imstest::eventually([] { return cehost::hw::vibrator_on(); }, 10000));
  EXPECT_TRUE(imstest::eventually([&] { return !journal_since(mark, "SetDevicePower BKL1: D4").empty(); }, 10000));
  EXPECT_TRUE(imstest::eventually([&] { return !journal_since(mark, "SetDevicePower KPL1: D0").empty(); }, 10000));
  EXPECT_EQ(imstest::settled_thread_count(), threads + 3) << "a second blink-on starts nothing";
  // Each blinker is in a wait of a second or two: the off services end and join it (the
  // thread count right after shows it gone).
  for (const char* off : {"ZeftBacklightBlinkOff", "ZeftKeyLightBlinkOff", "ZeftVibBlinkOff"}) {
    SCOPED_TRACE(off);
    const int64_t before = journal_mark();
    call(off);
    // Switched off after the stop: the last word is off.
    const std::string name = off;
    // The vibrator is not switched through SetDevicePower, so it has no device name here and the
    // journal check is skipped for it; its state is read after the loop.
    const std::string device = name == "ZeftBacklightBlinkOff" ? "BKL1:" : name == "ZeftKeyLightBlinkOff" ? "KPL1:" : "";
    if (!device.empty()) {
      const std::vector<std::string> power = journal_since(before, "SetDevicePower " + device);
      ASSERT_FALSE(power.empty());
      // Only the last line is compared, since the blinker may still take a step between the mark
      // and its stop. A step after the service's own D4 would become the last line and could leave
      // the light on.
      EXPECT_EQ(power.back(), "SetDevicePower " + device + " D4");
    }
  }
  EXPECT_FALSE(cehost::hw::vibrator_on());
  EXPECT_EQ(imstest::settled_thread_count(), threads);
  // Nothing blinks any more: the blinkers' threads are gone (above), and they switched off last.
  const int64_t after = journal_mark();
  EXPECT_TRUE(journal_since(after, "SetDevicePower").empty());
  EXPECT_FALSE(cehost::hw::vibrator_on());
}

TEST_F(ZeftSvcs, ReleasingTheBaseBandStopsTheBlinkersAndHandsTheLightsBack) {
  const int threads = imstest::settled_thread_count();
  const bool display = display_known();
  for (const char* on : {"ZeftBacklightBlinkOn", "ZeftKeyLightBlinkOn", "ZeftVibBlinkOn"}) call(on);
  EXPECT_TRUE(imstest::eventually([] { return cehost::hw::vibrator_on(); }, 10000));
  EXPECT_TRUE(imstest::eventually([] { return journal_contains("SetDevicePower KPL1: D0"); }, 10000));
  const int64_t mark = journal_mark();
  call("ZeftRelaseBaseBand");
  // The lights are first switched on and then handed back as unspecified, the state in which the
  // power manager chooses the level again. With a display the list grows from five lines to eight:
  // its unspecified and D0 go in after the first line, and a closing unspecified goes at the end.
  std::vector<std::string> expected = {"SetDevicePower BKL1: unspecified", "SetDevicePower BKL1: D0",
                                       "SetDevicePower KPL1: D0", "SetDevicePower BKL1: unspecified",
                                       "SetDevicePower KPL1: unspecified"};
  if (display) {
    const std::string dis = "SetDevicePower {EB91C7C9-8BF6-4A2D-9AB8-69724EED97D1}\\DDI";
    expected.insert(expected.begin() + 1, {dis + " unspecified", dis + " D0"});
    expected.push_back(dis + " unspecified");
  }
  // A blinker may take a step (a D0 or D4) until the release has stopped it: the release's
  // own lines come in their order, and any other line is such a step.
  const std::vector<std::string> seen = journal_since(mark, "SetDevicePower");
  // Walks the journal once, advancing through the expected lines in order. A blink step may equal
  // the next expected line, such as KPL1 D0, and be matched in its place; the release's own D0
  // then passes as a step. An unspecified line out of order matches neither test and fails.
  size_t matched = 0;
  for (const std::string& line : seen) {
    if (matched < expected.size() && line == expected[matched]) {
      matched++;
      continue;
    }
    EXPECT_TRUE(line.size() > 3 && (line.compare(line.size() - 3, 3, " D0") == 0 ||
                                    line.compare(line.size() - 3, 3, " D4") == 0))
        << "only blink steps come beside the release's lines: " << line;
  }
  EXPECT_EQ(matched, expected.size()) << ::testing::PrintToString(seen);
  EXPECT_FALSE(cehost::hw::vibrator_on());
  EXPECT_EQ(imstest::settled_thread_count(), threads);
}

// The shell's readiness, each case on a fresh boot page and without API sets or events.
TEST_F(ZeftSvcs, WaitingForTheShellWritesTheBootPageWhateverTheOutcome) {
  struct Case {
    const char* what;
    bool apiReady, eventExists, eventSet, pageFails;
    int setLaterMs;  // the event is set this long after the call starts (0: never)
    int result;
    uint32_t word8;
  } cases[] = {
      {"API set ready", true, false, false, false, 0, 1, 2},
      {"event set", false, true, true, false, 0, 1, 2},
      {"event set later", false, true, false, false, 300, 1, 2},
      {"neither", false, false, false, false, 0, 0, 2},
      {"page not mappable", true, false, false, true, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Word 8 starts at 0 in each case, so a 2 afterwards was written by this call, and a 0 in the
    // unmappable case shows that nothing was.
    ASSERT_TRUE(cehost::hw::set_boot_word(8, 0));
    cehost::api_set_ready(21, c.apiReady);
    HANDLE event = c.eventExists ? CreateEventW(nullptr, TRUE, c.eventSet, u"SYSTEM/ShellAPIReady") : 0;
    if (c.pageFails) {
      ASSERT_TRUE(cehost::seam::set_map_failing(0x13BFF000, true));
    }
    // The thread is started in each case but acts only when setLaterMs is not 0. It uses the event
    // by reference, so it is joined before the handle is closed.
    std::thread setter([&] {
      if (c.setLaterMs) {
        Sleep(c.setLaterMs);
        SetEvent(event);
      }
    });
    EXPECT_EQ(result("ZeftWaitShellReady"), c.result);
    setter.join();
    if (c.pageFails) {
      ASSERT_TRUE(cehost::seam::set_map_failing(0x13BFF000, false));
    }
    uint32_t word = 99;
    ASSERT_TRUE(cehost::hw::boot_word(8, &word));
    EXPECT_EQ(word, c.word8);
    // The named event goes with its last handle, so the next case starts without it.
    if (event) CloseHandle(event);
  }
  EXPECT_EQ(cehost::seam::live_mappings(), 4u) << "the page is unmapped after each access";
}

TEST_F(ZeftSvcs, ShellAndWindowManagerReadiness) {
  const struct {
    bool apiReady, shellEvent, gweEvent;
    int shell, gwe;
  } cases[] = {
      {false, false, false, 0, 0}, {true, false, false, 1, 1}, {false, true, false, 1, 0},
      {false, false, true, 0, 1},  {false, true, true, 1, 1},
  };
  // Both events are created unset, so a 1 in those rows comes from the event's existence alone,
  // not from its being signalled. API set 21 answers for both services, while each event answers
  // for its own: row three gives 1 and 0, row four 0 and 1.
  for (const auto& c : cases) {
    cehost::api_set_ready(21, c.apiReady);
    HANDLE shell = c.shellEvent ? CreateEventW(nullptr, TRUE, FALSE, u"SYSTEM/ShellAPIReady") : 0;
    HANDLE gwe = c.gweEvent ? CreateEventW(nullptr, TRUE, FALSE, u"SYSTEM/GweApiSetReady") : 0;
    SCOPED_TRACE(std::to_string(c.apiReady) + std::to_string(c.shellEvent) + std::to_string(c.gweEvent));
    EXPECT_EQ(result("ZeftIsShellReady"), c.shell);
    EXPECT_EQ(result("ZeftIsGWESReady"), c.gwe);
    if (shell) CloseHandle(shell);
    if (gwe) CloseHandle(gwe);
  }
}

class ZeftSvcsFastClock : public ZeftSvcs {
 protected:
  void SetUp() override {
    // Device time runs 1000 times as fast, so a wait of 90 s takes about 90 ms. It is set before
    // the library loads and put back after the unload, because the rate would otherwise carry over
    // into later tests.
    cehost::clock_set_rate(1000);
    ZeftSvcs::SetUp();
  }
  void TearDown() override {
    ZeftSvcs::TearDown();
    cehost::clock_set_rate(1);
  }
};

TEST_F(ZeftSvcsFastClock, TheHomeScreenIsAwaitedUpToNinetySeconds) {
  EXPECT_EQ(service<DWORD()>("ZeftGetWaitHomeMaxMsTimeout")(), 90000u);
  EXPECT_EQ(service<HANDLE()>("ZeftGetHomeReadyEvent")(), 0u) << "no event yet";
  // Without the event: a sleep of 90 s, then 0.
  DWORD start = GetTickCount();
  EXPECT_EQ(result("ZeftWaitHomeReady"), 0);
  EXPECT_GE(GetTickCount() - start, 90000u);
  // With the event never set: 0 after 90 s.
  HANDLE home = CreateEventW(nullptr, TRUE, FALSE, u"OEM/HomeScreenReady");
  // The event now exists but stays unset, so the same 0 comes from a wait that ran out rather than
  // from the sleep used when there is no event.
  start = GetTickCount();
  EXPECT_EQ(result("ZeftWaitHomeReady"), 0);
  EXPECT_GE(GetTickCount() - start, 90000u);
  // Set: 1 at once (on the real clock, so that a slow machine does not count as 90 s).
  cehost::clock_set_rate(1);
  SetEvent(home);
  start = GetTickCount();
  EXPECT_EQ(result("ZeftWaitHomeReady"), 1);
  EXPECT_LT(GetTickCount() - start, 90000u);
  HANDLE got = service<HANDLE()>("ZeftGetHomeReadyEvent")();
  ASSERT_NE(got, 0u);
  // The event is manual-reset, so the service's successful wait did not use up the signal and this
  // zero-length wait still finds it set.
  EXPECT_EQ(WaitForSingleObject(got, 0), WAIT_OBJECT_0) << "the caller's own handle to the event";
  CloseHandle(got);
  CloseHandle(home);
}

TEST_F(ZeftSvcs, FlushWritesTheFourRootsThenTheFurtherFlush) {
  const int64_t mark = journal_mark();
  EXPECT_EQ(result("ZeftFlush"), 1);
  std::vector<std::string> lines = journal_since(mark, "RegFlushKey");
  // CeFlushRegistry has a prefix of its own, so its line is fetched by a second query and appended
  // to the four root flushes.
  for (const std::string& line : journal_since(mark, "CeFlushRegistry")) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"RegFlushKey HKCU", "RegFlushKey HKLM", "RegFlushKey HKEY_USERS",
                                             "RegFlushKey HKCR", "CeFlushRegistry 0"}));
}

TEST_F(ZeftSvcs, KillProcessEndsAProgramByItsExactFullPath) {
  ASSERT_EQ(imstest::run_program(imstest::bin_path("cehost-shell"), {"map", "--defaults", IMS_BIN_DIR}), 0);
  map_library();
  ASSERT_EQ(imstest::run_program(imstest::bin_path("cehost-sim"), {"stub", "\\Windows\\cprog.exe", "stay"}), 0);
  auto kill = service<int(const WCHAR*)>("ZeftKillProcess");
  EXPECT_EQ(kill(u"\\Windows\\cprog.exe"), 0) << "not running";
  // CreateProcessW may write to its command line, so it gets an array and not a literal.
  char16_t line[] = u"";
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(u"\\Windows\\cprog.exe", line, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
  CloseHandle(pi.hThread);
  // Waits for the stub's own journal line, so the misses below are tried against a program that is
  // really up.
  ASSERT_TRUE(imstest::journal_shows("stub \\Windows\\cprog.exe \"\"", 10000));
  const struct {
    const WCHAR* path;
    int result;
  } misses[] = {{u"cprog.exe", 0}, {u"\\windows\\cprog.exe", 0}, {u"\\Windows\\cprog.ex", 0}, {u"", 0}, {nullptr, 0}};
  // A bare file name, a different letter case, a path one letter short, an empty string and a null
  // must each return 0. The process handle, polled without waiting, shows that the refusal also
  // left the program alone.
  for (const auto& m : misses) {
    SCOPED_TRACE(m.path ? cehost::to_utf8(m.path) : "null");
    EXPECT_EQ(kill(m.path), m.result);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), WAIT_TIMEOUT) << "still runs";
  }
  // 300 characters is beyond the usual path limit of 260 and must be refused like any other miss.
  std::u16string tooLong(300, u'a');
  EXPECT_EQ(kill(tooLong.c_str()), 0);
  EXPECT_EQ(kill(u"\\Windows\\cprog.exe"), 1);
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 0), WAIT_OBJECT_0) << "ended before the service returned";
  CloseHandle(pi.hProcess);
  EXPECT_EQ(kill(u"\\Windows\\cprog.exe"), 0) << "ended";
}

TEST(ZeftSvcsCycles, TwentyLoadsAndUnloadsWithBlinkersRunningLeaveNothingBehind) {
  map_library();
  ASSERT_TRUE(cehost::power::set_user_active(false));
  // Unloads with three blinkers running and the hold taken, calling none of the off services, so
  // the library's own detach has to stop and release them.
  auto cycle = [] {
    HMODULE module = LoadLibraryW(kLibrary);
    ASSERT_NE(module, 0u);
    for (const char* name : {"ZeftBacklightBlinkOn", "ZeftKeyLightBlinkOn", "ZeftVibBlinkOn", "ZeftMaintainSystemOn"})
      reinterpret_cast<void (*)()>(GetProcAddressA(module, name))();
    ASSERT_TRUE(FreeLibrary(module));
  };
  cycle();  // warms up what the process keeps once made (databases, the seam's files)
  const int threads = imstest::settled_thread_count();
  const int descriptors = imstest::open_descriptors();
  const uint32_t handles = cehost::handles_held();
  // Twenty rounds against counts taken after the first cycle: a single thread, descriptor or
  // handle left by each round would stand 20 above its base.
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    cycle();
    EXPECT_EQ(cehost::seam::live_mappings(), 0u);
    EXPECT_EQ(imstest::mappings_of("libZeftSvcs.so"), 0);
  }
  EXPECT_EQ(imstest::settled_thread_count(), threads);
  EXPECT_EQ(imstest::open_descriptors(), descriptors);
  EXPECT_EQ(cehost::handles_held(), handles);
  EXPECT_EQ(cehost::power::device_state("BKL1:"), 4) << "no requirement left held";
}

}  // namespace

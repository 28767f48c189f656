// Shell services shared by the device's processes: notifications, power requirements,
// vibration and the idle timer, shell execution.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cehost/device.h"
#include "cehost/host.h"
#include "cehost/power.h"
#include "cehost/screen.h"
#include "device_helpers.h"
#include "test_support.h"
#include "windows.h"

namespace {

// note() gives every notification this same class id, so within these tests the numeric id alone
// tells them apart.
const CLSID kClsid = {0x1EE011D2, 0xF265, 0x4214, {0xA4, 0xED, 0xF0, 0xEA, 0x2E, 0x82, 0x7F, 0x2A}};
// A path on the device, not on the host. It starts something only after map_set has tied it to a
// host binary.
const WCHAR kProgram[] = u"\\Windows\\TestProgram.exe";

// Looks for the text anywhere in a line, so a needle must be specific enough not to match other
// records. False means that no line has it or that the state could not be read.
bool state_has(const std::string& needle) {
  std::vector<std::string> lines;
  if (!cehost::device::state_lines(&lines)) return false;
  for (const auto& l : lines)
    if (l.find(needle) != std::string::npos) return true;
  return false;
}

// The icons on the composed screen's top strip, right to left.
std::vector<cehost::screen::Item> strip_icons() {
  // A failed composition gives an empty list, just as a strip without icons does.
  cehost::screen::Screen screen;
  std::vector<cehost::screen::Item> icons;
  if (!cehost::screen::compose(&screen)) return icons;
  for (const auto& item : screen.items)
    if (item.kind == cehost::screen::ItemKind::Icon && item.rect.bottom <= 27) icons.push_back(item);
  // Sorted by falling left edge, so index 0 is the icon furthest right, which is the oldest
  // notification.
  std::sort(icons.begin(), icons.end(), [](const auto& a, const auto& b) { return a.rect.left > b.rect.left; });
  return icons;
}

// Builds a valid notification that a test then alters. Only the title's pointer is stored, so the
// string must live until the call that uses it.
SHNOTIFICATIONDATA note(DWORD id, const char16_t* title) {
  SHNOTIFICATIONDATA n{};
  n.cbStruct = sizeof n;
  n.dwID = id;
  n.npPriority = SHNP_ICONIC;
  n.csDuration = static_cast<DWORD>(-1);
  n.grfFlags = 8;
  n.clsid = kClsid;
  // A number that names no loaded icon. That is enough for tests that only read the state, where
  // 171 appears as 0xab.
  n.hicon = 171;
  n.pszTitle = title;
  n.pszHTML = u"<BODY><p>text</p></BODY>";
  return n;
}

TEST(ShellServices, WhatAnotherProcessHoldsGoesWhenItIsKilled) {
  // The mapping must exist before CreateProcessW is given the device path.
  ASSERT_TRUE(cehost::device::map_set(kProgram, imstest::bin_path("cehost-test-program")));
  PROCESS_INFORMATION pi{};
  // An array and not a literal, because CreateProcessW may write to its command line.
  WCHAR line[] = u"hold";
  ASSERT_TRUE(CreateProcessW(kProgram, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             nullptr, &pi));
  // The child journals this line once it holds its things; looking at the state earlier would race
  // with its start.
  ASSERT_TRUE(imstest::journal_shows("test-program holding"));
  auto icons = strip_icons();
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ(icons[0].id, 110);  // the icon's pixels were copied: its handle means nothing here
  // The state lists the owner's process id with each record, which ties all three records to this
  // child.
  const std::string pid = "pid " + std::to_string(pi.dwProcessId);
  EXPECT_TRUE(state_has("notification {12345678-1234-5678-0102-030405060708} 7 " + pid));
  EXPECT_TRUE(state_has("requirement BKL1: D0 " + pid));
  EXPECT_TRUE(state_has("vibration " + pid));
  // The command-line tool, another process, sees the same.
  std::string out;
  ASSERT_EQ(imstest::run_program(imstest::bin_path("cehost-shell"), {"state"}, &out), 0);
  EXPECT_NE(out.find("title \"held\""), std::string::npos) << out;

  // The child gets no chance to clean up after itself, so whatever disappears does so because its
  // owner is dead.
  ASSERT_TRUE(TerminateProcess(pi.hProcess, 1));
  // Termination is asynchronous: without the wait, the checks below could run while the child
  // still exists.
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, 20000), WAIT_OBJECT_0);
  EXPECT_FALSE(state_has("notification"));
  EXPECT_FALSE(state_has("requirement"));
  EXPECT_FALSE(state_has("vibration"));
  EXPECT_TRUE(strip_icons().empty());
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
}

TEST(ShellServices, NotificationsAreAddedUpdatedAndRemoved) {
  SHNOTIFICATIONDATA n = note(8001, u"OEM Notification III");
  ASSERT_EQ(SHNotificationAdd(&n), ERROR_SUCCESS);
  EXPECT_TRUE(state_has("8001 pid " + std::to_string(getpid()) +
                        " priority 0x1b2 icon 0xab title \"OEM Notification III\""));
  n.hicon = 175;
  n.pszTitle = u"ignored";
  // The mask names only the icon, so the new title is ignored. 175 appears in the state as 0xaf
  // and the old title stays.
  ASSERT_EQ(SHNotificationUpdate(SHNUM_ICON, &n), ERROR_SUCCESS);
  EXPECT_TRUE(state_has("icon 0xaf title \"OEM Notification III\""));
  ASSERT_EQ(SHNotificationRemove(&kClsid, 8001), ERROR_SUCCESS);
  EXPECT_FALSE(state_has("notification"));
  // Once removed, the notification is unknown: a second removal fails, and so does an update.
  EXPECT_NE(SHNotificationRemove(&kClsid, 8001), ERROR_SUCCESS);
  EXPECT_NE(SHNotificationUpdate(SHNUM_ICON, &n), ERROR_SUCCESS);
  EXPECT_TRUE(cehost::device::journal_contains("SHNotificationUpdate"));
}

TEST(ShellServices, NotificationIconsShowInTheTopStrip) {
  // The resource numbers 110 and 111 come back as the item ids on the composed screen, which is
  // how the icons are recognised below.
  HICON bell = LoadIconW(0, MAKEINTRESOURCEW(110));
  HICON envelope = LoadIconW(0, MAKEINTRESOURCEW(111));
  ASSERT_NE(bell, 0u);
  ASSERT_NE(envelope, 0u);
  // A foreground window whose title would run under the icons.
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.lpszClassName = u"NoteFront";
  ASSERT_TRUE(RegisterClassW(&wc));
  HWND front = CreateWindowExW(0, u"NoteFront", u"A title long enough to reach the right end of the strip",
                               WS_VISIBLE, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, 0, 0, 0, nullptr);
  ASSERT_NE(front, 0u);

  SHNOTIFICATIONDATA first = note(1, u"first");
  first.hicon = bell;
  ASSERT_EQ(SHNotificationAdd(&first), ERROR_SUCCESS);
  // Four notifications are added but only two can show an icon: this one has no handle, and the
  // third keeps the 171 that note() fills in.
  SHNOTIFICATIONDATA plain = note(2, u"no icon");
  plain.hicon = 0;
  ASSERT_EQ(SHNotificationAdd(&plain), ERROR_SUCCESS);
  SHNOTIFICATIONDATA stale = note(3, u"not an icon");  // a handle that names no icon: shown without
  ASSERT_EQ(SHNotificationAdd(&stale), ERROR_SUCCESS);
  SHNOTIFICATIONDATA second = note(4, u"second");
  second.hicon = envelope;
  ASSERT_EQ(SHNotificationAdd(&second), ERROR_SUCCESS);

  // Composed here as well because strip_icons() returns only the items, and the checks below also
  // need the pixels.
  cehost::screen::Screen screen;
  ASSERT_TRUE(cehost::screen::compose(&screen));
  auto icons = strip_icons();
  ASSERT_EQ(icons.size(), 2u);
  // The oldest at the right end, the next to its left; each centred in the 27-pixel strip.
  EXPECT_EQ(icons[0].id, 110);
  // The screen is 320 pixels wide, which leaves a margin of 4. With a width of 16 the first icon
  // begins at 300, so the second must end at 296.
  EXPECT_EQ(icons[0].rect.right, 316);
  EXPECT_EQ(icons[0].rect.right - icons[0].rect.left, 16);
  EXPECT_EQ(icons[0].rect.top, 5);
  EXPECT_EQ(icons[1].id, 111);
  EXPECT_EQ(icons[1].rect.right, icons[0].rect.left - 4);
  EXPECT_EQ(icons[1].rect.bottom - icons[1].rect.top, 14);
  // Their pixels are on the screen: the bell's disc, transparent corners; the envelope's body.
  auto at = [&](LONG x, LONG y) { return screen.pixels[(size_t)y * 320 + (size_t)x]; };
  EXPECT_EQ(at(icons[0].rect.left + 8, icons[0].rect.top + 8), 0x00C87800u);
  // The corner of the icon is transparent, so the strip's white background must show through.
  EXPECT_EQ(at(icons[0].rect.left, icons[0].rect.top), 0x00FFFFFFu);
  EXPECT_EQ(at(icons[1].rect.left + 8, icons[1].rect.top + 5), 0x00005AC8u);
  // The ink box is the disc's: the icon's clear edge columns are not in it.
  EXPECT_EQ(icons[0].ink.left, icons[0].rect.left + 1);
  EXPECT_EQ(icons[0].ink.right, icons[0].rect.right - 1);
  // The title stops before the icons.
  for (const auto& item : screen.items) {
    // A text item at the very top is the strip's title. Its ink is compared, that is, where its
    // pixels really end.
    if (item.kind == cehost::screen::ItemKind::Text && item.rect.top == 0) {
      EXPECT_LE(item.ink.right, icons[1].rect.left) << cehost::to_utf8(item.text);
    }
  }

  // An update of the icon copies the new pixels; a removal takes the icon away.
  first.hicon = envelope;
  // The notification keeps its place at the right end, but its id and height become the
  // envelope's.
  ASSERT_EQ(SHNotificationUpdate(SHNUM_ICON, &first), ERROR_SUCCESS);
  icons = strip_icons();
  ASSERT_EQ(icons.size(), 2u);
  EXPECT_EQ(icons[0].id, 111);
  EXPECT_EQ(icons[0].rect.bottom - icons[0].rect.top, 14);
  // The icon handle is the process's own: destroying it leaves the copied record.
  EXPECT_TRUE(DestroyIcon(bell));
  // The second notification goes, leaving the first, which has shown the envelope's pixels since
  // its update.
  ASSERT_EQ(SHNotificationRemove(&kClsid, 4), ERROR_SUCCESS);
  icons = strip_icons();
  ASSERT_EQ(icons.size(), 1u);
  // The two without a visible icon were recorded all the same, so their removal has to succeed
  // too.
  for (DWORD id : {1u, 2u, 3u}) EXPECT_EQ(SHNotificationRemove(&kClsid, id), ERROR_SUCCESS);
  EXPECT_TRUE(strip_icons().empty());
  DestroyIcon(envelope);
  DestroyWindow(front);
}

TEST(ShellServices, MalformedNotificationsAreRefusedWhole) {
  // The limit is 1024 characters: that length is accepted and one more is refused, for the title
  // and for the HTML alike.
  std::u16string longest(1024, u'x'), tooLong(1025, u'x');
  SHNOTIFICATIONDATA n = note(1, longest.c_str());
  EXPECT_EQ(SHNotificationAdd(&n), ERROR_SUCCESS);
  n = note(2, tooLong.c_str());
  EXPECT_EQ(SHNotificationAdd(&n), ERROR_INVALID_PARAMETER);
  n = note(3, u"t");
  n.pszHTML = tooLong.c_str();
  EXPECT_EQ(SHNotificationAdd(&n), ERROR_INVALID_PARAMETER);
  n = note(4, u"t");
  // The structure size is checked, so a caller with a wrong cbStruct is refused before a record is
  // made.
  n.cbStruct = 12;
  EXPECT_EQ(SHNotificationAdd(&n), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(SHNotificationAdd(nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(SHNotificationRemove(nullptr, 1), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(state_has("notification {1EE011D2-F265-4214-A4ED-F0EA2E827F2A} 1 "));
  // The needle joins the end of the class id to the number, and the spaces around the number stop
  // 2 from matching 12.
  for (const char* id : {" 2 ", " 3 ", " 4 "})
    EXPECT_FALSE(state_has(std::string("F0EA2E827F2A}") + id));
  EXPECT_EQ(SHNotificationRemove(&kClsid, 1), ERROR_SUCCESS);
}

TEST(ShellServices, RequirementsHoldTheDeviceAboveItsSetState) {
  // Device names ignore case: the state lists this one as BKL1:.
  char16_t bkl[] = u"bkl1:";
  ASSERT_EQ(SetDevicePower(bkl, POWER_NAME, D4), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_TRUE(state_has("device BKL1: D4"));
  // A lower number means more power. The device was set to D4, and the requirement for D0 lifts it
  // for as long as the handle is held.
  HANDLE r = SetPowerRequirement(bkl, D0, POWER_NAME, nullptr, 0);
  ASSERT_NE(r, 0u);
  EXPECT_TRUE(state_has("device BKL1: D0"));
  EXPECT_EQ(ReleasePowerRequirement(r), static_cast<DWORD>(ERROR_SUCCESS));
  // The set state was remembered beneath the requirement, so the release falls back to D4 and not
  // to some default.
  EXPECT_TRUE(state_has("device BKL1: D4"));
  // The first release ended the handle, so using it again must be reported as an error.
  EXPECT_EQ(ReleasePowerRequirement(r), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  // A class-qualified name is a device name too; one longer than a path is not.
  char16_t display[] = u"{EB91C7C9-8BF6-4a2d-9AB8-69724EED97D1}\\ddi";
  HANDLE d = SetPowerRequirement(display, D0, POWER_NAME, nullptr, 0);
  EXPECT_NE(d, 0u);
  EXPECT_EQ(ReleasePowerRequirement(d), static_cast<DWORD>(ERROR_SUCCESS));
  // A path holds at most 260 characters, so 261 is the shortest name that is too long.
  std::u16string longName(261, u'A');
  EXPECT_EQ(SetPowerRequirement(longName.data(), D0, POWER_NAME, nullptr, 0), 0u);
  // The name counts only with the POWER_NAME flag; without it the call is refused, as is the state
  // 7 below, which lies beyond D4.
  EXPECT_EQ(SetPowerRequirement(bkl, D0, 0, nullptr, 0), 0u);
  EXPECT_EQ(SetPowerRequirement(bkl, static_cast<CEDEVICE_POWER_STATE>(7), POWER_NAME, nullptr, 0), 0u);
  EXPECT_EQ(SetDevicePower(nullptr, POWER_NAME, D0), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// Every set and release leaves its journal line once, in order, after the change it reports;
// a failing device refuses the requirement and keeps neither a handle nor a row.
TEST(ShellServices, RequirementsAreJournaledOnceEachAndAFailingDeviceHoldsNone) {
  char16_t bkl[] = u"bkl1:";
  const int64_t mark = imstest::journal_mark();  // earlier tests' requirements are journaled too
  HANDLE first = SetPowerRequirement(bkl, D0, POWER_NAME, nullptr, 0);
  HANDLE second = SetPowerRequirement(bkl, D1, POWER_NAME, nullptr, 0);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(state_has("requirement BKL1: D0"));
  ASSERT_EQ(ReleasePowerRequirement(first), static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_EQ(ReleasePowerRequirement(second), static_cast<DWORD>(ERROR_SUCCESS));
  std::vector<cehost::device::JournalLine> lines;
  ASSERT_TRUE(cehost::device::journal_after(mark, 10000, &lines));
  std::vector<std::string> power;
  // The word occurs in the lines of both the set and the release calls, so the one filter collects
  // all four in journal order.
  for (const auto& line : lines)
    if (line.text.find("PowerRequirement") != std::string::npos) power.push_back(line.text);
  char want[4][64];
  snprintf(want[0], sizeof want[0], "SetPowerRequirement BKL1: D0 handle 0x%x", first);
  snprintf(want[1], sizeof want[1], "SetPowerRequirement BKL1: D1 handle 0x%x", second);
  snprintf(want[2], sizeof want[2], "ReleasePowerRequirement handle 0x%x", first);
  snprintf(want[3], sizeof want[3], "ReleasePowerRequirement handle 0x%x", second);
  // Comparing the whole lists checks order, wording and count at once: a line written twice would
  // fail here.
  EXPECT_EQ(power, (std::vector<std::string>{want[0], want[1], want[2], want[3]}));

  // Counted before the failing call, so that a handle made and then forgotten on the error path
  // would show up.
  const uint32_t held = cehost::handles_held();
  ASSERT_TRUE(cehost::power::set_device_failing("BKL1:", true));
  SetLastError(0);
  EXPECT_EQ(SetPowerRequirement(bkl, D0, POWER_NAME, nullptr, 0), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
  EXPECT_EQ(cehost::handles_held(), held);
  EXPECT_FALSE(state_has("requirement"));
  // The failure stays on until it is cleared, and other tests here need BKL1: to work.
  ASSERT_TRUE(cehost::power::set_device_failing("BKL1:", false));
}

TEST(ShellServices, VibrationEndsAtItsTimeOutOrStopAndIdleResetsAreKept) {
  ASSERT_EQ(Vibrate(0, nullptr, FALSE, 1000), S_OK);
  EXPECT_TRUE(state_has("vibration pid"));
  // The test moves the clock itself instead of sleeping, so the 1000 ms vibration ends exactly at
  // its limit.
  cehost::clock_advance(1000);
  EXPECT_FALSE(state_has("vibration pid"));
  ASSERT_EQ(Vibrate(0, nullptr, TRUE, INFINITE_VIBRATE), S_OK);
  // An endless vibration must outlast any advance of the clock; only the stop call below ends it.
  cehost::clock_advance(100000);
  EXPECT_TRUE(state_has("vibration pid"));
  ASSERT_EQ(VibrateStop(), S_OK);
  EXPECT_FALSE(state_has("vibration pid"));
  // A count of 2 announces two notes, but the pointer to them is null.
  EXPECT_EQ(Vibrate(2, nullptr, FALSE, 0), E_INVALIDARG);

  SystemIdleTimerReset();
  EXPECT_TRUE(state_has("idle reset "));
  EXPECT_TRUE(cehost::device::journal_contains("SystemIdleTimerReset"));
}

// A device write whose work fails is undone whole, its journal line with it, and the
// transaction it began ends: the writes after it commit (the idle reset among them).
TEST(ShellServices, AFailedDeviceWriteIsUndoneAndTheNextOnesCommit) {
  // One round would not show whether the failed transaction had ended. If it stayed open, the
  // writes later in the round and in the next rounds would fail.
  for (int round = 0; round < 3; ++round) {
    const std::string name = "test.undone." + std::to_string(round), line = "undone " + std::to_string(round);
    // Both writes succeed and only then does the callback return false, so there is real work to
    // undo. with_db passes the failure on.
    EXPECT_FALSE(cehost::device::with_db(true, [&](sqlite3* db) {
      return cehost::device::set_setting_in(db, name, "1") && cehost::device::journal_in(db, "%s", line.c_str()) &&
             false;
    }));
    // The default "none" comes back only if the setting does not exist, which tells an undone
    // write from a stored one.
    EXPECT_EQ(cehost::device::setting(name, "none"), "none");
    EXPECT_FALSE(cehost::device::journal_contains(line));
    ASSERT_TRUE(cehost::device::set_setting(name, "2"));
    EXPECT_EQ(cehost::device::setting(name, "none"), "2");
    SystemIdleTimerReset();
    EXPECT_TRUE(state_has("idle reset "));
  }
}

TEST(ShellServices, TwentyCyclesLeaveNoRowOrHandle) {
  char16_t bkl[] = u"BKL1:";
  // The same id and device are used in every round, so the set-up works again only if the last
  // round cleaned up completely.
  for (int i = 0; i < 20; ++i) {
    SHNOTIFICATIONDATA n = note(100, u"cycle");
    ASSERT_EQ(SHNotificationAdd(&n), ERROR_SUCCESS);
    HANDLE r = SetPowerRequirement(bkl, D0, POWER_NAME, nullptr, 0);
    ASSERT_NE(r, 0u);
    ASSERT_EQ(ReleasePowerRequirement(r), static_cast<DWORD>(ERROR_SUCCESS));
    // The handle must be free as soon as it is released, not only when the process ends.
    EXPECT_EQ(cehost::handle_kind(r), cehost::HandleKind::None);
    ASSERT_EQ(SHNotificationRemove(&kClsid, 100), ERROR_SUCCESS);
  }
  EXPECT_FALSE(state_has("notification"));
  EXPECT_FALSE(state_has("requirement"));
}

TEST(ShellServices, ShellExecuteStartsMappedProgramsAndShortcuts) {
  ASSERT_TRUE(cehost::device::map_set(kProgram, imstest::bin_path("cehost-test-program")));
  // This is the host folder behind the device's \Windows, so a file written here can be opened
  // under its device path.
  std::string dir = cehost::device_dir("fs/Windows");
  FILE* f = fopen((dir + "/Test.lnk").c_str(), "w");
  ASSERT_NE(f, nullptr);
  // A shortcut is a character count, a # and the command line. "\Windows\TestProgram.exe -Key" has
  // 29 characters, 24 for the path and 5 for the space and the argument.
  fputs("29#\\Windows\\TestProgram.exe -Key\r\n", f);
  fclose(f);
  SHELLEXECUTEINFO info{};
  info.cbSize = sizeof info;
  // SEE_MASK_NOCLOSEPROCESS makes the call return hProcess, which the test waits on and must then
  // close.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = u"open";
  // Spelled in another case than the file on disk, Test.lnk, so the lookup has to ignore case.
  info.lpFile = u"\\windows\\test.LNK";
  // The caller's parameters follow those in the shortcut, which gives "-Key -WriteMsg" in the
  // journal.
  info.lpParameters = u"-WriteMsg";
  ASSERT_TRUE(ShellExecuteEx(&info));
  ASSERT_EQ(WaitForSingleObject(info.hProcess, 20000), WAIT_OBJECT_0);
  CloseHandle(info.hProcess);
  EXPECT_TRUE(cehost::device::journal_contains("test-program \"-Key -WriteMsg\""));

  info.lpFile = kProgram;
  info.lpParameters = u"exit 4";
  ASSERT_TRUE(ShellExecuteEx(&info));
  ASSERT_EQ(WaitForSingleObject(info.hProcess, 20000), WAIT_OBJECT_0);
  DWORD code = 0;
  // Read after the wait, when the exit code is final, and before the handle is closed.
  GetExitCodeProcess(info.hProcess, &code);
  EXPECT_EQ(code, 4u);
  CloseHandle(info.hProcess);

  for (const char16_t* file : {u"\\Windows\\Missing.lnk", u"\\Windows\\Missing.exe"}) {
    info.lpFile = file;
    EXPECT_FALSE(ShellExecuteEx(&info));
  }
  f = fopen((dir + "/Bad.lnk").c_str(), "w");
  // Without a count and a # there is no target to start, so the call must fail although the file
  // exists.
  fputs("no target here", f);
  fclose(f);
  info.lpFile = u"\\Windows\\Bad.lnk";
  EXPECT_FALSE(ShellExecuteEx(&info));
}

}  // namespace

namespace {

// Reads the registry value that the radio calls change. If the read fails, the test is marked as
// failed and the value is 0.
DWORD wifi() {
  DWORD value = 0;
  EXPECT_TRUE(SUCCEEDED(RegistryGetDWORD(HKEY_LOCAL_MACHINE, u"System\\State\\Hardware", u"Wifi", &value)));
  return value;
}

TEST(ShellServices, TheWirelessListHoldsTheWlanDeviceWhoseSavedChangesMoveWifiBit2) {
  // Bit 0x2 is clear in 0x11, so the device must be listed as off. The other two bits are there to
  // show that they survive the changes.
  ASSERT_TRUE(SUCCEEDED(RegistrySetDWORD(HKEY_LOCAL_MACHINE, u"System\\State\\Hardware", u"Wifi", 0x11)));
  RDD* list = nullptr;
  ASSERT_EQ(GetWirelessDevices(&list, 0), S_OK);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(std::u16string(list->pszDeviceName), u"Ravenmx1");
  EXPECT_EQ(list->DeviceType, RADIODEVICES_MANAGED);
  EXPECT_EQ(list->dwState, 0u);
  EXPECT_EQ(list->pNext, nullptr);
  // A saved 1 turns 0x11 into 0x13 and a saved 0 turns it back. The third row asks for 0 without
  // saving, so the value stays at 0x13.
  const struct {
    DWORD state;
    SAVEACTION action;
    DWORD wifi;
    const char* line;
  } cases[] = {
      {1, RADIODEVICES_PRE_SAVE, 0x13, "ChangeRadioState Ravenmx1 1 save"},
      {1, RADIODEVICES_POST_SAVE, 0x13, "ChangeRadioState Ravenmx1 1 save"},
      {0, RADIODEVICES_DONT_SAVE, 0x13, "ChangeRadioState Ravenmx1 0"},
      {0, RADIODEVICES_POST_SAVE, 0x11, "ChangeRadioState Ravenmx1 0 save"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ChangeRadioState(list, c.state, c.action), S_OK);
    EXPECT_EQ(wifi(), c.wifi) << c.line;
    // Unsaved changes are journaled too. The third row's text is also the beginning of the
    // fourth's, so it proves something only because its row runs first.
    EXPECT_TRUE(cehost::device::journal_contains(c.line)) << c.line;
  }
  EXPECT_EQ(ChangeRadioState(list, 2, RADIODEVICES_POST_SAVE), E_INVALIDARG);
  EXPECT_EQ(ChangeRadioState(nullptr, 1, RADIODEVICES_POST_SAVE), E_INVALIDARG);
  EXPECT_EQ(FreeDeviceList(list), S_OK);
  ASSERT_EQ(GetWirelessDevices(&list, 0), S_OK);
  EXPECT_EQ(list->dwState, 0u);
  ASSERT_TRUE(SUCCEEDED(RegistrySetDWORD(HKEY_LOCAL_MACHINE, u"System\\State\\Hardware", u"Wifi", 0x2)));
  // The old list is released before the call below overwrites the pointer. A new list is needed
  // because the state is read when a list is made.
  FreeDeviceList(list);
  ASSERT_EQ(GetWirelessDevices(&list, 0), S_OK);
  EXPECT_EQ(list->dwState, 1u) << "the radio is on while bit 0x2 is set";
  FreeDeviceList(list);
  EXPECT_EQ(GetWirelessDevices(nullptr, 0), E_INVALIDARG);
}

}  // namespace

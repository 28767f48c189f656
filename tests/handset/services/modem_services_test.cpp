// The modem and radio services against the simulated modem's scripted answers: the IMEI, the
// versions and MAC addresses, the 2G warning, the commands that are not awaited, the RTC
// backup with the radio off, the cell-broadcast channels, the state readers, and handles
// that leave nothing behind when answers come late or never.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cehost/host.h"
#include "cehost/radio.h"
#include "cehost/wave.h"
#include "device_helpers.h"
#include "proc_counts.h"
#include "test_support.h"
#include "zeft_test_support.h"

namespace {

using namespace zefttest;
using cehost::device::journal_contains;

// Sixteen bytes in the script's hex form; a test makes a longer answer by appending more groups to
// it.
const char kImeiAnswer[] = "3335 3036 3131 3232 3333 3434 3535 0036";  // "35061122334455", 0, '6'

// The bytes are taken as unsigned char, since a signed 0xff would shift to a negative index into
// the digits.
std::string hex_of(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Lowest byte first, the order the service reads: 8 becomes 08 00 00 00. The string holds zeros,
// so it must be joined as a std::string and not as a C string.
std::string le_word(uint32_t w) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>(w >> (8 * i));
  return out;
}

// The radio handles opened and closed since the mark.
void expect_every_handle_closed(int64_t mark) {
  // Compares counts, so it also passes when no handle was opened; a test that needs one open must
  // check that separately.
  const auto opened = journal_since(mark, "ril initialise");
  const auto closed = journal_since(mark, "ril deinitialise");
  EXPECT_EQ(opened.size(), closed.size());
}

// Reads a file of the device's file system.
std::string read_ce_file(const char16_t* path) {
  // A file that cannot be opened gives "<missing>", which keeps it apart from an empty file, which
  // gives "".
  HANDLE f = CreateFileW(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, 0);
  if (!f || f == INVALID_HANDLE_VALUE) return "<missing>";
  char buffer[64];
  DWORD got = 0;
  ReadFile(f, buffer, sizeof buffer, &got, nullptr);
  CloseHandle(f);
  // Built by length, because the address files hold zeros. At most 64 bytes are read, enough for
  // the 12 the tests store.
  return std::string(buffer, got);
}

std::u16string reg_text(HKEY root, const char16_t* key, const char16_t* name) {
  WCHAR text[64] = {};
  // Any failure to read counts as missing, so this cannot tell an absent key from an absent value.
  // The longest text compared is 32 characters, well within the 64.
  if (FAILED(RegistryGetString(root, key, name, text, 64))) return u"<missing>";
  return text;
}

// The handset's \Windows folder, as the device has it, empty; none of the values the modem's
// answers write is stored yet (the tests of one process share the device).
class Modem : public Library {
 protected:
  // The base set-up runs first, since what follows uses the device's file system and registry. A
  // test may therefore count on the files, the versions, the MAC addresses, the phone status and
  // the operator name being absent until it stores them.
  void SetUp() override {
    Library::SetUp();
    const std::string fs = imstest::test_root() + "/fs";
    // The result is not checked, because the folder may be there from an earlier test.
    mkdir(fs.c_str(), 0700);
    std::error_code error;
    std::filesystem::remove_all(fs + "/windows", error);
    // Must succeed: the old folder was just removed, so a failure here means its files are still
    // there.
    ASSERT_EQ(mkdir((fs + "/windows").c_str(), 0700), 0);
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"System\\State\\ZeftMan");
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"System\\State\\Hardware");
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"System\\State\\Phone");
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Bluetooth\\ZEFT");
    RegDeleteKeyW(HKEY_CURRENT_USER, u"ControlPanel\\Profiles");
    HKEY parms = 0;
    // Here just the value is deleted and the driver's key stays. When the key is absent there is
    // nothing to remove.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Comm\\Ravenmx1\\Parms", 0, KEY_ALL_ACCESS, &parms) == ERROR_SUCCESS) {
      RegDeleteValueW(parms, u"MACADDRESS");
      RegCloseKey(parms);
    }
  }
};

// Takes the service through its three results: 0 with the characters, 3 for an error or an answer
// that is too short, and 4 when the time runs out.
TEST_F(Modem, ImeiResults) {
  auto imei = service<long(unsigned char*)>("ZeftOrtelGetIMEI");
  struct Row {
    const char* what;
    std::string script;
    long result;
    std::string chars;
  } rows[] = {
      {"answered", std::string("devspecific 0x40005 bytes ") + kImeiAnswer, 0, "350611223344556"},
      {"answered with more than 16 bytes", std::string("devspecific 0x40005 bytes ") + kImeiAnswer + " 3737", 0,
       "350611223344556"},
      {"an error answer", "devspecific 0x40005 error", 3, ""},
      {"15 bytes", "devspecific 0x40005 bytes 333530363131323233333434353500", 3, ""},
      {"a 1-byte answer", "devspecific 0x40005 bytes 00 after 0", 3, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(cehost::radio::set_script(row.script));
    unsigned char out[16] = {};
    // The '#' filling shows how far the service wrote: it must stop after 15 characters on success
    // and leave the first byte alone on failure.
    memset(out, '#', sizeof out);
    EXPECT_EQ(imei(out), row.result);
    if (row.result == 0) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 15), row.chars);
      EXPECT_EQ(out[15], '#') << "15 characters, no more";
    } else {
      EXPECT_EQ(out[0], '#') << "nothing written";
    }
  }
  // No answer: 60 s of device time, then 4.
  ASSERT_TRUE(cehost::radio::set_script("devspecific 0x40005 none"));
  // Device time runs 1000 times faster, so the 60 s wait takes about 60 ms. The rate goes back to
  // 1 afterwards, since later steps share the clock.
  cehost::clock_set_rate(1000);
  unsigned char out[15];
  const uint64_t start = cehost::clock_ms();
  EXPECT_EQ(imei(out), 4);
  // clock_ms is device time, so the sped-up wait still has to measure the full 60000 ms.
  EXPECT_GE(cehost::clock_ms() - start, 60000u);
  cehost::clock_set_rate(1);
  // zeftsvc shows the characters.
  ASSERT_TRUE(cehost::radio::set_script(std::string("devspecific 0x40005 bytes ") + kImeiAnswer));
  const imstest::ToolRun r = imstest::run_tool("zeftsvc", {"ZeftOrtelGetIMEI"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The number is the service's result, and the quoted text is what it wrote into the caller's
  // buffer.
  EXPECT_EQ(r.out, "ZeftOrtelGetIMEI() = 0 \"350611223344556\"\n");
}

// Of two calls at once, one waits for the answer and the other gets 7 at once.
TEST_F(Modem, ASecondImeiCallWhileOneWaitsGetsSeven) {
  auto imei = service<long(unsigned char*)>("ZeftOrtelGetIMEI");
  ASSERT_TRUE(cehost::radio::set_script(std::string("devspecific 0x40005 bytes ") + kImeiAnswer + " after 5000"));
  // Several rounds show that the refusal ends with the waiting call: in the next round one caller
  // must again get the answer.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // Both threads count themselves in and spin until the other is there, so that the two calls
    // overlap.
    std::atomic<int> ready{0};
    std::atomic<long> results[2] = {{-1}, {-1}};
    std::thread callers[2];
    for (int i = 0; i < 2; ++i) {
      // i is captured by value because the loop changes it while the thread runs; the rest
      // outlives the threads, which are joined in the round.
      callers[i] = std::thread([&, i] {
        ready++;
        while (ready < 2) std::this_thread::yield();
        unsigned char out[15];
        results[i] = imei(out);
      });
    }
    // The one that got 7 returns at once; then the modem answers.
    EXPECT_TRUE(imstest::eventually([&] { return results[0] == 7 || results[1] == 7; }));
    // Done after the 7 has been seen. If the answer came earlier, the first call could finish
    // before the second began, and both would get 0.
    cehost::clock_advance(5000);
    for (std::thread& t : callers) t.join();
    // Either thread may be the one that waits, so the smaller and the larger result are compared
    // instead of fixed positions.
    EXPECT_EQ(std::min(results[0].load(), results[1].load()), 0);
    EXPECT_EQ(std::max(results[0].load(), results[1].load()), 7);
  }
}

// Each waiting call keeps its own record: two Bluetooth MAC calls at once both get their
// answer.
TEST_F(Modem, TwoMacCallsAtOnceEachGetTheirAnswer) {
  // The address starts with a zero byte, so its length, 6, is given; without it the string would
  // be empty.
  const std::string answer = std::string(16, '\0') + std::string("\x00\x1a\x2b\xff\x10\x09", 6);
  ASSERT_TRUE(cehost::radio::set_script("devspecific 0x80004 bytes " + hex_of(answer) + " after 2000"));
  auto mac = service<int()>("ZeftSetupMacAddress_Bluetooth");
  const int64_t mark = journal_mark();
  int results[2] = {-1, -1};
  std::thread a([&] { results[0] = mac(); }), b([&] { results[1] = mac(); });
  // Both requests must be in the journal before the clock moves, so that one step of 2000 ms
  // brings both answers due.
  EXPECT_TRUE(imstest::eventually([&] { return journal_since(mark, "ril request devspecific 0x80004").size() >= 2; }));
  cehost::clock_advance(2000);
  a.join();
  b.join();
  EXPECT_EQ(results[0], 1);
  EXPECT_EQ(results[1], 1);
}

TEST_F(Modem, VersionsAndTheBluetoothMacOnOneHandle) {
  // Each replacement below puts in as many characters as it takes out, so the answer stays at 96
  // bytes and its fields at 0, 32 and 64.
  std::string versions(96, '\0');
  versions.replace(0, 8, "SW 1.02a");
  versions.replace(32, 32, std::string(32, 'H'));  // fills its field, no zero
  versions.replace(64, 8, "20240107");
  // The 16 bytes before the address are 0xee here and not zero, so a read from the wrong offset
  // would show.
  const std::string macAnswer = std::string(16, '\xee') + std::string("\x00\x1a\x2b\xff\x10\x09", 6);
  ASSERT_TRUE(cehost::radio::set_script("devspecific 0x40001 bytes " + hex_of(versions) +
                                        "\ndevspecific 0x80004 bytes " + hex_of(macAnswer)));
  // An older, longer file keeps its tail: the address is written at its start.
  HANDLE old = CreateFileW(u"\\Windows\\BT_MAC.BIN", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, 0);
  ASSERT_NE(old, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  // Twelve bytes: the address covers the first six, and "XXTAIL" must remain.
  WriteFile(old, "XXXXXXXXTAIL", 12, &written, nullptr);
  CloseHandle(old);
  const int64_t mark = journal_mark();
  EXPECT_EQ(result("ZeftPhoneBootWithoutUnlocked"), 1);
  const char16_t zeftMan[] = u"System\\State\\ZeftMan";
  EXPECT_EQ(reg_text(HKEY_LOCAL_MACHINE, zeftMan, u"SWversion"), u"SW 1.02a");
  // The full field of 32 characters is stored without running on into the date that follows it.
  EXPECT_EQ(reg_text(HKEY_LOCAL_MACHINE, zeftMan, u"HWversion"), std::u16string(32, u'H'));
  EXPECT_EQ(reg_text(HKEY_LOCAL_MACHINE, zeftMan, u"RFCalDate"), u"20240107");
  EXPECT_EQ(reg_text(HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Bluetooth\\ZEFT", u"MACADDRESS"), u"001a2bff1009");
  // Registry key names ignore case, so this is the same key as above with a second value,
  // BDADDRESS.
  EXPECT_EQ(reg_text(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Microsoft\\Bluetooth\\ZEFT", u"BDADDRESS"), u"001a2bff1009");
  // The escape \x09 ends at the X, which is no hex digit; the length 12 is needed because the text
  // starts with a zero.
  EXPECT_EQ(read_ce_file(u"\\Windows\\BT_MAC.BIN"), std::string("\x00\x1a\x2b\xff\x10\x09XXTAIL", 12));
  EXPECT_EQ(journal_since(mark, "ril initialise").size(), 1u) << "one handle for both requests";
  // Id 2 shows that this was the second request on the handle, after the versions. The parameter
  // picks the address: 2 for Bluetooth here, 1 for WLAN below.
  EXPECT_EQ(journal_since(mark, "ril request devspecific 0x80004 id 2 parameter 2").size(), 1u);
  expect_every_handle_closed(mark);

  // The WLAN address: a file made when absent, the driver's parameter key.
  EXPECT_EQ(result("ZeftSetupMacAddress_WiFI"), 1);
  EXPECT_EQ(reg_text(HKEY_LOCAL_MACHINE, u"Comm\\Ravenmx1\\Parms", u"MACADDRESS"), u"001a2bff1009");
  EXPECT_EQ(read_ce_file(u"\\Windows\\WLAN_MAC.BIN"), std::string("\x00\x1a\x2b\xff\x10\x09", 6));
  EXPECT_TRUE(journal_contains("ril request devspecific 0x80004 id 1 parameter 1"));
}

TEST_F(Modem, ShortVersionAndMacAnswersWriteNothing) {
  // Both answers are one byte short, 95 of 96 and 21 of 22.
  ASSERT_TRUE(cehost::radio::set_script("devspecific 0x40001 bytes " + hex_of(std::string(95, 'v')) +
                                        "\ndevspecific 0x80004 bytes " + hex_of(std::string(21, 'm'))));
  // The boot service gives 1 even when nothing could be read, while the WLAN service reports the
  // failure with 0.
  EXPECT_EQ(result("ZeftPhoneBootWithoutUnlocked"), 1);
  EXPECT_EQ(result("ZeftSetupMacAddress_WiFI"), 0);
  EXPECT_EQ(reg_text(HKEY_LOCAL_MACHINE, u"System\\State\\ZeftMan", u"SWversion"), u"<missing>");
  EXPECT_EQ(reg_text(HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Bluetooth\\ZEFT", u"MACADDRESS"), u"<missing>");
  EXPECT_EQ(read_ce_file(u"\\Windows\\BT_MAC.BIN"), "<missing>");
  EXPECT_EQ(read_ce_file(u"\\Windows\\WLAN_MAC.BIN"), "<missing>");
  // Error answers and a time-out (7 s) leave what was stored.
  ASSERT_EQ(RegistrySetString(HKEY_LOCAL_MACHINE, u"System\\State\\ZeftMan", u"SWversion", u"kept"), S_OK);
  ASSERT_TRUE(cehost::radio::set_script("devspecific 0x40001 none\ndevspecific 0x80004 error"));
  // The versions request gets no answer and runs into its time-out; at this rate 7 s take about 7
  // ms.
  cehost::clock_set_rate(1000);
  EXPECT_EQ(result("ZeftPhoneBootWithoutUnlocked"), 1);
  cehost::clock_set_rate(1);
  EXPECT_EQ(reg_text(HKEY_LOCAL_MACHINE, u"System\\State\\ZeftMan", u"SWversion"), u"kept");
}

// The 2G warning: service mode 8 and no record with the 3G bit; English for 1033, Korean
// otherwise; read off the screen by cehost-screen.
TEST_F(Modem, OnlyTwoGCoverageIsShownInTheUsersLanguage) {
  // Two records of zeros: neither has the 3G bit, so together with mode 8 the warning must appear.
  std::string records(2 * 96, '\0');
  const std::string mode8 = "devspecific 0x4001 bytes " + hex_of(le_word(8));
  struct Row {
    WORD language;
    const char* text;
    const char* caption;
  } rows[] = {
      {1033, "Only 2G coverage available in this area. Please change band selection", "Band Selection Error"},
      {1042, "이 지역은 2G만 가능합니다. 밴드 선택을 변경하여 주십시요.", "밴드 선택 오류"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.language);
    // Set before the service runs, as the text is chosen by the user's language at that call.
    ASSERT_TRUE(cehost::device::set_setting("language", std::to_string(row.language)));
    ASSERT_TRUE(cehost::radio::set_script(mode8 + "\nsysteminfo bytes " + hex_of(records)));
    const uint64_t start = cehost::clock_ms();
    EXPECT_EQ(result("ZeftPhoneService"), 1);
    // The clock runs at its normal rate here, so the box also has real time to appear.
    EXPECT_GE(cehost::clock_ms() - start, 1000u) << "the service waits 1 s after showing the box";
    const imstest::ToolRun wait = imstest::run_tool("cehost-screen", {"wait", row.text, "--timeout", "20"});
    EXPECT_EQ(wait.status, 0) << wait.out << wait.err;
    const imstest::ToolRun text = imstest::run_tool("cehost-screen", {"text"});
    EXPECT_NE(text.out.find(row.caption), std::string::npos) << text.out;
    // The box is answered in each round, so none is left on the screen for the next language or
    // the next test.
    ASSERT_EQ(imstest::run_tool("cehost-screen", {"answer", "1"}).status, 0);
  }
}

// Covers both ways to no warning: the system information is asked for and does not call for one,
// or the first answer already rules the query out.
TEST_F(Modem, NoWarningWith3GOrAnotherModeAndNoQueryAfterAnError) {
  std::string with3g(2 * 96, '\0');
  // The bit is in the second record, so a service that looked at the first alone would warn
  // wrongly.
  with3g[96 + 20] = 0x40;
  struct Row {
    const char* what;
    std::string script;
    // Whether the system information must be requested. Mode 7 still asks; mode 15 does not, and
    // it is also the value the parser gives for an answer it cannot read.
    bool queried;
  } rows[] = {
      {"a record with 3G", "devspecific 0x4001 bytes " + hex_of(le_word(8)) + "\nsysteminfo bytes " + hex_of(with3g), true},
      {"mode 7", "devspecific 0x4001 bytes " + hex_of(le_word(7)) + "\nsysteminfo bytes " + hex_of(std::string(96, '\0')),
       true},
      {"an error answer", "devspecific 0x4001 error\nsysteminfo bytes " + hex_of(std::string(96, '\0')), false},
      {"a 3-byte answer", "devspecific 0x4001 bytes 080000\nsysteminfo bytes " + hex_of(std::string(96, '\0')), false},
      {"mode 15", "devspecific 0x4001 bytes " + hex_of(le_word(15)), false},
  };
  // Fixes the caption to the English one, which the window search at the end looks for.
  ASSERT_TRUE(cehost::device::set_setting("language", "1033"));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_TRUE(cehost::radio::set_script(row.script));
    const int64_t mark = journal_mark();
    EXPECT_EQ(result("ZeftPhoneService"), 1);
    // The journal tells the two cases apart, since the service gives 1 in both.
    EXPECT_EQ(journal_since(mark, "ril request systeminfo").size(), row.queried ? 1u : 0u);
    expect_every_handle_closed(mark);
  }
  // One search after the loop is enough: a box from any row would still be open, as nothing
  // answers it.
  EXPECT_EQ(FindWindowW(nullptr, u"Band Selection Error"), 0u);
}

TEST_F(Modem, CommandsThatAreNotAwaitedAndTheFakeNetwork) {
  ASSERT_TRUE(cehost::radio::set_script(""));
  const char16_t phone[] = u"System\\State\\Phone";
  struct Row {
    const char* call;
    DWORD argument;
    // The argument goes out unchanged except for ZeftSetMemoryStatus, where 1 is sent as 2 and 0
    // as 1.
    std::string request;  // "" : nothing sent
  } rows[] = {
      {"ZeftSetSoundPathStatus", 6, "ril request devspecific 0x200002 id 1 parameter 6"},
      {"ZeftSetSpeakerPhoneStatus", 1, "ril request devspecific 0x200001 id 1 parameter 1"},
      {"ZeftSetPowerCompensation", 77, "ril request devspecific 0x800002 id 1 parameter 77"},
      {"ZeftSetMemoryStatus", 1, "ril request devspecific 0x80002003 id 1 parameter 2"},
      {"ZeftSetMemoryStatus", 0, "ril request devspecific 0x80002003 id 1 parameter 1"},
  };
  // An ordinary operator name, so that the sound path and the speakerphone are sent.
  ASSERT_EQ(RegistrySetString(HKEY_LOCAL_MACHINE, phone, u"Current Operator Name", u"SKTelecom"), S_OK);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.call);
    const int64_t mark = journal_mark();
    EXPECT_EQ(service<int(DWORD)>(row.call)(row.argument), 1);
    // The whole list is compared, so a second request would fail the row as well as a wrong one.
    EXPECT_EQ(journal_since(mark, "ril request"), std::vector<std::string>{row.request});
    expect_every_handle_closed(mark);
  }
  const int64_t icons = journal_mark();
  EXPECT_EQ(result("ZeftGetDisplayIconInfo"), 1);
  // This service takes no argument and sends parameter 0.
  EXPECT_EQ(journal_since(icons, "ril request"), std::vector<std::string>{"ril request devspecific 0x40003 id 1 parameter 0"});
  // On the fake network the sound path and the speakerphone are not sent.
  ASSERT_EQ(RegistrySetString(HKEY_LOCAL_MACHINE, phone, u"Current Operator Name", u"fake network"), S_OK);
  const int64_t mark = journal_mark();
  EXPECT_EQ(service<int(DWORD)>("ZeftSetSoundPathStatus")(2), 0);
  EXPECT_EQ(service<int(DWORD)>("ZeftSetSpeakerPhoneStatus")(1), 0);
  EXPECT_EQ(result("ZeftSetSoundPath"), 0);
  // The prefix "ril" also covers the opening of a handle: the check of the operator's name comes
  // before the radio is touched.
  EXPECT_TRUE(journal_since(mark, "ril").empty());
}

TEST_F(Modem, TheSoundPathCodeFollowsTheHardware) {
  // No operator name is stored here, as SetUp removed the key, and a missing name does not hold
  // the command back.
  ASSERT_TRUE(cehost::radio::set_script(""));
  const char16_t hardware[] = u"System\\State\\Hardware";
  // The rows fix the precedence. Bluetooth goes before the headset and the headset before the
  // speaker: with all three set the code is 4, with headset and speaker 2, with the speaker alone
  // 6. Stereo turns the Bluetooth code 4 into 5. A Bluetooth value of 0x1F does not count as
  // connected, so the last row gives 1 in spite of its stereo flag.
  struct Row {
    DWORD headset, bluetooth, speaker, stereo, code;
  } rows[] = {
      {0, 0, 0, 0, 1}, {1, 0, 1, 0, 2}, {0, 0, 1, 0, 6}, {1, 0x20, 1, 0, 4}, {1, 0x20, 0, 1, 5}, {0, 0x1F, 0, 1, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    // All four values are written in every round, zeros too, so nothing carries over from the row
    // before.
    RegistrySetDWORD(HKEY_LOCAL_MACHINE, hardware, u"Headset", row.headset);
    RegistrySetDWORD(HKEY_LOCAL_MACHINE, hardware, u"Bluetooth", row.bluetooth);
    RegistrySetDWORD(HKEY_LOCAL_MACHINE, hardware, u"Speaker", row.speaker);
    RegistrySetDWORD(HKEY_LOCAL_MACHINE, u"System\\State\\ZeftMan", u"BT_Stereo_IPC", row.stereo);
    const int64_t mark = journal_mark();
    EXPECT_EQ(result("ZeftSetSoundPath"), 1);
    EXPECT_EQ(journal_since(mark, "ril request"),
              std::vector<std::string>{"ril request devspecific 0x200002 id 1 parameter " + std::to_string(row.code)});
  }
}

// With the radio off the modem is powered first, before the radio handle is opened (so a
// handle that cannot be had still leaves it powered), and "Evt_PhonePowerUp" awaited; the
// time goes as UTC seconds since 1970.
TEST_F(Modem, RtcBackupPowersTheModemWhenTheRadioIsOff) {
  // In milliseconds, as the clock takes it; the service must send a thousandth of it, 1704628800.
  const int64_t epochMs = 1704628800000;  // 2024-01-07 12:00:00 UTC
  const struct {
    const char* what;
    DWORD status;
    bool handle;
    int result;
    std::vector<std::string> steps;  // the power-up and the handle's opening, in order
  } cases[] = {
      {"radio off", 0x10, true, 1, {"modem power on", "ril initialise"}},
      {"radio on", 0x0, true, 1, {"ril initialise"}},
      {"radio off, no handle", 0x10, false, 0, {"modem power on", "ril initialise refused"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The third case has the radio handle refused, which is what separates powering the modem from
    // sending the time.
    ASSERT_TRUE(cehost::radio::set_script(c.handle ? "" : "initialise error\n"));
    ASSERT_EQ(RegistrySetDWORD(HKEY_LOCAL_MACHINE, u"System\\State\\Phone", u"Status", c.status), S_OK);
    // Set again for each case, since the wall clock runs on and the sent time is checked against a
    // narrow range.
    cehost::clock_set_wall(epochMs);
    const int64_t mark = journal_mark();
    EXPECT_EQ(result("ZeftSetRTCBackupTime"), c.result);
    std::vector<std::string> steps;
    // Both kinds of line are fetched in one call to keep their order. A refusal also begins with
    // "ril initialise", so the longer text is tested first.
    for (const std::string& line : imstest::journal_lines_after(mark, {"modem power on", "ril initialise"}))
      steps.push_back(line.rfind("ril initialise refused", 0) == 0 ? "ril initialise refused"
                      : line.rfind("ril initialise", 0) == 0  ? "ril initialise"
                                                               : "modem power on");
    EXPECT_EQ(steps, c.steps);
    const auto sent = journal_since(mark, "ril request devspecific 0x40002 id 1 parameter ");
    // Without a handle nothing may be sent, and there is no time to check.
    ASSERT_EQ(sent.size(), c.handle ? 1u : 0u);
    if (c.handle) {
      // The parameter is the last word of the line, so the number starts after the last space.
      const long seconds = std::stol(sent[0].substr(sent[0].rfind(' ') + 1));
      EXPECT_GE(seconds, 1704628800);
      // The clock keeps running while the service works, so up to a minute more is accepted; less
      // than the set time is not.
      EXPECT_LE(seconds, 1704628800 + 60);
    }
    DWORD now = 0;
    ASSERT_EQ(RegistryGetDWORD(HKEY_LOCAL_MACHINE, u"System\\State\\Phone", u"Status", &now), S_OK);
    // Bit 0x10 marks the radio as off. It must be clear in the third case too, where the modem was
    // powered but no handle could be had.
    EXPECT_EQ(now & 0x10, 0u);
  }
  // Clears "initialise error", which would otherwise refuse the handles of the tests that follow.
  ASSERT_TRUE(cehost::radio::set_script(""));
}

// The subkeys of the cell-broadcast key, each with its On value (-1 when missing).
std::vector<std::pair<std::u16string, long>> channels() {
  std::vector<std::pair<std::u16string, long>> out;
  HKEY key = 0;
  // A missing key gives an empty list, the same as a key without subkeys.
  if (RegOpenKeyExW(HKEY_CURRENT_USER, u"ControlPanel\\CellBroadcast", 0, KEY_READ, &key) != ERROR_SUCCESS) return out;
  for (DWORD i = 0;; ++i) {
    WCHAR name[64];
    // Reset in every round: RegEnumKeyExW takes the buffer's size here and overwrites it with the
    // length of the name, so a short name would leave too little room for the next.
    DWORD chars = 64;
    // Stops at the first failure, which is normally the end of the subkeys.
    if (RegEnumKeyExW(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    DWORD on = 0;
    const std::u16string path = std::u16string(u"ControlPanel\\CellBroadcast\\") + name;
    const bool read = SUCCEEDED(RegistryGetDWORD(HKEY_CURRENT_USER, path.c_str(), u"On", &on));
    out.emplace_back(name, read ? static_cast<long>(on) : -1);
  }
  RegCloseKey(key);
  return out;
}

// Writing the value also makes the key. A failed ASSERT in here leaves this helper but not the
// test that called it.
void make_channel(const char16_t* name, DWORD on) {
  const std::u16string path = std::u16string(u"ControlPanel\\CellBroadcast\\") + name;
  ASSERT_EQ(RegistrySetDWORD(HKEY_CURRENT_USER, path.c_str(), u"On", on), S_OK);
}

// A head of four words, the count in the second, then eight bytes per channel with its number
// written twice: five channels make 16 + 5 * 8 = 56 bytes.
std::string cb_answer(std::initializer_list<uint32_t> numbers) {
  std::string out = le_word(4096) + le_word(static_cast<uint32_t>(numbers.size())) + le_word(0) + le_word(0);
  for (uint32_t n : numbers) out += le_word(n) + le_word(n);
  return out;
}

using Channels = std::vector<std::pair<std::u16string, long>>;

// The steps build on each other: each starts from the channels and the IMSI the one before left
// behind, so their order matters.
TEST_F(Modem, CellBroadcastFollowsTheSim) {
  // This is the user's key; the phone status and the operator name are under HKEY_LOCAL_MACHINE.
  const char16_t phoneUser[] = u"\\System\\State\\PHONE";
  const std::string identity = "identity bytes " + hex_of(std::string("450061234567890\0", 16));
  // 1000 is the first number that is too large, so 50, 999 and 7 are the ones that may be switched
  // on.
  const std::string config = "cbconfig bytes " + hex_of(cb_answer({50, 999, 1000, 4000, 7}));

  // The same SIM: every channel off, the first one included; then the SIM's channels on.
  ASSERT_EQ(RegistrySetString(HKEY_CURRENT_USER, phoneUser, u"IMSI", u"450061234567890"), S_OK);
  make_channel(u"4", 1);
  make_channel(u"50", 1);
  make_channel(u"900", 1);
  ASSERT_EQ(RegistrySetString(HKEY_CURRENT_USER, u"ControlPanel\\CellBroadcast\\50", u"", u"News"), S_OK);
  // The configuration has no entries at first, so the switching off can be seen by itself.
  ASSERT_TRUE(cehost::radio::set_script(identity + "\ncbconfig bytes " + hex_of(cb_answer({}))));
  EXPECT_EQ(result("ZeftPhoneCBConfig"), 1);
  EXPECT_EQ(channels(), (Channels{{u"4", 0}, {u"50", 0}, {u"900", 0}}));
  ASSERT_TRUE(cehost::radio::set_script(identity + "\n" + config));
  EXPECT_EQ(result("ZeftPhoneCBConfig"), 1);
  // Channels 4 and 900 stay off because the answer does not name them. New keys follow in the
  // order they were made, so 999 comes before 7.
  EXPECT_EQ(channels(), (Channels{{u"4", 0}, {u"50", 1}, {u"900", 0}, {u"999", 1}, {u"7", 1}}))
      << "numbers of 1000 and above are skipped";
  EXPECT_EQ(reg_text(HKEY_CURRENT_USER, u"ControlPanel\\CellBroadcast\\50", u""), u"News") << "an existing key keeps its text";
  // A key the service makes gets its number as its text.
  EXPECT_EQ(reg_text(HKEY_CURRENT_USER, u"ControlPanel\\CellBroadcast\\999", u""), u"999");

  // A new SIM: the key goes with everything under it, and the IMSI is kept.
  ASSERT_TRUE(cehost::radio::set_script("identity bytes " + hex_of(std::string("450069999999999\0", 16)) +
                                        "\ncbconfig bytes " + hex_of(cb_answer({60}))));
  EXPECT_EQ(result("ZeftPhoneCBConfig"), 1);
  // If the old key had been kept, 4, 50 and the others would still be listed with On at 0.
  EXPECT_EQ(channels(), (Channels{{u"60", 1}}));
  EXPECT_EQ(reg_text(HKEY_CURRENT_USER, phoneUser, u"IMSI"), u"450069999999999");

  // No answer to the identity query, or one without its zero: channels off, IMSI kept.
  for (const std::string& idLine : {std::string("identity error"),
                                    "identity bytes " + hex_of(std::string(24, '4'))}) {
    SCOPED_TRACE(idLine);
    // Switched on again in each round; otherwise the second round would find it off already and
    // prove nothing.
    make_channel(u"60", 1);
    ASSERT_TRUE(cehost::radio::set_script(idLine + "\ncbconfig error"));
    EXPECT_EQ(result("ZeftPhoneCBConfig"), 1);
    EXPECT_EQ(channels(), (Channels{{u"60", 0}}));
    EXPECT_EQ(reg_text(HKEY_CURRENT_USER, phoneUser, u"IMSI"), u"450069999999999");
  }

  // At most 31 entries.
  ASSERT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"ControlPanel\\CellBroadcast"), ERROR_SUCCESS);
  // The head claims no entries at all, yet 31 channels are made: the service goes by the size of
  // the answer and its own limit.
  std::string many = le_word(0) + le_word(0) + le_word(0) + le_word(0);
  for (uint32_t n = 1; n <= 40; ++n) many += le_word(n) + le_word(n);
  ASSERT_TRUE(cehost::radio::set_script("identity error\ncbconfig bytes " + hex_of(many)));
  EXPECT_EQ(result("ZeftPhoneCBConfig"), 1);
  const Channels made = channels();
  ASSERT_EQ(made.size(), 31u);
  // The first 31 of the 40 entries are taken, in order, and the rest are dropped.
  EXPECT_EQ(made.back().first, u"31");

  // No SIM: every channel off and the IMSI marked.
  call("ZeftPhoneBootWithNOSIM");
  // The 31 channels made above are still there, so this loop has something to check. The name is
  // narrowed for the message, and holds digits.
  for (const auto& [name, on] : channels()) EXPECT_EQ(on, 0) << std::string(name.begin(), name.end());
  // The mark replaces the IMSI that was kept through the failed queries above.
  EXPECT_EQ(reg_text(HKEY_CURRENT_USER, phoneUser, u"IMSI"), u"Not active");
}

// The stored values change between calls in one process, so a reader that kept an earlier result
// would fail.
TEST_F(Modem, StateReadersReadTheRegistryAtEveryCall) {
  const char16_t phone[] = u"System\\State\\Phone";
  struct Row {
    // The rows show which bits count. 0x10 means the radio is off, 0x20000 or 0x20000000 sets the
    // radio mode, 0x1000 is a data call and 0x10000 an incoming call, which is reported even with
    // the radio off. A missing value differs from 0: both read as 0, but the radio counts as on
    // for 0 alone.
    long status;  // -1: no Status value
    int radioMode, radioOn, dataCall, incoming;
  } rows[] = {
      {-1, 0, 0, 0, 0},        {0, 0, 1, 0, 0},       {0x10, 0, 0, 0, 0},     {0x20000, 1, 1, 0, 0},
      {0x20000000, 1, 1, 0, 0}, {0x4000, 0, 1, 0, 0}, {0x1000, 0, 1, 1, 0},   {0x10010, 0, 0, 0, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    if (row.status < 0) {
      // Writing a value first makes sure the key exists, so it can be opened; then the value is
      // taken away again.
      ASSERT_EQ(RegistrySetDWORD(HKEY_LOCAL_MACHINE, phone, u"Status", 0), S_OK);
      HKEY key = 0;
      ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, phone, 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
      RegDeleteValueW(key, u"Status");
      RegCloseKey(key);
    } else {
      ASSERT_EQ(RegistrySetDWORD(HKEY_LOCAL_MACHINE, phone, u"Status", static_cast<DWORD>(row.status)), S_OK);
    }
    EXPECT_EQ(service<DWORD()>("ZeftGetRadioStates")(), row.status < 0 ? 0u : static_cast<DWORD>(row.status));
    EXPECT_EQ(result("ZeftIsRadioMode"), row.radioMode);
    EXPECT_EQ(result("ZeftIsRadioOn"), row.radioOn);
    EXPECT_EQ(result("ZeftIsDataCall"), row.dataCall);
    EXPECT_EQ(result("ZeftIsIncommingCall"), row.incoming);
  }
  EXPECT_EQ(service<DWORD()>("ZeftGetActiveGetCallCount")(), 0u);
  RegistrySetDWORD(HKEY_LOCAL_MACHINE, phone, u"Active Call Count", 2);
  EXPECT_EQ(service<DWORD()>("ZeftGetActiveGetCallCount")(), 2u);

  // The result runs against the name: 0 is given on the fake network and 1 otherwise, a missing
  // operator name included.
  EXPECT_EQ(result("ZeftIsFakeNetwork"), 1) << "unreadable";
  // The case of the letters does not matter but the whole name must match, so one more letter
  // gives 1.
  for (const auto& [name, fake] : {std::pair<const char16_t*, int>{u"FAKE NETWORK", 0}, {u"Fake Network", 0},
                                   {u"Fake Networks", 1}, {u"SKTelecom", 1}}) {
    RegistrySetString(HKEY_LOCAL_MACHINE, phone, u"Current Operator Name", name);
    EXPECT_EQ(result("ZeftIsFakeNetwork"), fake == 0 ? 0 : 1);
  }
  // SetUp removed the profile key, so this is the answer when no profile is stored.
  EXPECT_EQ(result("ZeftIsMannerMode"), 0);
  // Unlike the operator name, the profile is compared with its case: "meeting" does not count.
  for (const auto& [profile, manner] : {std::pair<const char16_t*, int>{u"Meeting", 1}, {u"meeting", 0}, {u"Normal", 0}}) {
    RegistrySetString(HKEY_CURRENT_USER, u"ControlPanel\\Profiles", u"ActiveProfile", profile);
    EXPECT_EQ(result("ZeftIsMannerMode"), manner);
  }
}

// A status reader refreshes the status word the audio path routes by.
TEST_F(Modem, AStatusReaderRefreshesTheAudioPathsStatusWord) {
  // Gives the device path a program of the host to stand for it, so that starting it finds
  // something to run.
  ASSERT_TRUE(cehost::device::map_set(u"\\Windows\\tonepulse.exe", imstest::bin_path("cehost-stub")));
  ASSERT_EQ(RegistrySetDWORD(HKEY_LOCAL_MACHINE, u"System\\State\\Phone", u"Status", 0x4000), S_OK);
  // Both calls are in one zeftsvc run because the status word is held in the process.
  // ZeftIsRadioOn comes first so that the audio path already sees 0x4000.
  const imstest::ToolRun r = imstest::run_tool("zeftsvc", {"--journal", "-e", "ZeftIsRadioOn; ZeftSetAudioPath 5 0x11110006"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("ZeftSetAudioPath(5, 0x11110006) = 1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" 1012 1 0\n"), std::string::npos) << "a cellular call on the receiver: " << r.out;
  // The same pair opens the list for index 1 in the routing table test.
  EXPECT_NE(r.out.find(" 1000 4 7\n"), std::string::npos) << r.out;
}

// Answers that never come or come after the service gave up leave no thread, no handle and
// no write into the service's freed storage (AddressSanitizer watches).
TEST_F(Modem, LateAndMissingAnswersLeaveNothingBehind) {
  auto imei = service<long(unsigned char*)>("ZeftOrtelGetIMEI");
  // Taken before the first call, as the number to come back to once late answers have run out.
  const int threads = imstest::settled_thread_count();
  const int64_t mark = journal_mark();
  // Forty waits of up to 60 s are 40 minutes of device time, about 2.4 s at this rate.
  cehost::clock_set_rate(1000);
  // 20 that time out, then 20 whose answers come about when the 60 s end, or after.
  for (int i = 0; i < 40; ++i) {
    // The delays run from 50000 ms for i = 20 to 69000 ms for i = 39, on both sides of the 60000
    // ms limit, with i = 30 exactly on it.
    const bool late = i >= 20;
    ASSERT_TRUE(cehost::radio::set_script(late ? std::string("devspecific 0x40005 bytes ") + kImeiAnswer + " after " +
                                                     std::to_string(50000 + 1000 * (i - 20))
                                               : std::string("devspecific 0x40005 none")));
    // Declared inside the loop, so the buffer's life ends with the round and a later write through
    // it would be caught.
    unsigned char out[15];
    const long got = imei(out);
    // A late answer may win or lose the race against the time-out, so 0 and 4 are both right for
    // it; with no answer it must be 4.
    EXPECT_TRUE(got == 4 || (late && got == 0)) << i << ": " << got;
  }
  cehost::clock_set_rate(1);
  EXPECT_EQ(imstest::settled_thread_count(), threads);
  expect_every_handle_closed(mark);
  // Shows that each of the 40 calls did open a handle, so the equal counts above are not just none
  // against none.
  EXPECT_EQ(journal_since(mark, "ril initialise").size(), 40u);
}

}  // namespace

// Bad inputs to the running dialer and settings programs, each in its own process beside the
// platform's windows: copy-data blocks of the wrong kind, size or length, registry values of
// the wrong type or size where they watch or read them. Each is refused or read as the
// value's default with a line in the program's log, and the program goes on and takes a
// marker afterwards. No SIP stack answers here; the handset's own address is 127.0.179.2.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cehost/debug_output.h"
#include "cehost/host.h"
#include "device_helpers.h"
#include "dialer_handset.h"
#include "test_support.h"
#include "windows.h"
#include "voip_registry.h"

namespace {

using e2e::DialerHandset;

constexpr char16_t kHardwareKey[] = u"System\\State\\Hardware";

size_t lines_with(const std::vector<std::string>& lines, const std::string& text) {
  size_t n = 0;
  for (const std::string& line : lines) n += line.find(text) != std::string::npos;
  return n;
}

std::string read_all(const std::string& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

class BadInputs : public ::testing::Test {
 protected:
  // The device with the platform's windows; with `account`, an account of a server that never
  // answers, and Wi-Fi, so that the dialer starts its stack and logs in.
  void prepare(bool account = false) {
    DialerHandset::Setup setup;
    setup.wifi = account;
    if (account)
      setup.account = {{"Number", "1001"}, {"Password", "bad-Pw-1"}, {"Address", "127.0.179.4"},
                       {"DomainName", "ims.example"}, {"Port", "5060"}};
    setup.audio = false;
    setup.language = 1033;
    std::string error;
    ASSERT_TRUE(handset.prepare(setup, &error)) << error;
    ASSERT_TRUE(handset.start_platform(&error)) << error;
  }
  void TearDown() override {
    if (handset.running()) {
      EXPECT_EQ(handset.stop(), 0) << handset.output();
    }
    EXPECT_EQ(handset.problems(), "") << handset.output();
  }
  // The marker: a dial request of the plug-in's shape is taken (no stack: it fails on screen).
  void dialer_takes_a_dial_request() {
    const size_t failedBefore = lines_with(handset.debug_log(), "Show Dialing Fail");
    const std::u16string number = u"0212345678";
    std::vector<char16_t> chars(number.begin(), number.end());
    chars.resize(number.size() + 2, 0);
    EXPECT_EQ(handset.copy_data(0, number.size(), chars, static_cast<DWORD>(chars.size() * 2)), 1);
    EXPECT_TRUE(imstest::eventually(
        [&] { return lines_with(handset.debug_log(), "Show Dialing Fail") > failedBefore; }, 20000))
        << handset.output();
    EXPECT_TRUE(handset.running());
  }

  DialerHandset handset{"127.0.179.2"};
};

// Blocks the dialer refuses, each with a "WM_COPYDATA refused" line; a good one afterwards.
TEST_F(BadInputs, DialerRefusesBadCopyDataBlocks) {
  prepare();
  std::string error;
  ASSERT_TRUE(handset.start(&error)) << error;
  struct Block {
    const char* name;
    WPARAM wParam;
    ULONG_PTR length;
    size_t chars;  // characters sent
    DWORD bytes;
  };
  const Block blocks[] = {
      {"another kind of block", 2, 10, 12, 24},
      {"kind all ones", static_cast<WPARAM>(-1), 10, 12, 24},
      {"length all ones", 0, static_cast<ULONG_PTR>(-1), 12, 24},
      {"length past the block", 0, 64, 12, 24},
      {"no data", 0, 10, 0, 0},
      {"text cut short of its length", 0, 10, 6, 12},
      {"one byte", 0, 10, 1, 1},
  };
  const size_t refusedBefore = lines_with(handset.debug_log(), "WM_COPYDATA refused");
  for (const Block& b : blocks) {
    SCOPED_TRACE(b.name);
    std::vector<char16_t> chars(b.chars, u'5');
    EXPECT_EQ(handset.copy_data(b.wParam, b.length, chars, b.bytes), 0);
    EXPECT_TRUE(handset.running());
  }
  EXPECT_EQ(lines_with(handset.debug_log(), "WM_COPYDATA refused"), refusedBefore + std::size(blocks))
      << "each refused block leaves a line";
  dialer_takes_a_dial_request();
}

// The Wi-Fi and zone values the dialer watches, written as text or as a short binary: read as
// 0 (no connection), as a missing value is, with a line in the log; never as a DWORD made of
// the text's characters (a one-character text has a DWORD's size, and "x" has bit 0x10 set).
TEST_F(BadInputs, DialerReadsWatchedValuesOfTheWrongTypeAsZero) {
  prepare();
  std::string error;
  ASSERT_TRUE(handset.start(&error)) << error;
  ASSERT_EQ(RegistrySetString(HKEY_LOCAL_MACHINE, kHardwareKey, u"Wifi", u"x"), S_OK);
  ASSERT_TRUE(handset.wait_log("noti broker: WIFI Disconnected", 20000)) << handset.output();
  const std::vector<std::string> log = handset.debug_log();
  EXPECT_EQ(lines_with(log, "noti broker: WIFI Connected"), 0u);
  EXPECT_EQ(lines_with(log, "registry: System\\State\\Hardware\\Wifi is not a DWORD, read as 0"), 1u);
  EXPECT_EQ(handset.machine_dword(kVoipStateKey, u"REG_FAILURE_NO"), 1u) << "logged off for want of Wi-Fi";

  HKEY key = 0;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kVoipStateKey, 0, nullptr, 0, 0, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // Two bytes that differ from run to run, so that each write is a change its watch hears.
  static BYTE runs = 0;
  const BYTE twoBytes[2] = {1, ++runs};
  ASSERT_EQ(RegSetValueExW(key, u"Zelko_State", 0, REG_BINARY, twoBytes, sizeof twoBytes), ERROR_SUCCESS);
  RegCloseKey(key);
  ASSERT_TRUE(handset.wait_log("Leave Zelko", 20000)) << handset.output();
  EXPECT_EQ(lines_with(handset.debug_log(), "registry: Software\\Tarvell\\Voip\\Zelko_State is not a DWORD, read as 0"),
            1u);
  EXPECT_EQ(lines_with(handset.debug_log(), "Enter Zelko"), 0u);
  dialer_takes_a_dial_request();
}

// A profile password stored as a DWORD: the dialer's log-in takes it as absent, with a line, and
// the dialer goes on (a bad block is still refused with its line).
TEST_F(BadInputs, DialerTakesAProfileTextOfTheWrongTypeAsAbsent) {
  prepare(true);
  ASSERT_EQ(RegistrySetDWORD(HKEY_CURRENT_USER, kVoipProfileKey, u"Password", 1001), S_OK);
  std::string error;
  ASSERT_TRUE(handset.start(&error)) << error;
  ASSERT_TRUE(handset.wait_log("profile: Password is not text, taken as absent", 20000))
      << ::testing::PrintToString(handset.debug_log());
  const size_t refusedBefore = lines_with(handset.debug_log(), "WM_COPYDATA refused");
  std::vector<char16_t> chars(12, u'5');
  EXPECT_EQ(handset.copy_data(1, 10, chars, 24), 0);
  EXPECT_EQ(lines_with(handset.debug_log(), "WM_COPYDATA refused"), refusedBefore + 1);
  EXPECT_TRUE(handset.running());
}

// The settings programs take no copy-data and read profile values of the wrong type as
// absent, and a row number out of range as the default row, with a line on the debug output; each keeps running and answers its window's
// messages afterwards.
TEST_F(BadInputs, SettingsProgramsRefuseBadBlocksAndWrongTypedValues) {
  prepare();
  for (const char16_t* value : {u"Number", u"Address", u"DomainName", u"Port", u"RegisterExpire", u"CodecName"})
    ASSERT_EQ(RegistrySetDWORD(HKEY_CURRENT_USER, kVoipProfileKey, value, 7), S_OK);
  // A server type out of the spinner's range.
  ASSERT_EQ(RegistrySetString(HKEY_CURRENT_USER, kVoipProfileKey, u"ServerType", u"42"), S_OK);
  struct Program {
    const char* name;
    const char16_t* windowClass;
  };
  for (const Program& p : {Program{"VoipServerSetup", u"VOIPSETTING"}, Program{"VoipAudioSetup", u"VOIPAUDIOSETUP"}}) {
    SCOPED_TRACE(p.name);
    const size_t before = read_all(cehost::debug_output_path()).size();
    imstest::ChildProcess child(imstest::bin_path(p.name), {});
    HWND window = 0;
    ASSERT_TRUE(imstest::eventually([&] { return (window = FindWindowW(p.windowClass, nullptr)) != 0; }, 20000));
    std::vector<char> junk(40, 'x');
    for (DWORD bytes : {0u, 1u, 40u}) {
      COPYDATASTRUCT block{static_cast<ULONG_PTR>(-1), bytes, bytes ? junk.data() : nullptr};
      EXPECT_EQ(SendMessageW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&block)), 0);
    }
    // The marker: the window's thread takes a message and answers.
    EXPECT_EQ(SendMessageW(window, WM_NULL, 0, 0), 0);
    EXPECT_TRUE(IsWindow(window));
    if (std::string(p.name) == "VoipServerSetup") {
      const std::string said = read_all(cehost::debug_output_path()).substr(before);
      EXPECT_NE(said.find("settings: a stored value that is not text is taken as absent"), std::string::npos)
          << said;
      EXPECT_NE(said.find("VoipServerSetup: a stored row number is no row; the default is used"), std::string::npos)
          << said;
    }
    PostMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_EQ(child.wait(20000), 0);
  }
}

}  // namespace

// cehost-shell: usage and exit codes, and values it sets as other processes read them.
#include <gtest/gtest.h>

#include "cehost/device.h"
#include "cehost/phone.h"
#include "test_support.h"
#include "windows.h"

namespace {

int shell(const std::vector<std::string>& args, std::string* out = nullptr) {
  return imstest::run_program(imstest::bin_path("cehost-shell"), args, out);
}

TEST(CehostShell, HelpAndBadUsage) {
  std::string out;
  EXPECT_EQ(shell({"--help"}, &out), 0);
  EXPECT_NE(out.find("usage: cehost-shell"), std::string::npos);
  struct Case {
    std::vector<std::string> args;
  };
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
                                         {{"state", "extra"}}})
    EXPECT_EQ(shell(c.args), 2) << (c.args.empty() ? "(none)" : c.args[0]);
  EXPECT_EQ(shell({"map", "--defaults", "/no/such/folder"}), 1);
}

TEST(CehostShell, NamesTheBadArgumentInOneLine) {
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

TEST(CehostShell, MapsDefaultsAndPrintsTheJournal) {
  std::string out;
  ASSERT_EQ(shell({"map", "--defaults", IMS_BIN_DIR}, &out), 0);
  EXPECT_NE(out.find("\\Windows\\OssVcs.dll -> "), std::string::npos) << out;
  std::string file;
  std::u16string cePath;
  ASSERT_TRUE(cehost::device::map_library(u"ortellib.dll", &file, &cePath));
  EXPECT_EQ(cePath, u"\\Windows\\ortellib.dll");

  ASSERT_EQ(shell({"map", "\\Windows\\Prog.exe", imstest::bin_path("cehost-test-program")}), 0);
  PROCESS_INFORMATION pi{};
  WCHAR line[] = u"hello";
  ASSERT_TRUE(CreateProcessW(u"\\windows\\prog.exe", line, nullptr, nullptr, FALSE, 0, nullptr,
                             nullptr, nullptr, &pi));
  ASSERT_EQ(WaitForSingleObject(pi.hProcess, 20000), WAIT_OBJECT_0);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  ASSERT_EQ(shell({"journal"}, &out), 0);
  EXPECT_NE(out.find("test-program \"hello\""), std::string::npos) << out;
}

}  // namespace

// The cehost-reg tool, run as a separate program on this test's device.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <windows.h>

#include "test_support.h"

namespace {

struct RegRun {
  int status;
  std::string out;
};

RegRun reg(const std::vector<std::string>& args) {
  RegRun r;
  r.status = imstest::run_program(imstest::bin_path("cehost-reg"), args, &r.out);
  return r;
}

DWORD stored_type(const char16_t* key, const char16_t* name) {
  HKEY k;
  DWORD type = REG_NONE;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, key, 0, KEY_READ, &k) != ERROR_SUCCESS) return REG_NONE;
  RegQueryValueExW(k, name, nullptr, &type, nullptr, nullptr);
  RegCloseKey(k);
  return type;
}

TEST(CehostReg, SetInfersOrTakesTheTypeAndGetPrintsTheValue) {
  struct Case {
    std::vector<std::string> set;
    DWORD type;
    std::string printed;
  } cases[] = {
      {{"V1", "42"}, REG_DWORD, "42\n"},
      {{"V2", "0x10"}, REG_DWORD, "16\n"},
      {{"V3", "4294967295"}, REG_DWORD, "4294967295\n"},
      {{"V4", "4294967296"}, REG_SZ, "4294967296\n"},  // too big for a DWORD: a text
      {{"V5", "-1"}, REG_SZ, "-1\n"},
      {{"V6", "42", "--sz"}, REG_SZ, "42\n"},
      {{"V7", "héllo wörld"}, REG_SZ, "héllo wörld\n"},
      {{"V8", "0a0B", "--binary"}, REG_BINARY, "0a0b\n"},
      {{"V9", "7", "--dword"}, REG_DWORD, "7\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set[0]);
    std::vector<std::string> args = {"set", "HKCU\\Software\\Tool"};
    args.insert(args.end(), c.set.begin(), c.set.end());
    ASSERT_EQ(reg(args).status, 0);
    std::u16string name(c.set[0].begin(), c.set[0].end());
    EXPECT_EQ(stored_type(u"Software\\Tool", name.c_str()), c.type);
    RegRun got = reg({"get", "hkcu\\SOFTWARE\\tool", c.set[0]});
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, c.printed);
  }
  DWORD v = 0;
  EXPECT_EQ(RegistryGetDWORD(HKEY_CURRENT_USER, u"Software\\Tool", u"V1", &v), S_OK);
  EXPECT_EQ(v, 42u);
}

TEST(CehostReg, ExitStatusTellsNotFoundFromBadUsage) {
  ASSERT_EQ(reg({"set", "HKLM\\System\\T", "A", "1"}).status, 0);
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"get", "HKLM\\System\\T", "Missing"}, 1},
      {{"get", "HKLM\\System\\Nowhere", "A"}, 1},
      {{"delete", "HKLM\\System\\T", "Missing"}, 1},
      {{"delete", "HKLM\\System\\Nowhere"}, 1},
      {{}, 2},
      {{"get"}, 2},
      {{"get", "HKLM\\System\\T"}, 2},
      {{"get", "HKXX\\System\\T", "A"}, 2},
      {{"frob", "HKLM\\System\\T", "A"}, 2},
      {{"set", "HKLM\\System\\T", "A", "x", "--dword"}, 2},
      {{"set", "HKLM\\System\\T", "A", "abc", "--binary"}, 2},
      {{"set", "HKLM\\System\\T", "A", "1", "--colour"}, 2},
      {{"watch", "HKLM\\System\\T", "A", "--count", "0"}, 2},
      {{"watch", "HKLM\\System\\T", "A", "--count"}, 2},
      {{"delete", "HKLM"}, 2},
      {{"--help"}, 0},
  };
  for (const Case& c : cases) {
    std::string line;
    for (auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    EXPECT_EQ(reg(c.args).status, c.status);
  }
  // The failed writes left the value alone.
  EXPECT_EQ(reg({"get", "HKLM\\System\\T", "A"}).out, "1\n");
}

TEST(CehostReg, DeleteRemovesAValueOrAKey) {
  ASSERT_EQ(reg({"set", "HKCU\\Software\\Del\\Sub", "A", "1"}).status, 0);
  ASSERT_EQ(reg({"set", "HKCU\\Software\\Del\\Sub", "B", "2"}).status, 0);
  EXPECT_EQ(reg({"delete", "HKCU\\Software\\Del\\Sub", "a"}).status, 0);
  EXPECT_EQ(reg({"get", "HKCU\\Software\\Del\\Sub", "A"}).status, 1);
  EXPECT_EQ(reg({"get", "HKCU\\Software\\Del\\Sub", "B"}).status, 0);
  EXPECT_EQ(reg({"delete", "HKCU\\Software\\Del"}).status, 0);
  EXPECT_EQ(reg({"get", "HKCU\\Software\\Del\\Sub", "B"}).status, 1);
}

TEST(CehostReg, WatchWithMaskPrintsOnlyChangesOfTheMaskedBits) {
  imstest::ChildProcess watcher(imstest::bin_path("cehost-reg"),
                                {"watch", "HKLM\\System\\State\\Phone", "Status", "--mask", "0x20000", "--count", "2"});
  ASSERT_TRUE(watcher.wait_for_output("watching", 20000));
  for (DWORD v : {0x20000u, 0x20001u, 0x1u})
    ASSERT_EQ(RegistrySetDWORD(HKEY_LOCAL_MACHINE, u"System\\State\\Phone", u"Status", v), S_OK);
  EXPECT_EQ(watcher.wait(20000), 0);
  EXPECT_EQ(watcher.read_available(), "watching HKLM\\System\\State\\Phone Status\nStatus=131072\nStatus=1\n");
}

}  // namespace

// The cehost-reg tool, run as a separate program on this test's device.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>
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
      {{"V4", "4294967296", "--sz"}, REG_SZ, "4294967296\n"},  // too big for a DWORD: a text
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

// Bad invocations: one line on standard error naming what is wrong; 1 not found, 2 usage. One
// case a test, so that no test holds many runs of the tool (each boots the device's registry).
struct RegBadCase {
  const char* name;
  imstest::BadInvocation run;
  bool rootIsAFile = false;  // CEHOST_ROOT names a file of the test's folder
};

class CehostRegBad : public ::testing::TestWithParam<RegBadCase> {};

TEST_P(CehostRegBad, ExitStatusTellsNotFoundFromBadUsage) {
  ASSERT_EQ(reg({"set", "HKLM\\System\\T", "A", "1"}).status, 0);
  imstest::BadInvocation run = GetParam().run;
  if (GetParam().rootIsAFile) {
    run.env = {"CEHOST_ROOT=" + imstest::device_file()};
    run.err = "cehost-reg: device folder " + imstest::device_file() + " is not a folder\n";
  }
  imstest::expect_bad_invocation("cehost-reg", run);
  // The failed writes left the value alone.
  EXPECT_EQ(reg({"get", "HKLM\\System\\T", "A"}).out, "1\n");
}

const RegBadCase kRegBadCases[] = {
    {"GetMissingValue", {{"get", "HKLM\\System\\T", "Missing"}, 1, "cannot read HKLM\\System\\T Missing (error 2: not found)\n"}},
    {"GetMissingKey", {{"get", "HKLM\\System\\Nowhere", "A"}, 1, "cannot open HKLM\\System\\Nowhere (error 2: not found)\n"}},
    {"DeleteMissingValue", {{"delete", "HKLM\\System\\T", "Missing"}, 1, "(error 2: not found)\n"}},
    {"DeleteMissingKey", {{"delete", "HKLM\\System\\Nowhere"}, 1, "(error 2: not found)\n"}},
    {"NoCommand", {{}, 2, "cehost-reg: no command given (see cehost-reg --help)\n"}},
    {"GetNoOperand", {{"get"}, 2, "get takes ROOT\\KEY NAME; 0 operand(s) given"}},
    {"GetOneOperand", {{"get", "HKLM\\System\\T"}, 2, "get takes ROOT\\KEY NAME; 1 operand(s) given"}},
    {"UnknownRoot", {{"get", "HKXX\\System\\T", "A"}, 2, "ROOT must be HKLM, HKCU or HKCR, not HKXX\\System\\T (see"}},
    // The key typed unquoted: the shell took its backslashes away.
    {"KeyWithoutBackslash",
     {{"get", "HKCUSoftwareT", "A"}, 2,
      "ROOT must be HKLM, HKCU or HKCR, not HKCUSoftwareT; the key has no backslash: quote it, as in "
      "'HKCU\\Software\\...'"}},
    {"UnknownCommand", {{"frob", "HKLM\\System\\T", "A"}, 2, "unknown command frob"}},
    {"NotADword", {{"set", "HKLM\\System\\T", "A", "x", "--dword"}, 2, "VALUE x is not a DWORD number"}},
    {"OddHexDigits", {{"set", "HKLM\\System\\T", "A", "abc", "--binary"}, 2, "VALUE abc is not an even number of hex digits"}},
    {"UnknownOption", {{"set", "HKLM\\System\\T", "A", "1", "--colour"}, 2, "unknown option --colour"}},
    {"TooBigForADword",
     {{"set", "HKLM\\System\\T", "A", "4294967296"}, 2,
      "VALUE 4294967296 does not fit a DWORD (at most 4294967295); --sz writes it as a text"}},
    {"TooBigHexDword", {{"set", "HKLM\\System\\T", "A", "0x100000000", "--dword"}, 2, "does not fit a DWORD"}},
    {"TwoTypes", {{"set", "HKLM\\System\\T", "A", "1", "--dword", "--sz"}, 2, "--dword and --sz conflict"}},
    {"CountZero", {{"watch", "HKLM\\System\\T", "A", "--count", "0"}, 2, "--count must be at least 1"}},
    {"CountWithoutValue", {{"watch", "HKLM\\System\\T", "A", "--count"}, 2, "--count needs a value"}},
    {"MaskNotANumber", {{"watch", "HKLM\\System\\T", "A", "--mask", "x"}, 2, "--mask takes a number up to 4294967295, not x"}},
    {"DeleteARoot", {{"delete", "HKLM"}, 2, "a root cannot be deleted"}},
    {"ListTwoOperands", {{"list", "HKLM\\System\\T", "A"}, 2, "list takes ROOT\\KEY; 2 operand(s) given"}},
    {"DeviceFolderIsAFile", {{"get", "HKLM\\System\\T", "A"}, 2, ""}, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, CehostRegBad, ::testing::ValuesIn(kRegBadCases),
                         [](const ::testing::TestParamInfo<RegBadCase>& row) { return std::string(row.param.name); });

TEST(CehostReg, AnswersHelpAndVersion) { imstest::expect_help_and_version("cehost-reg"); }

TEST(CehostReg, ListPrintsEachValueWithItsType) {
  ASSERT_EQ(reg({"set", "HKCU\\Software\\List", "Count", "7"}).status, 0);
  ASSERT_EQ(reg({"set", "HKCU\\Software\\List", "Name", "phone"}).status, 0);
  ASSERT_EQ(reg({"set", "HKCU\\Software\\List", "Blob", "00ff", "--binary"}).status, 0);
  RegRun listed = reg({"list", "hkcu\\software\\list"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.out, "Count REG_DWORD 7\nName REG_SZ phone\nBlob REG_BINARY 00ff\n");
  EXPECT_EQ(reg({"list", "HKCU\\Software\\Nowhere"}).status, 1);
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

// A watch of a key or value that is not there says so once, on standard error, before the
// watch is in place, and still sees the value when it is written; one of a value that is there
// says nothing more.
TEST(CehostReg, WatchSaysWhenTheKeyOrValueIsNotThereYet) {
  ASSERT_EQ(reg({"set", "HKCU\\Software\\Here", "Other", "1"}).status, 0);
  ASSERT_EQ(reg({"set", "HKCU\\Software\\Here", "Set", "1"}).status, 0);
  const struct {
    const char* key;
    const char* name;
    const char* note;
  } cases[] = {
      {"HKCU\\Software\\NotYet", "V", "cehost-reg: there is no key HKCU\\Software\\NotYet yet; a line comes when V is written\n"},
      {"HKCU\\Software\\Here", "V", "cehost-reg: HKCU\\Software\\Here has no value V yet; a line comes when it is written\n"},
      {"HKCU\\Software\\Here", "Set", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.name);
    imstest::ChildProcess watcher(imstest::bin_path("cehost-reg"), {"watch", c.key, c.name, "--count", "1"}, false, true);
    const std::string watching = std::string(c.note) + "watching " + c.key + " " + c.name + "\n";
    ASSERT_TRUE(watcher.wait_for_output(watching, 20000));
    ASSERT_EQ(reg({"set", c.key, c.name, "7"}).status, 0);
    EXPECT_EQ(watcher.wait(20000), 0);
    EXPECT_EQ(watcher.read_available(), watching + c.name + "=7\n");
  }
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

// The bytes of a file of the registry, empty when there is none. Read from a copy made by
// another process: this process has the registry open.
std::string file_bytes(const std::string& path) {
  const std::string copy = imstest::test_root() + "/registry-file-copy";
  std::string bytes;
  if (imstest::copy_by_another_process(path, copy)) {
    std::ifstream in(copy, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  unlink(copy.c_str());
  return bytes;
}

std::string utf16le(const std::string& ascii) {
  std::string out;
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}

// A password changed is found in the registry's files only as it stands now: neither the
// value's old bytes nor a change log keeps the old one, whether a watch in another process
// read the changes or nobody watches the value. (Each writer is a process of its own, so the
// files are whole and alone once it ends.)
TEST(CehostReg, AChangedPasswordLeavesNoTraceOfTheOldOne) {
  const std::string key = "HKCU\\Software\\Tarvell\\VOIP";
  for (bool watched : {false, true}) {
    SCOPED_TRACE(watched ? "watched" : "not watched");
    const std::string old = watched ? "Old-Secret-Watched-41" : "Old-Secret-Alone-42";
    const std::string now = watched ? "New-Secret-Watched-43" : "New-Secret-Alone-44";
    std::unique_ptr<imstest::ChildProcess> watcher;
    if (watched) {
      watcher.reset(new imstest::ChildProcess(imstest::bin_path("cehost-reg"), {"watch", key, "Password", "--count", "2"}));
      ASSERT_TRUE(watcher->wait_for_output("watching", 20000));
    }
    ASSERT_EQ(reg({"set", key, "Password", old, "--sz"}).status, 0);
    ASSERT_EQ(reg({"set", key, "Password", now, "--sz"}).status, 0);
    if (watcher) {
      EXPECT_EQ(watcher->wait(20000), 0);
    }
    std::string files;
    for (const char* name : {"registry.db", "registry.db-wal", "registry.db-journal"})
      files += file_bytes(imstest::test_root() + "/registry/" + name);
    EXPECT_NE(files.find(utf16le(now)), std::string::npos) << "the value as it stands is there";
    EXPECT_EQ(files.find(utf16le(old)), std::string::npos) << "the old password is left in the files";
    EXPECT_EQ(files.find(old), std::string::npos);
  }
}

}  // namespace

// Libraries: only mapped ones load, by CE path or bare name; DllMain at the first load and
// last free; exports are the library's own; the platform's stand-ins journal their calls.
#include <gtest/gtest.h>

#include "cehost/device.h"
#include "cehost/host.h"
#include "cehost/phone.h"
#include "device_helpers.h"
#include "dialparser_ce.h"
#include "fresh_device.h"
#include "proc_counts.h"
#include "test_support.h"
#include "windows.h"

namespace {

// Host path of a built shared library: IMS_LIB_DIR, then a slash, then the file name.
std::string lib(const char* name) { return std::string(IMS_LIB_DIR) + "/" + name; }

// Maps four CE paths to host libraries before each test. Nothing is unloaded afterwards by the
// fixture, so each test has to balance its own loads with frees, or a later check for zero
// mappings would see the leftovers.
class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(imstest::clear_settings());  // e.g. the dial parser's result set by a test before
    // The tests load this as "\\windows\\testlib.DLL" and as "TestLib.dll", so lookup has to
    // ignore case and also match on the last part of the path.
    ASSERT_TRUE(cehost::device::map_set(u"\\Windows\\TestLib.dll", lib("libcehost-test-lib.so")));
    ASSERT_TRUE(cehost::device::map_set(u"\\Windows\\OssVcs.dll", lib("libOssVcs.so")));
    ASSERT_TRUE(cehost::device::map_set(u"\\Windows\\ortellib.dll", lib("libortellib.so")));
    ASSERT_TRUE(cehost::device::map_set(u"\\windows\\DialPars.Dll", lib("libDialPars.so")));
    ASSERT_TRUE(cehost::device::set_setting("testlib.fail", "0"));
  }
};

TEST_F(LibraryTest, LoadsByPathOrBareNameRunsDllMainOnceAndFreesAtTheLast) {
  const int64_t mark = imstest::journal_mark();  // the programs of other tests detach it too
  HMODULE a = LoadLibraryW(u"\\windows\\testlib.DLL");
  ASSERT_NE(a, 0u);
  HMODULE b = LoadLibraryW(u"TestLib.dll");
  // The same handle for both spellings means the second load only raised the count to 2, so two
  // frees are needed below.
  EXPECT_EQ(a, b);
  auto value = reinterpret_cast<int (*)()>(GetProcAddressW(a, u"TestLibValue"));
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value(), 42);
  // Symbols of the libraries it links against are not its exports.
  EXPECT_EQ(GetProcAddressW(a, u"CreateEventW"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  // A small integer in place of a name pointer is how Windows asks for an export by ordinal; the
  // call must return null and not read address 5 as a string.
  EXPECT_EQ(GetProcAddressW(a, reinterpret_cast<LPCWSTR>(uintptr_t{5})), nullptr);
  EXPECT_TRUE(FreeLibrary(b));
  // The count went from 2 to 1, so DllMain must not have been told to detach yet; the next free
  // takes it to 0.
  EXPECT_FALSE(cehost::device::journal_contains("testlib detach", mark));
  EXPECT_TRUE(FreeLibrary(a));
  EXPECT_TRUE(cehost::device::journal_contains("testlib detach", mark));
  // The handle is stale by now, and freeing it must report failure.
  EXPECT_FALSE(FreeLibrary(a));
  EXPECT_EQ(imstest::mappings_of("libcehost-test-lib.so"), 0);
}

TEST_F(LibraryTest, UnmappedLibrariesAndFailedDllMainDoNotLoad) {
  // Covers an unmapped full path, an unmapped bare name, a library that the host's own loader
  // could find, and a mapped path with an extra component after it.
  for (const char16_t* name : {u"\\Windows\\Other.dll", u"Other.dll", u"libc.so.6",
                               u"\\Windows\\TestLib.dll\\x"}) {
    // Cleared on each round so that an error left by the previous name can't satisfy the check.
    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(name), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  }
  // The library is mapped, so it is found and its initialisation fails: hence a different error
  // from the one above, and the host library must be unmapped again.
  ASSERT_TRUE(cehost::device::set_setting("testlib.fail", "1"));
  EXPECT_EQ(LoadLibraryW(u"TestLib.dll"), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DLL_INIT_FAILED));
  EXPECT_EQ(imstest::mappings_of("libcehost-test-lib.so"), 0);
}

TEST_F(LibraryTest, TwentyLoadFreeCyclesLeaveNoMappingOrDescriptor) {
  // One cycle before the count is taken, so that descriptors opened once and kept from the first
  // load don't look like a leak.
  FreeLibrary(LoadLibraryW(u"TestLib.dll"));
  int fds = imstest::open_descriptors();
  for (int i = 0; i < 20; ++i) {
    HMODULE m = LoadLibraryW(u"TestLib.dll");
    ASSERT_NE(m, 0u);
    ASSERT_TRUE(FreeLibrary(m));
  }
  EXPECT_EQ(imstest::mappings_of("libcehost-test-lib.so"), 0);
  EXPECT_EQ(imstest::open_descriptors(), fds);
}

TEST_F(LibraryTest, StandInsJournalTheirCalls) {
  // Limits the journal checks below to entries written after this point.
  const int64_t mark = imstest::journal_mark();
  HMODULE oss = LoadLibraryW(u"OssVcs.dll");
  ASSERT_NE(oss, 0u);
  auto play = reinterpret_cast<DWORD (*)(LPCWSTR, LPCWSTR, LPCWSTR, DWORD, DWORD)>(
      GetProcAddressW(oss, u"PlaySoundScript"));
  auto stop = reinterpret_cast<DWORD (*)()>(GetProcAddressW(oss, u"StopEventSounds"));
  ASSERT_TRUE(play && stop);
  EXPECT_EQ(play(u"\\Windows\\ring.wav", u"apw1r", u"clock", 0, 0), 0u);
  EXPECT_EQ(stop(), 0u);
  EXPECT_TRUE(cehost::device::journal_contains(
      "PlaySoundScript \"\\Windows\\ring.wav\" \"apw1r\" \"clock\"", mark));
  EXPECT_TRUE(cehost::device::journal_contains("StopEventSounds", mark));
  FreeLibrary(oss);

  // The call has to be ringing before it can be answered, and in progress before OrtelHangup has
  // something to end.
  ASSERT_TRUE(cehost::phone::cellular(cehost::phone::Cellular::Ring));
  ASSERT_TRUE(cehost::phone::cellular(cehost::phone::Cellular::Answer));
  EXPECT_EQ(cehost::phone::status() & cehost::phone::kStatusInCall, cehost::phone::kStatusInCall);
  HMODULE ortel = LoadLibraryW(u"OrtelLib.dll");
  ASSERT_NE(ortel, 0u);
  auto hangup = reinterpret_cast<DWORD (*)(DWORD)>(GetProcAddressW(ortel, u"OrtelHangup"));
  ASSERT_NE(hangup, nullptr);
  hangup(1);
  // Both bits are tested together: hanging up must leave the phone neither in a call nor ringing.
  EXPECT_EQ(cehost::phone::status() & (cehost::phone::kStatusInCall | cehost::phone::kStatusRinging),
            0u);
  FreeLibrary(ortel);

  HMODULE parser = LoadLibraryW(u"\\windows\\DialPars.Dll");
  ASSERT_NE(parser, 0u);
  auto pre = reinterpret_cast<PFN_PreprocessDialRequest>(
      GetProcAddressW(parser, u"PreprocessDialRequest"));
  ASSERT_NE(pre, nullptr);
  // SetUp cleared the settings, so the parser gives its default of 0. The second call returns 2
  // without a reload, which shows that the setting is read at call time.
  EXPECT_EQ(pre(0, u"0212345678", 0), 0u);
  ASSERT_TRUE(cehost::device::set_setting("parser.result", "2"));
  EXPECT_EQ(pre(0, u"0212345678", 0), 2u);
  // The "-> 2" at the end picks out the second call, as the first one returned 0.
  EXPECT_TRUE(cehost::device::journal_contains("PreprocessDialRequest 0x0 \"0212345678\" 0 -> 2", mark));
  FreeLibrary(parser);
}

}  // namespace

namespace {

TEST_F(LibraryTest, KernelLibrariesLoadAsLibrariesAndAreJournaled) {
  ASSERT_TRUE(cehost::device::map_set(u"\\Windows\\kvlog.dll", lib("libkvlog.so")));
  HMODULE kvlog = LoadKernelLibrary(u"kvlog.dll");
  ASSERT_NE(kvlog, 0u);
  EXPECT_TRUE(cehost::device::journal_contains("LoadKernelLibrary kvlog.dll"));
  EXPECT_TRUE(cehost::device::journal_contains("kvlog attached"));
  // This load adds a second reference to the module, which is why two frees follow.
  EXPECT_EQ(LoadLibraryW(u"\\Windows\\kvlog.dll"), kvlog) << "one module, however it was loaded";
  EXPECT_TRUE(FreeLibrary(kvlog));
  EXPECT_TRUE(FreeLibrary(kvlog));
  SetLastError(0);
  EXPECT_EQ(LoadKernelLibrary(u"nolog.dll"), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

}  // namespace

// zeftsvc as a person or a script uses it: usage, bad invocations, a missing library, and
// the VoIP start of the handset (no call, no headset or Bluetooth, VoipSound 1) in one process.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "cehost/wave.h"
#include "test_support.h"
#include "wave_lines.h"
#include "zeft_test_support.h"
#include "voip_registry.h"

namespace {

using namespace zefttest;

TEST(Zeftsvc, HelpVersionAndBadInvocations) {
  const int64_t mark = journal_mark();
  imstest::expect_help_and_version("zeftsvc");
  map_library();
  imstest::expect_bad_invocations(
      "zeftsvc", {
                     {{}, 2, "name a service"},
                     // One pointer to where to look, not two.
                     {{"ZeftNoSuch"}, 2, "zeftsvc: no service ZeftNoSuch (see zeftsvc --list)\n"},
                     {{"ZeftSetAudioPath", "1"}, 2, "ZeftSetAudioPath takes 2 argument(s): VALUE KIND"},
                     {{"ZeftSetAudioPath", "1", "0x1FFFFFFFF"}, 2, "is not a number"},
                     {{"ZeftSetAudioPath", "1", "twelve"}, 2,
                      "zeftsvc: ZeftSetAudioPath: twelve is not a number, decimal or 0x hex of at most 32 bits (see "
                      "zeftsvc --help)\n"},
                     {{"ZeftVibOn", "1"}, 2, "ZeftVibOn takes 0 argument(s)"},
                     {{"ZeftVibBlink"}, 2, "thread procedure"},
                     {{"-e"}, 2, "-e takes the calls"},
                     {{"-e", " ; "}, 2, "-e names no service"},
                     {{"-e", "ZeftKillProcess \"\\Windows\\a b.exe"}, 2, "double quote is not closed"},
                     {{"-e", "ZeftVibOn; ZeftNope"}, 2, "no service ZeftNope"},
                     {{"--frobnicate"}, 2, "unknown option --frobnicate"},
                 });
  // Nothing ran: a bad second call stops the first one too.
  EXPECT_FALSE(cehost::device::journal_contains("LoadLibraryW", mark));
}

TEST(Zeftsvc, AMissingLibraryExitsThree) {
  // A device of its own, where no test of this process mapped the library.
  const std::string device = imstest::test_root() + "/unmapped-device";
  ASSERT_TRUE(mkdir(device.c_str(), 0700) == 0 || errno == EEXIST);
  const imstest::ToolRun r = imstest::run_tool("zeftsvc", {"ZeftIsHeadsetIn"}, "", {"CEHOST_ROOT=" + device});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("cehost-shell map --defaults"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST(Zeftsvc, CallsInOrderWithTheirArguments) {
  map_library();
  const imstest::ToolRun r =
      imstest::run_tool("zeftsvc", {"-e", "ZeftGetWaitHomeMaxMsTimeout; ZeftKillProcess \"\\Windows\\no such.exe\"; "
                                          "ZeftIsHeadsetIn; ZeftSetMemoryStatus 0x0; ZeftPhoneBootWithNOSIM"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "ZeftGetWaitHomeMaxMsTimeout() = 90000\n"
            "ZeftKillProcess(\\Windows\\no such.exe) = 0\n"
            "ZeftIsHeadsetIn() = 0\n"
            "ZeftSetMemoryStatus(0x0) = 1\n"
            "ZeftPhoneBootWithNOSIM() = void\n");
  const imstest::ToolRun list = imstest::run_tool("zeftsvc", {"--list"});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 60);
}

TEST(Zeftsvc, VoipStartAndEndOnTheReceiverThenTheBluetoothRoute) {
  map_library();
  ASSERT_EQ(RegistrySetDWORD(HKEY_CURRENT_USER, kVoipProfileKey, u"VoipSound", 1), S_OK);
  const uint64_t mark = cehost::wave_journal_mark();
  const int64_t journal = journal_mark();
  const imstest::ToolRun r = imstest::run_tool(
      "zeftsvc", {"-e", "ZeftIsHeadsetIn; ZeftSetAudioPath 1 0xFF000001; ZeftSetAudioPath 0 0xFF000001; "
                        "ZeftSetAudioPath 3 0xFFFF0003"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "ZeftIsHeadsetIn() = 0\n"
            "ZeftSetAudioPath(1, 0xFF000001) = 1\n"
            "ZeftSetAudioPath(0, 0xFF000001) = 1\n"
            "ZeftSetAudioPath(3, 0xFFFF0003) = 0\n");
  const std::vector<std::string> expected = {
      // EchoCancellor 1: call state 3, packet-call audio on (by the kind, then by routing), the
      // receiver, then table index 2.
      "1002 3 0", "1013 1 0", "1013 1 0", "1012 1 0", "1000 2 0", "1000 0 7",
      // EchoCancellor 0: no path, no call, packet-call audio off, the idle messages, index 0.
      "1012 0 0", "1002 0 0", "1013 0 0", "1002 0 0", "1012 0 0", "1013 0 0", "1013 0 0", "1000 2 0", "1000 0 5",
      // VoipSound 3: nothing to the driver.
  };
  EXPECT_EQ(wave_since(mark), expected);
  DWORD target = 0;
  ASSERT_EQ(RegistryGetDWORD(HKEY_LOCAL_MACHINE, u"System\\State\\Tarvell\\Audio", u"AudioPathTarget", &target), S_OK);
  EXPECT_EQ(target, 2u);
  EXPECT_EQ(journal_since(journal, "BAG0:"), std::vector<std::string>{"BAG0: audio gateway on"});
  EXPECT_EQ(journal_since(journal, "SPK1:"), std::vector<std::string>{"SPK1: speaker off"});
}

}  // namespace

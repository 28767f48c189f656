// cehost-wlan: usage and exit codes; load and unload of a miniport through its stream shell
// in a host process of its own; the simulated module's registers and journal.
#include <gtest/gtest.h>

#include "ceddk_ce.h"
#include "cehost/device.h"
#include "cehost/wlansim.h"
#include "test_support.h"
#include "windows.h"

namespace {

const std::string kToy = std::string(IMS_LIB_DIR) + "/libtoyminiport.so";

imstest::ToolRun wlan(const std::vector<std::string>& args) { return imstest::run_tool("cehost-wlan", args); }

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return text;
}

TEST(CehostWlan, UsageErrorsNameTheBadArgument) {
  imstest::expect_help_and_version("cehost-wlan");
  imstest::expect_bad_invocations(
      "cehost-wlan",
      {
          {{}, 2, "cehost-wlan: a command is needed: load, unload, regs or journal (see cehost-wlan --help)\n"},
          {{"fly"}, 2, "cehost-wlan: unknown command fly (see cehost-wlan --help)\n"},
          {{"regs", "extra"}, 2, "cehost-wlan: regs takes no operand extra (see cehost-wlan --help)\n"},
          {{"load", "--timeout", "0"}, 2,
           "cehost-wlan: --timeout takes milliseconds from 1 to 3600000 (see cehost-wlan --help)\n"},
          {{"load", "--name", "../x"}, 2,
           "cehost-wlan: --name takes a miniport name of letters, digits and '_' (at most 32) (see cehost-wlan "
           "--help)\n"},
          {{"load", "--driver"}, 2, "cehost-wlan: --driver needs a file (see cehost-wlan --help)\n"},
          {{"unload", "--driver", "x"}, 2,
           "cehost-wlan: --driver, --name and --foreground go with load (see cehost-wlan --help)\n"},
          {{"regs", "--follow"}, 2, "cehost-wlan: --after and --follow go with journal (see cehost-wlan --help)\n"},
          {{"journal", "--after", "x"}, 2, "cehost-wlan: --after takes a sequence number (see cehost-wlan --help)\n"},
          {{"load", "--bogus"}, 2, "cehost-wlan: unknown option --bogus (see cehost-wlan --help)\n"},
          {{"unload"}, 2, "cehost-wlan: device folder " + imstest::device_file() + " is not a folder\n",
           {"CEHOST_ROOT=" + imstest::device_file()}},
      });
}

TEST(CehostWlan, LoadRunsTheAdapterInAHostUntilUnload) {
  auto load = wlan({"load", "--driver", kToy, "--name", "Toyminiport"});
  ASSERT_EQ(load.status, 0) << load.err;
  EXPECT_NE(load.out.find("Toyminiport1 running after"), std::string::npos) << load.out;
  EXPECT_TRUE(cehost::device::journal_contains("ndis: Toyminiport1 (Toyminiport) initialised"));

  auto again = wlan({"load", "--driver", kToy, "--name", "Toyminiport"});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("a driver is already loaded"), std::string::npos) << again.err;

  auto unload = wlan({"unload"});
  EXPECT_EQ(unload.status, 0) << unload.err;
  EXPECT_NE(unload.out.find("unloaded"), std::string::npos);
  EXPECT_TRUE(cehost::device::journal_contains("ndis: Toyminiport1 halted"));

  auto none = wlan({"unload"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "cehost-wlan: no driver is loaded\n");
}

TEST(CehostWlan, FailedStartsSayWhyAndLeaveNothingLoaded) {
  ASSERT_EQ(RegistrySetDWORD(HKEY_LOCAL_MACHINE, u"Comm\\Toyminiport", u"Major", 4), S_OK);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"load", "--driver", kToy, "--name", "Toyminiport"},
       "cehost-wlan: Toyminiport1 failed to initialise (status 0xC0010004; see the journal)\n"},
      {{"load", "--driver", "/no/such/lib.so"}, "cehost-wlan: no such file: /no/such/lib.so\n"},
      {{"load", "--driver", std::string(IMS_LIB_DIR) + "/libOssVcs.so", "--name", "OssVcs"},
       "cehost-wlan: \\Windows\\OssVcs.dll has no NDL_Init\n"},
  };
  for (const auto& c : cases) {
    auto run = wlan(c.args);
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(wlan({"unload"}).status, 1);
  }
}

TEST(CehostWlan, RegsAndJournalShowTheSimulatedModule) {
  ASSERT_TRUE(cehost::wlansim::reset());
  auto regs = wlan({"regs"});
  ASSERT_EQ(regs.status, 0) << regs.err;
  std::vector<std::string> expected;
  ASSERT_TRUE(cehost::wlansim::regs_lines(&expected));
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(regs.out, joined(expected));

  // Two pin-mux writes through the platform's calls, as a driver makes them.
  auto* window = static_cast<uint8_t*>(VirtualAlloc(nullptr, 0x10000, MEM_RESERVE, PAGE_NOACCESS));
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(VirtualCopy(window, reinterpret_cast<LPVOID>(uintptr_t{0xFFFE1000u >> 8}), 0x1000,
                          PAGE_READWRITE | PAGE_NOCACHE | PAGE_PHYSICAL));
  WRITE_REGISTER_ULONG(reinterpret_cast<PULONG>(window + 12), 0xEAEF);
  std::vector<std::string> lines;
  uint64_t first = 0;
  ASSERT_TRUE(cehost::wlansim::journal_lines(0, &lines, &first));
  WRITE_REGISTER_ULONG(reinterpret_cast<PULONG>(window + 24), 0x38000000);
  VirtualFree(window, 0, MEM_RELEASE);
  uint64_t newest = 0;
  ASSERT_TRUE(cehost::wlansim::journal_lines(0, &lines, &newest));
  ASSERT_GT(newest, first);

  auto all = wlan({"journal"});
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out, joined(lines));
  // --after shows only what came later.
  std::vector<std::string> later;
  ASSERT_TRUE(cehost::wlansim::journal_lines(first, &later, &newest));
  ASSERT_FALSE(later.empty());
  auto tail = wlan({"journal", "--after", std::to_string(first)});
  ASSERT_EQ(tail.status, 0) << tail.err;
  EXPECT_EQ(tail.out, joined(later));
  EXPECT_EQ(wlan({"journal", "--after", std::to_string(newest)}).out, "");
}

}  // namespace

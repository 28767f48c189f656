// The imsdemo program: a run on a device folder used before, and its bad invocations.
#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace {

// Each run counts only its own trace lines, so a second run on the same folder is ok too.
TEST(ImsDemo, RunsAgainOnAFolderUsedBefore) {
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    imstest::ToolRun demo = imstest::run_tool("imsdemo", {});
    EXPECT_EQ(demo.status, 0) << demo.out << demo.err;
    EXPECT_NE(demo.out.find("trace log: 5 scheduler lines of this run"), std::string::npos) << demo.out;
    EXPECT_NE(demo.out.find("runtime demo: ok\n"), std::string::npos) << demo.out;
  }
}

TEST(ImsDemo, BadInvocations) {
  imstest::expect_bad_invocations(
      "imsdemo",
      {
          {{"--colour"}, 2, "imsdemo: unknown argument --colour (imsdemo takes none; see imsdemo --help)\n"},
          {{}, 1, "imsdemo: device folder " + imstest::device_file() + " is not a folder\n",
           {"CEHOST_ROOT=" + imstest::device_file()}},
      });
  imstest::expect_help_and_version("imsdemo");
}

}  // namespace

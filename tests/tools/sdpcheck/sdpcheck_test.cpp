// sdpcheck: results, reported line and exit status for files of each outcome.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "test_support.h"

namespace {

struct ToolRun {
  int status;
  std::string out;
};

ToolRun check(const std::string& body) {
  std::string path = imstest::test_root() + "/body.sdp";
  std::ofstream(path, std::ios::binary) << body;
  ToolRun run;
  run.status = imstest::run_program(imstest::bin_path("sdpcheck"), {path}, &run.out);
  return run;
}

const std::string kGood =
    "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 5004 RTP/AVP 0 101\r\na=rtpmap:101 telephone-event/8000\r\n";

TEST(SdpCheckTool, GoodBodyIsWrittenBack) {
  ToolRun run = check(kGood);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "parse: 0 (" + std::to_string(kGood.size()) + " characters)\nwrite: 0: written\n" + kGood);
}

TEST(SdpCheckTool, ParseFailureNamesCodeAndLine) {
  ToolRun noVersion = check("o=- 0 0 IN IP4 1.2.3.4\r\n");
  EXPECT_EQ(noVersion.status, 1);
  EXPECT_EQ(noVersion.out.rfind("parse: 16 at line 1 (offset 0)", 0), 0u) << noVersion.out;
  ToolRun badAttribute = check("v=0\r\ns=-\r\nt=0 0\r\na=bad_name\r\nm=audio 5004 RTP/AVP 0\r\n");
  EXPECT_EQ(badAttribute.status, 1);
  EXPECT_EQ(badAttribute.out.rfind("parse: 11 at line 4", 0), 0u) << badAttribute.out;
  ToolRun lfOnly = check("v=0\ns=-\n");
  EXPECT_EQ(lfOnly.status, 1);
  EXPECT_EQ(lfOnly.out.rfind("parse: 2 at line 1", 0), 0u) << lfOnly.out;
}

TEST(SdpCheckTool, WriteFailureShowsPartialText) {
  ToolRun run = check("v=0\r\ns=-\r\nm=audio 5004 RTP/AVP 2\r\n");
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.out.find("write: 30: a format that cannot be written\npartial text:\nv=0\r\ns=-\r\n"),
            std::string::npos)
      << run.out;
}

TEST(SdpCheckTool, UsageErrors) {
  std::string out;
  EXPECT_EQ(imstest::run_program(imstest::bin_path("sdpcheck"), {"--help"}, &out), 0);
  EXPECT_NE(out.find("usage: sdpcheck"), std::string::npos);
  EXPECT_EQ(imstest::run_program(imstest::bin_path("sdpcheck"), {imstest::test_root() + "/none"}), 3);
  EXPECT_EQ(imstest::run_program(imstest::bin_path("sdpcheck"), {"--bogus"}), 3);
  EXPECT_EQ(imstest::run_program(imstest::bin_path("sdpcheck"), {"a", "b"}), 3);
  EXPECT_EQ(check(std::string(70000, 'x')).status, 3);
}

}  // namespace

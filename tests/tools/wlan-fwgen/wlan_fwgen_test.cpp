// wlan-fwgen: writes the firmware files the build carries, shows a file's records and digest,
// and refuses bad invocations with a line that says what to do.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "test_support.h"

namespace {

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(WlanFwgen, HelpVersionAndBadInvocations) {
  imstest::expect_help_and_version("wlan-fwgen");
  imstest::expect_bad_invocations("wlan-fwgen", {
      {{}, 2, "no command given (see wlan-fwgen --help)"},
      {{"--bogus"}, 2, "unknown option --bogus"},
      {{"--out"}, 2, "--out takes one argument"},
      {{"--show", "a", "b"}, 2, "--show takes one argument"},
      {{"--out", "/nonexistent/folder"}, 1, "cannot write /nonexistent/folder/ravenmx_fw.bin.part"},
      {{"--show", "/nonexistent/file"}, 1, "cannot open /nonexistent/file"},
      {{"--show", imstest::test_root()}, 1, "is a folder, not a file"},
  });
}

TEST(WlanFwgen, WritesTheFilesTheBuildMade) {
  imstest::ToolRun run = imstest::run_tool("wlan-fwgen", {"--out", imstest::test_root()});
  ASSERT_EQ(run.status, 0) << run.err;
  for (const char* name : {"ravenmx_fw.bin", "ravenmx_stub.bin", "wlan_firmware.c"})
    EXPECT_EQ(file_text(imstest::test_root() + "/" + name), file_text(std::string(WLAN_FIRMWARE_DIR) + "/" + name))
        << name;
}

TEST(WlanFwgen, ShowsRecordsAndTheLoadDigest) {
  imstest::ToolRun image = imstest::run_tool("wlan-fwgen", {"--show", WLAN_FIRMWARE_DIR "/ravenmx_fw.bin"});
  ASSERT_EQ(image.status, 0) << image.err;
  EXPECT_EQ(image.out.rfind("228212 bytes, 62 records\noffset      0 type 0x0410 flags 0 address 0x0024c000 payload 4080\n", 0), 0u)
      << image.out;
  EXPECT_NE(image.out.find("\nload digest "), std::string::npos);
  imstest::ToolRun stub = imstest::run_tool("wlan-fwgen", {"--show", WLAN_FIRMWARE_DIR "/ravenmx_stub.bin"});
  ASSERT_EQ(stub.status, 0) << stub.err;
  EXPECT_NE(stub.out.find("address 0x0009cc40 payload 172\nload digest none: no record loads into code memory"),
            std::string::npos)
      << stub.out;
  std::string broken = imstest::test_root() + "/broken.bin";
  std::ofstream(broken, std::ios::binary) << std::string("\x10\x00\x10\x04\x00\x00\x25\x00", 8);
  imstest::ToolRun bad = imstest::run_tool("wlan-fwgen", {"--show", broken});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("record at offset 0 runs past the end"), std::string::npos) << bad.err;
}

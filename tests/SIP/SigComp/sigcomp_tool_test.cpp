// The sigcomp program: messages decompressed in turn on one state list, so that a later
// message can name the state an earlier one created.
#include <fstream>
#include <iterator>

#include "lzss_fixture.h"
#include "sigcomp_test_util.h"
#include "test_support.h"

using namespace sigcomptest;

namespace {

std::string write_message(const std::string& name, const Bytes& bytes) {
  const std::string path = imstest::test_root() + "/" + name;
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return path;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int sigcomp(const std::vector<std::string>& args, std::string* out) {
  return imstest::run_program(imstest::bin_path("sigcomp"), args, out);
}

TEST(SigCompTool, DecompressesMessagesInTurnOnOneStateList) {
  const std::string reply = "SIP/2.0 180 Ringing\r\nContent-Length: 0\r\n\r\n";
  const Bytes id = lzss_decoder_state_id();
  const std::string first = write_message("invite.sigcomp",
                                          message_with_code(lzss_decoder(), lzss_encode(sample_invite())));
  const std::string second = write_message("ringing.sigcomp", message_with_id(id.data(), 6, lzss_encode(reply)));
  std::string out;
  ASSERT_EQ(sigcomp({"decompress", first, second}, &out), 0) << out;
  EXPECT_EQ(read_text(first + ".out"), sample_invite());
  EXPECT_EQ(read_text(second + ".out"), reply);
  EXPECT_NE(out.find(first + ": ok, " + std::to_string(sample_invite().size()) + " bytes"), std::string::npos) << out;
  EXPECT_NE(out.find("cycles, 1 state requests\n  create length " + std::to_string(lzss_decoder().size()) +
                     " address 128 instruction 128 access 6 priority 0"),
            std::string::npos)
      << out;

  // The named state exists only after the first message: alone, the second one fails.
  ASSERT_EQ(sigcomp({"decompress", second, first}, &out), 1) << out;
  EXPECT_NE(out.find(second + ": failed"), std::string::npos) << out;
}

TEST(SigCompTool, OptionsAndUsageErrors) {
  const std::string message = write_message("m.sigcomp", message_with_code(assemble(kEnd)));
  std::string out;
  EXPECT_EQ(sigcomp({"--help"}, &out), 0);
  EXPECT_NE(out.find("decompress"), std::string::npos);
  EXPECT_EQ(sigcomp({}, &out), 2);
  EXPECT_EQ(sigcomp({"inflate", message}, &out), 2);
  EXPECT_EQ(sigcomp({"decompress"}, &out), 2);
  EXPECT_EQ(sigcomp({"decompress", "--dms", "65536", message}, &out), 2);
  EXPECT_EQ(sigcomp({"decompress", "--sms", "big", message}, &out), 2);
  EXPECT_EQ(sigcomp({"decompress", "--cpb", "16", message}, &out), 2);
  EXPECT_EQ(sigcomp({"decompress", "--mode", "dictionary", "--sms", "8192", message}, &out), 2);
  EXPECT_EQ(sigcomp({"decompress", "--mode", "dictionary", "--dms", "20000", message}, &out), 0) << out;
  EXPECT_EQ(sigcomp({"decompress", "--stream", message}, &out), 1);  // not framed
  EXPECT_EQ(sigcomp({"decompress", message, imstest::test_root() + "/missing"}, &out), 1);
}

}  // namespace

// The sigcomp program: messages decompressed in turn on one state list, so that a later
// message can name the state an earlier one created.
#include <sys/stat.h>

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

// Bad invocations and inputs: one line on standard error naming what is wrong.
TEST(SigCompTool, BadInvocationsTable) {
  const std::string root = imstest::test_root();
  const std::string message = write_message("t.sigcomp", message_with_code(assemble(kEnd)));
  const std::string text = write_message("t.txt", Bytes{'h', 'i'});
  imstest::expect_bad_invocations(
      "sigcomp",
      {
          {{}, 2, "sigcomp: no command given (see sigcomp --help)\n"},
          {{"inflate"}, 2, "sigcomp: unknown command inflate (see sigcomp --help)\n"},
          {{"decompress", "--bogus", message}, 2, "unknown option --bogus"},
          {{"decompress", "--dms", "65536", message}, 2, "--dms must be below 65536\n"},
          {{"decompress", "--sms", "40000", message}, 2, "--sms must be at most 32768\n"},
          {{"decompress", "--sms", "4096", message}, 2, "standard mode needs --sms 8192 or more\n"},
          {{"decompress", "--mode", "dictionary", "--sms", "8192", message}, 2,
           "dictionary mode needs --sms 16384 or more\n"},
          {{"compress", "--mode", "dictionary", "--sms", "16384", "--algorithm", "0", text, "-"}, 2,
           "dictionary mode needs --algorithm 1, 2 or 3\n"},
          {{"compress", "--mode", "dictionary", "--sms", "16384", text, "-"}, 2,
           "dictionary mode compresses only with a user-specific dictionary"},
          {{"decompress", root}, 1, "sigcomp: " + root + " is a folder, not a file\n"},
          {{"compress", root, "-"}, 1, " is a folder, not a file\n"},
          {{"decompress", message}, 1, "sigcomp: device folder " + imstest::device_file() + " is not a folder\n",
           {"CEHOST_ROOT=" + imstest::device_file()}},
      });
  imstest::expect_help_and_version("sigcomp");
  for (const char* command : {"decompress", "compress", "roundtrip"}) {
    imstest::ToolRun run = imstest::run_tool("sigcomp", {command, "-h"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.rfind(std::string("usage: sigcomp ") + command, 0), 0u) << run.out;
  }
}

// A failure names its result; cycles are shown only for a UDVM run that happened.
TEST(SigCompTool, FailureNamesItsResultAndCyclesOfARealRun) {
  const std::string notSigcomp = write_message("plain.sigcomp", Bytes{'S', 'I', 'P'});
  const std::string looping = write_message("loop.sigcomp", message_with_code(assemble("here: JUMP here")));
  std::string out;
  EXPECT_EQ(sigcomp({"decompress", notSigcomp, looping}, &out), 1);
  EXPECT_NE(out.find(notSigcomp + ": failed (result 0: SIGCOMP_FAILURE) before the UDVM ran\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(looping + ": failed (result 0: SIGCOMP_FAILURE) after "), std::string::npos) << out;
}

// "-" is standard input, and the text goes to standard output with the report on standard error.
TEST(SigCompTool, DashMeansStandardInputAndOutput) {
  const Bytes bytes = message_with_code(assemble("OUTPUT text, 5\nEND-MESSAGE 0, 0, 0, 0, 0, 0, 0\ntext: .ascii \"hello\""));
  imstest::ToolRun run =
      imstest::run_tool("sigcomp", {"decompress", "-"}, std::string(bytes.begin(), bytes.end()));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "hello");
  EXPECT_EQ(run.err.rfind("-: ok, 5 bytes -> standard output", 0), 0u) << run.err;

  const std::string text = write_message("dash.txt", Bytes{'h', 'e', 'l', 'l', 'o'});
  imstest::ToolRun compressed = imstest::run_tool("sigcomp", {"compress", text, "-"});
  EXPECT_EQ(compressed.status, 0) << compressed.err;
  EXPECT_FALSE(compressed.out.empty());
  imstest::ToolRun back = imstest::run_tool("sigcomp", {"decompress", "-"}, compressed.out);
  EXPECT_EQ(back.out, "hello");
}

TEST(SigCompTool, RoundtripSkipsAnEmptyFileAndSaysWhyATextWentAsText) {
  const std::string dir = imstest::test_root() + "/texts";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  std::ofstream(dir + "/empty.txt").close();
  std::ofstream(dir + "/long.txt") << std::string(3000, 'a');
  std::string out;
  EXPECT_EQ(sigcomp({"roundtrip", dir, "--algorithm", "2"}, &out), 0) << out;
  EXPECT_NE(out.find("empty.txt: skipped: empty file\n"), std::string::npos) << out;
  EXPECT_NE(out.find("long.txt: 3000 bytes, not compressed (sent as text): algorithm 2 takes at "
                     "most 2332 bytes\n"),
            std::string::npos)
      << out;
}

}  // namespace

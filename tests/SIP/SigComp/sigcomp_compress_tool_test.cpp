// sigcomp compress and sigcomp roundtrip, run as programs.
#include <gtest/gtest.h>

#include <string>

#include "sigcomp_compress_support.h"
#include "test_support.h"

namespace {

const std::string kCorpus = IMS_SOURCE_DIR "/tests/SIP/SigComp/corpus";

// The figure before the arrow is the same for all four algorithms, so it follows the corpus and
// not the compression. Adding or editing a corpus file means updating it.
TEST(SigcompCompressTool, RoundTripsTheCorpusForEveryAlgorithm) {
  for (const char* algorithm : {"0", "1", "2", "3"}) {
    std::string out;
    EXPECT_EQ(imstest::run_program(imstest::bin_path("sigcomp"),
                                   {"roundtrip", kCorpus, "--algorithm", algorithm}, &out),
              0)
        << out;
    EXPECT_EQ(out.find("MISMATCH"), std::string::npos) << out;
    EXPECT_NE(out.find("total: 11651 -> "), std::string::npos) << out;
  }
}

// The decompress command is given no output name; its result is read from the message path with
// ".out" appended.
TEST(SigcompCompressTool, CompressedFileDecompressesToTheText) {
  const std::string in = kCorpus + "/05_invite_sdp.txt";
  const std::string message = imstest::test_root() + "/invite.sc";
  ASSERT_EQ(imstest::run_program(imstest::bin_path("sigcomp"), {"compress", in, message}), 0);
  ASSERT_EQ(imstest::run_program(imstest::bin_path("sigcomp"), {"decompress", message}), 0);
  EXPECT_EQ(sigcomptest::read_file(message + ".out"), sigcomptest::read_file(in));
}

// Exit status 2 stands for a wrong command line (an algorithm above 3, no output path), and 1 for
// a well-formed command whose input does not exist.
TEST(SigcompCompressTool, RefusesBadUse) {
  const std::string in = kCorpus + "/05_invite_sdp.txt";
  const std::string out = imstest::test_root() + "/x.sc";
  const std::string sigcomp = imstest::bin_path("sigcomp");
  EXPECT_EQ(imstest::run_program(sigcomp, {"compress", in, out, "--algorithm", "4"}), 2);
  EXPECT_EQ(imstest::run_program(sigcomp, {"compress", in}), 2);
  EXPECT_EQ(imstest::run_program(sigcomp, {"compress", kCorpus + "/missing.txt", out}), 1);
  EXPECT_EQ(imstest::run_program(sigcomp, {"roundtrip", kCorpus + "/missing"}), 1);
}

}  // namespace

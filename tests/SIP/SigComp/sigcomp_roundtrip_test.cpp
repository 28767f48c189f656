// Texts compressed by this side and decompressed by this side's UDVM, for every algorithm:
// the SIP corpus, later messages that name the bytecode, dynamic states between two
// endpoints, and the image sources of algorithms 2 and 3.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sigcomp_compress_support.h"
#include "udvm_asm.h"

namespace {

using sigcomptest::Endpoint;

const std::string kCorpus = IMS_SOURCE_DIR "/tests/SIP/SigComp/corpus";

std::vector<std::string> corpus_files() {
  std::vector<std::string> names;
  if (DIR* dir = opendir(kCorpus.c_str())) {
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

void configure(uint32_t algorithm, uint32_t dynamic = 0) {
  ASSERT_EQ(SigComp_Config(1, 0, dynamic, 32768, 32768, algorithm), 1u);
}

class SigcompRoundTrip : public ::testing::TestWithParam<uint32_t> {};

// Each corpus text as the first message of a new compartment (the peer having announced
// 32 KiB), then as a later message that names the acknowledged bytecode.
TEST_P(SigcompRoundTrip, CorpusIsByteExact) {
  const uint32_t algorithm = GetParam();
  configure(algorithm);
  const std::vector<std::string> names = corpus_files();
  ASSERT_GE(names.size(), 20u);
  for (const std::string& name : names) {
    const std::string text = sigcomptest::read_file(kCorpus + "/" + name);
    Endpoint a;
    Endpoint b;
    a.send->peer_decompression_memory_size = 32768;
    for (int round = 0; round < 2; ++round) {
      const auto out = a.compress(text);
      if (algorithm == 2 && text.size() > 2332) {
        EXPECT_EQ(out.result, 0u) << name;  // beyond what algorithm 2 codes: sent as text
        break;
      }
      ASSERT_EQ(out.result, 1u) << name << " round " << round;
      const auto in = b.receive_message(out.bytes);
      ASSERT_EQ(in.result, 1u) << name << " round " << round;
      EXPECT_TRUE(in.text == text) << name << " round " << round;
      if (algorithm != 3) a.acknowledge_bytecode();
    }
  }
}

// Texts that exercise one coding path each: two literals after a match (table B, then A),
// a long repeat, bytes outside the dictionary, a text long enough to grow the output.
TEST_P(SigcompRoundTrip, CodingPathsAreByteExact) {
  const uint32_t algorithm = GetParam();
  configure(algorithm);
  std::string binary;
  for (int i = 0; i < 600; ++i) binary += static_cast<char>((i * 151 + 7) % 256);
  std::string grows;
  for (int i = 0; i < 40; ++i) grows += binary.substr(static_cast<size_t>(i * 13) % 500, 37);
  const std::string texts[] = {
      "Content-Type: application/sdp\x01\x02",
      std::string(300, 'x') + "Via: SIP/2.0/UDP 127.0.6.1" + std::string(300, 'x'),
      binary,
      grows,
  };
  for (const std::string& text : texts) {
    Endpoint a;
    Endpoint b;
    a.send->peer_decompression_memory_size = 32768;
    const auto out = a.compress(text);
    ASSERT_EQ(out.result, 1u);
    const auto in = b.receive_message(out.bytes);
    ASSERT_EQ(in.result, 1u);
    EXPECT_TRUE(in.text == text) << text.size();
  }
}

INSTANTIATE_TEST_SUITE_P(Algorithms, SigcompRoundTrip, ::testing::Values(0u, 1u, 2u, 3u));

// Dynamic states: a's texts become dictionary for its later messages once b has saved them
// and said so; every message still decompresses to its text.
TEST(SigcompDynamicStates, AcknowledgedTextsServeAsDictionary) {
  for (uint32_t algorithm = 0; algorithm < 3; ++algorithm) {
    configure(algorithm, 1);
    Endpoint a;
    Endpoint b;
    const std::vector<std::string> names = corpus_files();
    size_t withStates = 0;
    for (size_t i = 0; i < 8; ++i) {
      const std::string text = sigcomptest::read_file(kCorpus + "/" + names[i]);
      const auto out = a.compress(text);
      ASSERT_EQ(out.result, 1u) << algorithm << " " << i;
      const auto in = b.receive_message(out.bytes);
      ASSERT_EQ(in.result, 1u) << algorithm << " " << i;
      EXPECT_TRUE(in.text == text) << algorithm << " " << i;
      // The peer acknowledges the bytecode and the text states it created.
      for (SigCompStateRef* ref = a.send->states; ref != nullptr; ref = ref->next) {
        if (ref->kind != SIGCOMP_KIND_SENT_MESSAGE) continue;
        for (SigCompStateRef* held = b.receive->states; held != nullptr; held = held->next)
          if (memcmp(held->state_id, ref->state_id, 20) == 0)
            Sigcomp_Acknowledge_State(a.send, ref->state_id, 6);
      }
      a.acknowledge_bytecode();
      withStates += a.count(SIGCOMP_KIND_SENT_MESSAGE) > 0;
    }
    EXPECT_GT(withStates, 0u) << algorithm;
  }
  configure(1);
}

// The image sources of algorithms 2 and 3 assemble to the bytes the system sends.
TEST(SigcompImages, SourcesAssembleToTheImages) {
  const struct {
    uint32_t algorithm;
    const char* file;
    uint16_t origin;
  } images[] = {{2, "sigcomp_image2.udvm", 128}, {3, "sigcomp_image3.udvm", 320}};
  for (const auto& image : images) {
    const std::string source =
        sigcomptest::read_file(std::string(IMS_SOURCE_DIR "/SIP/SigComp/src/") + image.file);
    ASSERT_FALSE(source.empty()) << image.file;
    const sigcomptest::Bytes bytes = sigcomptest::assemble(source, image.origin);
    uint16_t length = 0;
    const uint8_t* built = Sigcomp_Bytecode_Image(image.algorithm, &length);
    EXPECT_EQ(bytes, sigcomptest::Bytes(built, built + length)) << image.file;
  }
}

}  // namespace

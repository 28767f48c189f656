// The compressors' output for the SIP corpus is fixed: every message of every algorithm,
// first and later messages, with and without dynamic states, must stay byte for byte what
// corpus_outputs.txt holds (its length and SHA-256). A faster search must not change a bit.
#include <dirent.h>
#include <gtest/gtest.h>
#include <nettle/sha2.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "sigcomp_compress_support.h"

namespace {

using sigcomptest::Endpoint;

const std::string kDir = IMS_SOURCE_DIR "/tests/SIP/SigComp";

std::vector<std::string> corpus_files() {
  std::vector<std::string> names;
  if (DIR* dir = opendir((kDir + "/corpus").c_str())) {
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    closedir(dir);
  }
  // readdir gives no fixed order, yet the order matters: the "later" and "dynamic" cases send the
  // files through one endpoint, so each output can depend on the files before it.
  std::sort(names.begin(), names.end());
  return names;
}

std::string digest_line(const sigcomptest::Compressed& out) {
  // A refusal is recorded by its result code, so a message that starts or stops being compressible
  // also shows up as a difference.
  if (out.result != SIGCOMP_OK) return "result " + std::to_string(out.result);
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, out.bytes.size(), out.bytes.data());
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, sizeof digest, digest);
  std::string line = std::to_string(out.bytes.size()) + " ";
  char hex[3];
  for (uint8_t byte : digest) {
    snprintf(hex, sizeof hex, "%02x", byte);
    line += hex;
  }
  return line;
}

// Every state the peer would have confirmed: later messages may name all of them.
void acknowledge_all(Endpoint& endpoint) {
  for (SigCompStateRef* ref = endpoint.send->states; ref != nullptr; ref = ref->next)
    Sigcomp_Acknowledge_State(endpoint.send, ref->state_id, SIGCOMP_MIN_PARTIAL_ID);
}

// key "alg<N> <case> <file>" -> "<length> <sha256>" or "result <N>".
std::map<std::string, std::string> compress_corpus() {
  std::map<std::string, std::string> lines;
  const std::vector<std::string> files = corpus_files();
  std::vector<std::string> texts;
  for (const std::string& name : files) texts.push_back(sigcomptest::read_file(kDir + "/corpus/" + name));
  // The configuration is set before the endpoints of each case are made. The "first" case uses a
  // new endpoint per file, so no earlier message can influence the output.
  for (uint32_t algorithm = 0; algorithm < SIGCOMP_ALGORITHM_COUNT; ++algorithm) {
    const std::string prefix = "alg" + std::to_string(algorithm) + " ";
    EXPECT_EQ(SigComp_Config(SIGCOMP_MODE_STANDARD, 0, 0, 32768, 32768, algorithm), 1u);
    for (size_t i = 0; i < files.size(); ++i) {
      Endpoint first;
      first.send->peer_decompression_memory_size = 32768;
      lines[prefix + "first " + files[i]] = digest_line(first.compress(texts[i]));
    }
    {
      Endpoint later;
      later.send->peer_decompression_memory_size = 32768;
      // This output is dropped: the message only gives the endpoint a bytecode state to
      // acknowledge. The first file is then compressed again as a later message.
      later.compress(texts.front());
      later.acknowledge_bytecode();
      for (size_t i = 0; i < files.size(); ++i)
        lines[prefix + "later " + files[i]] = digest_line(later.compress(texts[i]));
    }
    // The third argument goes from 0 to 1 for the dynamic case; the other arguments stay as they
    // were.
    EXPECT_EQ(SigComp_Config(SIGCOMP_MODE_STANDARD, 0, 1, 32768, 32768, algorithm), 1u);
    {
      Endpoint dynamic;
      dynamic.send->peer_decompression_memory_size = 32768;
      for (size_t i = 0; i < files.size(); ++i) {
        lines[prefix + "dynamic " + files[i]] = digest_line(dynamic.compress(texts[i]));
        // Acknowledging after the digest is taken means that file i can refer to states from files
        // 0 to i - 1, but not to its own.
        acknowledge_all(dynamic);
      }
    }
  }
  return lines;
}

TEST(SigcompCorpusOutput, EveryMessageIsByteIdentical) {
  std::map<std::string, std::string> expected;
  std::ifstream in(kDir + "/corpus_outputs.txt");
  std::string line;
  while (std::getline(in, line)) {
    // "alg<N> <case> <file> <rest>"
    size_t cut = line.find(' ');
    // The third space ends the key, so "alg1 first a.txt 90 ab" gives the key "alg1 first a.txt"
    // and the value "90 ab". File names must hold no spaces, and lines with fewer than three are
    // skipped.
    cut = cut == std::string::npos ? cut : line.find(' ', cut + 1);
    cut = cut == std::string::npos ? cut : line.find(' ', cut + 1);
    if (cut == std::string::npos) continue;
    expected[line.substr(0, cut)] = line.substr(cut + 1);
  }
  const std::map<std::string, std::string> actual = compress_corpus();
  ASSERT_FALSE(actual.empty());
  // The loop below finds missing or changed entries; the equal counts also rule out leftover
  // expected ones.
  EXPECT_EQ(expected.size(), actual.size());
  for (const auto& [key, value] : actual) {
    auto it = expected.find(key);
    // A mismatch does not stop the loop, and it prints the key and value in the layout of
    // corpus_outputs.txt.
    EXPECT_TRUE(it != expected.end() && it->second == value) << key << " " << value;
  }
}

}  // namespace

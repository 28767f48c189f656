// Parse and write of a typical audio offer (0 8 13 101 with rtpmap, fmtp, ptime, direction).
#include <benchmark/benchmark.h>
#include <string.h>

#include <string>

#include "sdp_message.h"
#include "sdp_test_util.h"

namespace {

const std::string kOffer = sdptest::kOffer;

void BM_SdpParseOffer(benchmark::State& state) {
  SdpMessage* msg = sdp_alloc_message();
  SdpMessage* fresh = sdp_alloc_message();
  for (auto _ : state) {
    memcpy(msg, fresh, sizeof(*msg));
    uint16_t offset = 0;
    SdpResult result = sdp_parse_message(msg, kOffer.c_str(), &offset, kOffer.size());
    if (result != 0) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(msg);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kOffer.size());
  sdp_free_message(&msg);
  sdp_free_message(&fresh);
}
BENCHMARK(BM_SdpParseOffer);

void BM_SdpWriteOffer(benchmark::State& state) {
  SdpMessage* msg = sdp_alloc_message();
  uint16_t offset = 0;
  sdp_parse_message(msg, kOffer.c_str(), &offset, kOffer.size());
  char out[2048];
  for (auto _ : state) {
    uint16_t length = 0;
    SdpResult result = sdp_build_message(msg, out, &length, sizeof(out));
    if (result != 0 || length != kOffer.size()) state.SkipWithError("write failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kOffer.size());
  sdp_free_message(&msg);
}
BENCHMARK(BM_SdpWriteOffer);

}  // namespace

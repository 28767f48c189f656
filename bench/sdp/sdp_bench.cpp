// Parse and write of a typical audio offer (0 8 13 101 with rtpmap, fmtp, ptime, direction).
#include <benchmark/benchmark.h>
#include <string.h>

#include <string>

#include "sdp_message.h"

namespace {

const std::string kOffer =
    "v=0\r\n"
    "o=alice 2890844526 2890842807 IN IP4 127.0.0.2\r\n"
    "s=-\r\n"
    "i=IMS VoiP Session\r\n"
    "c=IN IP4 127.0.0.2\r\n"
    "t=0 0\r\n"
    "m=audio 25000 RTP/AVP 0 8 13 101\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-16\r\n"
    "a=ptime:20\r\n"
    "a=sendrecv\r\n";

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
    if (result != 0) state.SkipWithError("write failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kOffer.size());
  sdp_free_message(&msg);
}
BENCHMARK(BM_SdpWriteOffer);

}  // namespace

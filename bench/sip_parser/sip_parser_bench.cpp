// SIPStack_ParseMessage (parse and release through the wrapper) against the bare libosip2
// parse and release of the same message.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "sipstk_parser.h"

namespace {

const char* const kMessages[] = {"register.sip", "invite_sdp.sip", "ok_record_route.sip"};

std::string load(const char* name) {
  std::ifstream in(std::string(SIP_SEED_DIR) + "/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (text.str().empty()) {
    fprintf(stderr, "cannot read %s/%s\n", SIP_SEED_DIR, name);
    abort();
  }
  return text.str();
}

void BM_Wrapper(benchmark::State& state) {
  SIPStack_ParserInit();
  const std::string text = load(kMessages[state.range(0)]);
  state.SetLabel(kMessages[state.range(0)]);
  for (auto _ : state) {
    msg_t* msg = nullptr;
    if (SIPStack_ParseMessage(text.c_str(), text.size(), &msg) != 0) state.SkipWithError("refused");
    benchmark::DoNotOptimize(msg);
    SIPStack_FreeMessage(msg);
  }
}

void BM_Library(benchmark::State& state) {
  SIPStack_ParserInit();  // the library's own initialisation, shared by both
  const std::string text = load(kMessages[state.range(0)]);
  state.SetLabel(kMessages[state.range(0)]);
  for (auto _ : state) {
    osip_message_t* sip = nullptr;
    osip_message_init(&sip);
    if (osip_message_parse(sip, text.c_str(), text.size()) != 0) state.SkipWithError("refused");
    benchmark::DoNotOptimize(sip);
    osip_message_free(sip);
  }
}

}  // namespace

BENCHMARK(BM_Library)->DenseRange(0, 2);
BENCHMARK(BM_Wrapper)->DenseRange(0, 2);

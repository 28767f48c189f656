// Decompression of a compressed INVITE with SDP: with its bytecode uploaded, and with the
// bytecode named by a partial state identifier (the usual case after the first message).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <string>

#include "lzss_fixture.h"
#include "sigcomp_api.h"

using namespace sigcomptest;

namespace {

// Traces go to a device folder of the benchmark's own unless one is given.
const bool kDeviceFolder = [] {
  if (getenv("CEHOST_ROOT") == nullptr) {
    static char folder[] = "/tmp/sigcomp-bench-XXXXXX";
    if (mkdtemp(folder) != nullptr) setenv("CEHOST_ROOT", folder, 0);
  }
  return true;
}();

struct Peer {
  SigCompState* head = nullptr;
  SigCompCompartment* send = nullptr;
  SigCompCompartment* receive = nullptr;
  Peer() {
    SigComp_Config(1, 0, 0, 32768, 32768, 1);
    Sigcomp_Init_State(&head);
    Sigcomp_Init_Compartment(&send, head);
    Sigcomp_Init_Compartment(&receive, head);
  }
  ~Peer() {
    Sigcomp_Free_Compartment(send);
    Sigcomp_Free_Compartment(receive);
    Sigcomp_Free_State(head);
  }
  // The receive path of the SIP core: decompress, then update (or release).
  bool receive_message(Bytes& bytes, bool update) {
    SigCompMessage message{};
    message.compressed = bytes.data();
    message.compressed_length = static_cast<uint16_t>(bytes.size());
    const bool ok = Sigcomp_Decompress(&message, head) == SIGCOMP_OK;
    if (ok && update) {
      Sigcomp_Update_State(&message, receive, send, head);
    } else {
      Sigcomp_Free_Message(&message);
    }
    free(message.plain);
    return ok;
  }
};

void run(benchmark::State& state, bool named, bool update) {
  Peer peer;
  const Bytes input = lzss_encode(sample_invite());
  Bytes uploaded = message_with_code(lzss_decoder(), input);
  const Bytes id = lzss_decoder_state_id();
  Bytes byId = message_with_id(id.data(), 6, input);
  if (!peer.receive_message(uploaded, true)) state.SkipWithError("decompression failed");
  Bytes& message = named ? byId : uploaded;
  for (auto _ : state) {
    if (!peer.receive_message(message, update)) state.SkipWithError("decompression failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["message_bytes"] = static_cast<double>(message.size());
  state.counters["text_bytes"] = static_cast<double>(sample_invite().size());
}

void BM_InviteBytecodeUploaded(benchmark::State& state) { run(state, false, false); }
void BM_InviteStateNamed(benchmark::State& state) { run(state, true, false); }
void BM_InviteStateNamedWithUpdate(benchmark::State& state) { run(state, true, true); }

BENCHMARK(BM_InviteBytecodeUploaded);
BENCHMARK(BM_InviteStateNamed);
BENCHMARK(BM_InviteStateNamedWithUpdate);

}  // namespace

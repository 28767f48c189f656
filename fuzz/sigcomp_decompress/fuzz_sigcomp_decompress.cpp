// Received SigComp messages from anyone: decompression, then the state update, on one
// state list and compartment pair per input. Byte 0 selects the configuration (bit 0
// dictionary mode, bit 1 stream framing, bit 2 dynamic states); then up to three messages,
// each a 2-byte big-endian length and its bytes. No input may run longer than 100 ms.
#include <stdint.h>
#include <stdlib.h>
#include <time.h>

#include <vector>

#include "sigcomp_api.h"

namespace {

double cpu_ms() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
}

void receive(std::vector<uint8_t> bytes, SigCompState* head, SigCompCompartment* receive,
             SigCompCompartment* send) {
  SigCompMessage message{};
  message.compressed = bytes.data();
  message.compressed_length = static_cast<uint16_t>(bytes.size());
  if (Sigcomp_Decompress(&message, head) == SIGCOMP_OK) {
    Sigcomp_Update_State(&message, receive, send, head);
  } else {
    Sigcomp_Free_Message(&message);
  }
  free(message.plain);
}

// Runs one input on a fresh state list; returns the CPU milliseconds it took.
double run_input(const uint8_t* data, size_t size) {
  const bool dictionary = data[0] & 0x01;
  SigComp_Config(dictionary ? 0 : 1, (data[0] >> 1) & 1, dictionary ? 0 : (data[0] >> 2) & 1,
                 32768, 32768, 1);
  SigCompState* head = nullptr;
  SigCompCompartment* send = nullptr;
  SigCompCompartment* recv = nullptr;
  if (Sigcomp_Init_State(&head) != SIGCOMP_OK || Sigcomp_Init_Compartment(&send, head) != SIGCOMP_OK ||
      Sigcomp_Init_Compartment(&recv, head) != SIGCOMP_OK) {
    abort();
  }
  const double start = cpu_ms();
  size_t at = 1;
  for (int i = 0; i < 3 && at + 2 <= size; ++i) {
    size_t length = (data[at] << 8) | data[at + 1];
    at += 2;
    if (length > size - at) length = size - at;
    receive(std::vector<uint8_t>(data + at, data + at + length), head, recv, send);
    at += length;
  }
  const double used = cpu_ms() - start;
  Sigcomp_Free_Compartment(send);
  Sigcomp_Free_Compartment(recv);
  Sigcomp_Free_State(head);
  return used;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  // A message must never hold up the SIP thread. A slow input is slow every time; a run
  // that was only delayed by a busy machine is not, so an input fails when two runs are slow.
  if (run_input(data, size) > 100 && run_input(data, size) > 100) abort();
  return 0;
}

// sigcomp decompress: every message through Sigcomp_Decompress and, on success,
// Sigcomp_Update_State, on one state list and one compartment pair.
#include <cstdio>
#include <cstdlib>

#include "sigcomp_api.h"
#include "sigcomp_tool.h"

namespace sigcomptool {
namespace {

void print_requests(const SigCompMessage& message, FILE* report) {
  const SigCompState* create = message.create_requests;
  uint32_t frees = 0;
  for (uint32_t i = 0; i < message.request_count && i < SIGCOMP_MAX_REQUESTS; ++i) {
    if (message.request_kinds[i] == SIGCOMP_REQUEST_CREATE && create != nullptr) {
      fprintf(report, "  create length %u address %u instruction %u access %u priority %u\n",
             create->state_length, create->state_address, create->state_instruction,
             create->minimum_access_length, create->retention_priority);
      create = create->next;
    } else if (message.request_kinds[i] == SIGCOMP_REQUEST_FREE && frees < message.free_count) {
      const SigCompFreeRequest& request = message.free_requests[frees++];
      fprintf(report, "  free start %u length %u\n", request.partial_identifier_start,
             request.partial_identifier_length);
    }
  }
}

struct Session {
  SigCompState* head = nullptr;
  SigCompCompartment* receive = nullptr;
  SigCompCompartment* send = nullptr;
  ~Session() {
    Sigcomp_Free_Compartment(send);
    Sigcomp_Free_Compartment(receive);
    Sigcomp_Free_State(head);
  }
};

// One message; true when it decompressed and its text was written. For IN "-" the text goes
// to standard output and the report to standard error.
bool decompress_file(const std::string& path, Session& session) {
  std::vector<unsigned char> bytes;
  std::string error;
  if (!read_file(path, &bytes, &error)) {
    fprintf(stderr, "sigcomp: %s\n", error.c_str());
    return false;
  }
  const bool piped = path == "-";
  FILE* report = piped ? stderr : stdout;
  SigCompMessage message{};
  message.compressed = bytes.data();
  message.compressed_length = static_cast<uint16_t>(bytes.size());
  const uint32_t result = Sigcomp_Decompress(&message, session.head);
  const uint32_t cycles = Sigcomp_Udvm_Cycles_Used();
  if (result != SIGCOMP_OK) {
    // A failure before the UDVM ran (a bad header, an unknown state) charged no cycles.
    if (cycles > 0) {
      fprintf(report, "%s: failed (result %u: %s) after %u cycles\n", path.c_str(), result,
              result_name(result), cycles);
    } else {
      fprintf(report, "%s: failed (result %u: %s) before the UDVM ran\n", path.c_str(), result,
              result_name(result));
      // RFC 3320 7: every SigComp message begins with the bits 11111; text is sent as it is.
      if (!bytes.empty() && (bytes[0] & 0xF8) != 0xF8)
        fprintf(report, "%s: not a SigComp message (its first byte 0x%02X lacks the 11111 prefix)\n", path.c_str(),
                bytes[0]);
    }
    Sigcomp_Free_Message(&message);
    free(message.plain);
    return false;
  }
  const std::string outPath = piped ? "-" : path + ".out";
  const bool written = write_file(outPath, message.plain, message.plain_length, &error);
  fprintf(report, "%s: ok, %u bytes -> %s, %u cycles, %u state requests\n", path.c_str(),
          message.plain_length, piped ? "standard output" : outPath.c_str(), cycles,
          message.request_count);
  print_requests(message, report);
  if (!written) fprintf(stderr, "sigcomp: %s\n", error.c_str());
  const uint32_t updated = Sigcomp_Update_State(&message, session.receive, session.send, session.head);
  free(message.plain);
  if (updated != SIGCOMP_OK) {
    fprintf(stderr, "sigcomp: %s: state update failed (out of memory)\n", path.c_str());
    return false;
  }
  return written;
}

}  // namespace

int run_decompress(std::vector<std::string> args) {
  ConfigOptions options;
  std::string error;
  if (!parse_config_options(args, &options, &error)) {
    fprintf(stderr, "sigcomp decompress: %s (see sigcomp --help)\n", error.c_str());
    return kExitUsage;
  }
  if (args.empty()) {
    fprintf(stderr, "sigcomp decompress: no input files (see sigcomp --help)\n");
    return kExitUsage;
  }
  if (!apply_config(options, 0, 1, &error)) {
    fprintf(stderr, "sigcomp decompress: %s\n", error.c_str());
    return kExitUsage;
  }
  Session session;
  if (Sigcomp_Init_State(&session.head) != SIGCOMP_OK ||
      Sigcomp_Init_Compartment(&session.send, session.head) != SIGCOMP_OK ||
      Sigcomp_Init_Compartment(&session.receive, session.head) != SIGCOMP_OK) {
    fprintf(stderr, "sigcomp decompress: out of memory\n");
    return kExitFailed;
  }
  bool allOk = true;
  for (const std::string& path : args) allOk = decompress_file(path, session) && allOk;
  return allOk ? kExitOk : kExitFailed;
}

}  // namespace sigcomptool

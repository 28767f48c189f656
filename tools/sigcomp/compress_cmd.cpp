// sigcomp compress IN OUT [--algorithm N]: one text as the first message of a new send
// compartment. sigcomp roundtrip DIR: every file of a folder compressed and decompressed by
// this side, with sizes and ratio.
#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sigcomp_compress.h"
#include "sigcomp_tool.h"

namespace sigcomptool {
namespace {

// One state list with a send and a receive compartment.
struct Endpoint {
  unsigned algorithm = 1;
  SigCompState* head = nullptr;
  SigCompCompartment* send = nullptr;
  SigCompCompartment* receive = nullptr;
  bool open() {
    return Sigcomp_Init_State(&head) && Sigcomp_Init_Compartment(&send, head) &&
           Sigcomp_Init_Compartment(&receive, head);
  }
  ~Endpoint() {
    Sigcomp_Free_Compartment(send);
    Sigcomp_Free_Compartment(receive);
    Sigcomp_Free_State(head);
  }
};

// Takes "--algorithm N" out of args (default 1); false with a message on a bad value.
bool take_algorithm(std::vector<std::string>& args, unsigned* algorithm, std::string* error) {
  *algorithm = 1;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--algorithm") continue;
    if (i + 1 >= args.size() || args[i + 1].size() != 1 || args[i + 1][0] < '0' ||
        args[i + 1][0] > '3') {
      *error = "--algorithm takes 0, 1, 2 or 3";
      return false;
    }
    *algorithm = static_cast<unsigned>(args[i + 1][0] - '0');
    args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
    return true;
  }
  return true;
}

bool setup(const char* command, std::vector<std::string>& args, size_t operands,
           Endpoint* endpoint) {
  ConfigOptions options;
  unsigned algorithm = 1;
  std::string error;
  if (!take_algorithm(args, &algorithm, &error) || !parse_config_options(args, &options, &error)) {
    fprintf(stderr, "sigcomp %s: %s (see sigcomp --help)\n", command, error.c_str());
    return false;
  }
  if (args.size() != operands) {
    fprintf(stderr, "sigcomp %s: expected %zu operand(s) (see sigcomp --help)\n", command,
            operands);
    return false;
  }
  if (!apply_config(options, 0, algorithm, &error)) {
    fprintf(stderr, "sigcomp %s: %s\n", command, error.c_str());
    return false;
  }
  if (options.mode == SIGCOMP_MODE_DICTIONARY) {
    // A first message in dictionary mode carries the user-specific dictionary, which only the
    // SIP core provides.
    fprintf(stderr,
            "sigcomp %s: dictionary mode compresses only with a user-specific dictionary, "
            "which this tool has none of; use --mode standard\n",
            command);
    return false;
  }
  if (!endpoint->open()) {
    fprintf(stderr, "sigcomp %s: out of memory\n", command);
    return false;
  }
  endpoint->algorithm = algorithm;
  // The peer is this side's own decompressor, with the configured memory.
  endpoint->send->peer_decompression_memory_size = options.dms;
  return true;
}

// Compresses `text` for the endpoint's send compartment; the result owns *out.
uint32_t compress_text(Endpoint& endpoint, std::vector<unsigned char>& text,
                       std::vector<unsigned char>* out) {
  SigCompMessage message{};
  message.plain = text.data();
  message.plain_length = static_cast<uint16_t>(text.size());
  const uint32_t result = Sigcomp_Compress(&message, endpoint.send, endpoint.head);
  if (result == SIGCOMP_OK) {
    out->assign(message.compressed, message.compressed + message.compressed_length);
    free(message.compressed);
  }
  return result;
}

bool readable_text(const std::string& path, std::vector<unsigned char>* text,
                   std::string* error) {
  if (!read_file(path, text, error)) return false;
  if (text->empty()) {
    *error = path + " is empty; a text has 1 to 65535 bytes";
    return false;
  }
  return true;
}

// Why a text goes out uncompressed: the limits the compressors and the peer set.
std::string sent_as_text_reason(size_t textSize, unsigned algorithm, unsigned peerMemory) {
  if (algorithm == 2 && textSize > 2332) return "algorithm 2 takes at most 2332 bytes";
  return "the message would not fit the peer's decompression memory of " +
         std::to_string(peerMemory) + " bytes";
}

}  // namespace

int run_compress(std::vector<std::string> args) {
  Endpoint endpoint;
  if (!setup("compress", args, 2, &endpoint)) return kExitUsage;
  std::vector<unsigned char> text;
  std::vector<unsigned char> message;
  std::string error;
  if (!readable_text(args[0], &text, &error)) {
    fprintf(stderr, "sigcomp compress: %s\n", error.c_str());
    return kExitFailed;
  }
  const uint32_t result = compress_text(endpoint, text, &message);
  if (result != SIGCOMP_OK) {
    fprintf(stderr, "sigcomp compress: %s: not compressed (result %u: %s): %s; it would go out as text\n",
            args[0].c_str(), result, result_name(result),
            sent_as_text_reason(text.size(), endpoint.algorithm,
                                endpoint.send->peer_decompression_memory_size)
                .c_str());
    return kExitFailed;
  }
  if (!write_file(args[1], message.data(), message.size(), &error)) {
    fprintf(stderr, "sigcomp compress: %s\n", error.c_str());
    return kExitFailed;
  }
  fprintf(args[1] == "-" ? stderr : stdout, "%s: %zu bytes -> %s: %zu bytes\n", args[0].c_str(),
          text.size(), args[1].c_str(), message.size());
  return kExitOk;
}

int run_roundtrip(std::vector<std::string> args) {
  Endpoint unused;
  if (!setup("roundtrip", args, 1, &unused)) return kExitUsage;
  std::vector<std::string> names;
  DIR* dir = opendir(args[0].c_str());
  if (dir == nullptr) {
    fprintf(stderr, "sigcomp roundtrip: %s: %s\n", args[0].c_str(), strerror(errno));
    return kExitFailed;
  }
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.' && entry->d_type != DT_DIR) names.push_back(entry->d_name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  size_t textBytes = 0;
  size_t messageBytes = 0;
  bool allOk = true;
  for (const std::string& name : names) {
    const std::string path = args[0] + "/" + name;
    std::vector<unsigned char> text;
    std::vector<unsigned char> message;
    std::string error;
    if (!read_file(path, &text, &error)) {
      printf("%s: skipped: %s\n", name.c_str(), error.c_str());
      allOk = false;
      continue;
    }
    if (text.empty()) {
      printf("%s: skipped: empty file\n", name.c_str());
      continue;
    }
    // Each text is the first message of a new compartment pair.
    Endpoint sender;
    Endpoint receiver;
    if (!sender.open() || !receiver.open()) {
      fprintf(stderr, "sigcomp roundtrip: out of memory\n");
      return kExitFailed;
    }
    sender.send->peer_decompression_memory_size = unused.send->peer_decompression_memory_size;
    textBytes += text.size();
    if (compress_text(sender, text, &message) != SIGCOMP_OK) {
      printf("%s: %zu bytes, not compressed (sent as text): %s\n", name.c_str(), text.size(),
             sent_as_text_reason(text.size(), unused.algorithm,
                                 unused.send->peer_decompression_memory_size)
                 .c_str());
      messageBytes += text.size();
      continue;
    }
    messageBytes += message.size();
    SigCompMessage received{};
    received.compressed = message.data();
    received.compressed_length = static_cast<uint16_t>(message.size());
    const bool same = Sigcomp_Decompress(&received, receiver.head) == SIGCOMP_OK &&
                      received.plain_length == text.size() &&
                      memcmp(received.plain, text.data(), text.size()) == 0;
    Sigcomp_Free_Message(&received);
    free(received.plain);
    printf("%s: %zu -> %zu bytes (%.2f) %s\n", name.c_str(), text.size(), message.size(),
           static_cast<double>(message.size()) / static_cast<double>(text.size()),
           same ? "ok" : "MISMATCH");
    allOk = allOk && same;
  }
  printf("total: %zu -> %zu bytes, ratio %.3f, %zu files\n", textBytes, messageBytes,
         textBytes ? static_cast<double>(messageBytes) / static_cast<double>(textBytes) : 0.0,
         names.size());
  return allOk ? kExitOk : kExitFailed;
}

}  // namespace sigcomptool

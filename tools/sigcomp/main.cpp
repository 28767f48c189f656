// sigcomp COMMAND [options] FILE...: entry point and the table of commands.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "sigcomp_api.h"
#include "sigcomp_tool.h"

namespace sigcomptool {
namespace {

struct Command {
  const char* name;
  const char* summary;
  int (*run)(std::vector<std::string> args);
};

constexpr Command kCommands[] = {
    {"decompress", "decompress received messages in turn, writing IN.out for each", run_decompress},
    {"compress", "IN OUT [--algorithm N]: compress a text as a compartment's first message",
     run_compress},
    {"roundtrip", "DIR [--algorithm N]: compress and decompress every file; sizes and ratio",
     run_roundtrip},
};

void usage(FILE* out) {
  fprintf(out,
          "usage: sigcomp COMMAND [options] FILE...\n"
          "\n"
          "Commands:\n");
  for (const Command& command : kCommands) fprintf(out, "  %-12s %s\n", command.name, command.summary);
  fprintf(out,
          "\n"
          "Options (the signalling compression configuration):\n"
          "  --mode standard|dictionary  message format (default standard)\n"
          "  --stream                    messages are framed for a stream transport\n"
          "  --dms N                     decompression memory size in bytes, below 65536 (default 32768)\n"
          "  --sms N                     state memory size per compartment, at most 32768 (default 32768)\n"
          "  --cpb N                     cycles per bit; the decompressor runs with 32 (default 32)\n"
          "\n"
          "Exit status: 0 every message succeeded, 1 a message failed, 2 usage error.\n");
}

bool parse_number(const std::string& text, unsigned* value) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  *value = static_cast<unsigned>(std::stoul(text));
  return true;
}

}  // namespace

bool parse_config_options(std::vector<std::string>& args, ConfigOptions* options,
                          std::string* error) {
  std::vector<std::string> rest;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--stream") {
      options->streamFraming = 1;
      continue;
    }
    if (arg != "--mode" && arg != "--dms" && arg != "--sms" && arg != "--cpb") {
      if (arg.size() > 1 && arg[0] == '-') {
        *error = "unknown option " + arg;
        return false;
      }
      rest.push_back(arg);
      continue;
    }
    if (i + 1 >= args.size()) {
      *error = arg + " needs a value";
      return false;
    }
    const std::string& value = args[++i];
    if (arg == "--mode") {
      if (value != "standard" && value != "dictionary") {
        *error = "--mode takes standard or dictionary";
        return false;
      }
      options->mode = value == "standard" ? 1 : 0;
      continue;
    }
    unsigned number = 0;
    if (!parse_number(value, &number)) {
      *error = arg + " takes a number, not " + value;
      return false;
    }
    if (arg == "--dms") options->dms = number;
    if (arg == "--sms") options->sms = number;
    if (arg == "--cpb") options->cpb = number;
  }
  args = rest;
  return true;
}

bool apply_config(const ConfigOptions& options, unsigned dynamicStates, unsigned algorithm,
                  std::string* error) {
  if (options.cpb != 32) {
    *error = "--cpb: the decompressor runs with 32 cycles per bit";
    return false;
  }
  if (SigComp_Config(options.mode, options.streamFraming, dynamicStates, options.dms, options.sms,
                     algorithm) != SIGCOMP_OK) {
    *error = "configuration refused (see the limits of --dms and --sms; dictionary mode needs --sms 16384 or more)";
    return false;
  }
  return true;
}

bool read_file(const std::string& path, std::vector<unsigned char>* bytes, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read " + path + ": " + strerror(errno);
    return false;
  }
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool write_file(const std::string& path, const unsigned char* bytes, size_t length,
                std::string* error) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(length));
  if (!out) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace sigcomptool

int main(int argc, char** argv) {
  using namespace sigcomptool;
  if (argc < 2) {
    usage(stderr);
    return kExitUsage;
  }
  const std::string name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    usage(stdout);
    return kExitOk;
  }
  for (const Command& command : kCommands) {
    if (name == command.name) return command.run(std::vector<std::string>(argv + 2, argv + argc));
  }
  fprintf(stderr, "sigcomp: unknown command %s\n", name.c_str());
  usage(stderr);
  return kExitUsage;
}

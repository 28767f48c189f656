// sigcomp COMMAND [options] FILE...: entry point and the table of commands.
#include <cstdio>
#include <cstring>

#include "sigcomp_api.h"
#include "sigcomp_tool.h"
#include "tool_common.h"

namespace sigcomptool {
namespace {

struct Command {
  const char* name;
  const char* summary;
  int (*run)(std::vector<std::string> args);
};

constexpr Command kCommands[] = {
    {"decompress", "IN...: decompress received messages in turn, writing IN.out for each",
     run_decompress},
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
          "FILE \"-\" is standard input (decompress: its text goes to standard output), OUT \"-\"\n"
          "standard output; reports then go to standard error.\n"
          "Exit status: 0 every message succeeded, 1 a message failed, an input could not be\n"
          "read or written, or the device folder ($CEHOST_ROOT) cannot be used; 2 usage error.\n");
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
  const bool dictionary = options.mode == SIGCOMP_MODE_DICTIONARY;
  if (options.cpb != 32) {
    *error = "--cpb: the decompressor runs with 32 cycles per bit";
  } else if (options.dms >= 65536) {
    *error = "--dms must be below 65536";
  } else if (options.sms > 32768) {
    *error = "--sms must be at most 32768";
  } else if (dictionary && options.sms < 16384) {
    *error = "dictionary mode needs --sms 16384 or more";
  } else if (!dictionary && options.sms < 8192) {
    *error = "standard mode needs --sms 8192 or more";
  } else if (dictionary && algorithm == 0) {
    *error = "dictionary mode needs --algorithm 1, 2 or 3";
  } else if (SigComp_Config(options.mode, options.streamFraming, dynamicStates, options.dms,
                            options.sms, algorithm) != SIGCOMP_OK) {
    *error = "configuration refused";
  } else {
    return true;
  }
  return false;
}

bool read_file(const std::string& path, std::vector<unsigned char>* bytes, std::string* error) {
  std::string text;
  if (!tool::read_input(path, 65535, &text, error)) return false;
  bytes->assign(text.begin(), text.end());
  return true;
}

bool write_file(const std::string& path, const unsigned char* bytes, size_t length,
                std::string* error) {
  return tool::write_output(path, bytes, length, error);
}

const char* result_name(uint32_t result) {
  switch (result) {
    case SIGCOMP_FAILURE: return "SIGCOMP_FAILURE";
    case SIGCOMP_OK: return "SIGCOMP_OK";
    case SIGCOMP_NO_MEMORY: return "SIGCOMP_NO_MEMORY";
    case SIGCOMP_PARAM_ERROR: return "SIGCOMP_PARAM_ERROR";
    default: return "unknown result";
  }
}

bool wants_help(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == "-h" || arg == "--help") return true;
  }
  return false;
}

}  // namespace sigcomptool

int main(int argc, char** argv) {
  using namespace sigcomptool;
  if (argc < 2) {
    fprintf(stderr, "sigcomp: no command given (see sigcomp --help)\n");
    return kExitUsage;
  }
  const std::string name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    usage(stdout);
    return kExitOk;
  }
  if (name == "--version") {
    tool::print_version("sigcomp");
    return kExitOk;
  }
  for (const Command& command : kCommands) {
    if (name != command.name) continue;
    std::vector<std::string> args(argv + 2, argv + argc);
    if (wants_help(args)) {
      printf("usage: sigcomp %s %s\n\n", command.name, command.summary);
      usage(stdout);
      return kExitOk;
    }
    if (!tool::device_ready("sigcomp")) return kExitFailed;
    return command.run(args);
  }
  fprintf(stderr, "sigcomp: unknown command %s (see sigcomp --help)\n", name.c_str());
  return kExitUsage;
}

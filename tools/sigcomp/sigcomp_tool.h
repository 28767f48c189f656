// The sigcomp command-line program: shared option handling and the commands.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace sigcomptool {

enum ExitCode { kExitOk = 0, kExitFailed = 1, kExitUsage = 2 };

// Configuration options common to every command (the values SigComp_Config takes).
struct ConfigOptions {
  unsigned mode = 1;  // 1 standard, 0 dictionary
  unsigned streamFraming = 0;
  unsigned dms = 32768;
  unsigned sms = 32768;
  unsigned cpb = 32;
};

// Takes the configuration options out of `args` (leaving the rest in order); false with a
// message in *error on a bad option.
bool parse_config_options(std::vector<std::string>& args, ConfigOptions* options,
                          std::string* error);
// Applies the options through SigComp_Config; false with a message in *error when refused.
bool apply_config(const ConfigOptions& options, unsigned dynamicStates, unsigned algorithm,
                  std::string* error);

// Reads a file ("-": standard input) of at most 65535 bytes.
bool read_file(const std::string& path, std::vector<unsigned char>* bytes, std::string* error);
// Writes a file ("-": standard output).
bool write_file(const std::string& path, const unsigned char* bytes, size_t length,
                std::string* error);

// Name of a SigComp result code.
const char* result_name(uint32_t result);

int run_decompress(std::vector<std::string> args);
int run_compress(std::vector<std::string> args);
int run_roundtrip(std::vector<std::string> args);

}  // namespace sigcomptool

// Helpers shared by the test programs.
#pragma once
#include <string>
#include <vector>

namespace imstest {

// Path of a program built by this project (bin folder of the build).
std::string bin_path(const std::string& program);
// The fresh device folder of this test process.
std::string test_root();
// Runs a program with arguments (no shell), waits, returns its exit status (-1 on failure);
// standard output goes to *out when given.
int run_program(const std::string& path, const std::vector<std::string>& args,
                std::string* out = nullptr);

// What a tool run left: its exit status (-1 when it did not end normally) and output.
struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};
// Runs a program of the build with `input` on standard input and `env` ("NAME=value")
// added to the environment; collects both outputs.
ToolRun run_tool(const std::string& program, const std::vector<std::string>& args,
                 const std::string& input = "", const std::vector<std::string>& env = {});

// A started child process, ended (SIGTERM, then waited for) when this goes out of scope.
class ChildProcess {
 public:
  ChildProcess(const std::string& path, const std::vector<std::string>& args);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  int pid() const { return pid_; }
  // Reads what the child wrote to standard output so far (non-blocking).
  std::string read_available();
  // Waits up to `ms` until the output holds `needle`; returns the output read so far.
  bool wait_for_output(const std::string& needle, int ms, std::string* seen = nullptr);
  // Waits for the child to end; returns its exit status, -1 on time-out.
  int wait(int ms);
  void terminate();

 private:
  int pid_ = -1;
  int outFd_ = -1;
  std::string buffered_;
};

}  // namespace imstest

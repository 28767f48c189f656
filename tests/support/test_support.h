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

// One row of a table of bad invocations: the tool must exit with `status` and write one line
// on standard error that holds `err`.
struct BadInvocation {
  std::vector<std::string> args;
  int status;
  std::string err;
  std::vector<std::string> env = {};
  std::string input = {};
};
void expect_bad_invocations(const std::string& program, const std::vector<BadInvocation>& cases);
// One row, for a table split into a test a row (tools whose every run boots the device).
void expect_bad_invocation(const std::string& program, const BadInvocation& row);
// -h and --help print the usage ("usage: PROGRAM ...") and --version "PROGRAM VERSION", exit 0.
void expect_help_and_version(const std::string& program);
// A path in the test's folder that is a file, for CEHOST_ROOT values that cannot be a folder.
std::string device_file();
// Copies a file by another process (cp), true when it did. For a database this process has
// open through SQLite: a descriptor of the file opened and closed here would drop this
// process's SQLite locks on it, and another process could then take the write-ahead log from
// under this one's connection. A missing file is copied as an empty one.
bool copy_by_another_process(const std::string& from, const std::string& to);
// Deletes every key and value of the registry's roots, for a test to start from the registry
// of a fresh device though earlier tests of its process wrote to it. False when one stays.
bool empty_registry();

// The user the tests take for another user of the machine (nobody).
constexpr unsigned kOtherUid = 65534;
// Empty when a child of this process can become kOtherUid; otherwise why not (the tests do not
// run as root, or a user name space without that user, as under `unshare -r`), for a test of
// what another user is refused to skip with.
std::string why_no_other_user();

// A started child process, ended (SIGTERM, then waited for) when this goes out of scope.
class ChildProcess {
 public:
  // With `input` the child reads its standard input from write_input; with `withErrors` its
  // standard error is read with its output.
  ChildProcess(const std::string& path, const std::vector<std::string>& args, bool input = false,
               bool withErrors = false);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  int pid() const { return pid_; }
  // Reads what the child wrote to standard output so far (non-blocking).
  std::string read_available();
  // Waits up to `ms` until the child has written something not read yet; false once the
  // child's output is closed and all of it read.
  bool wait_readable(int ms);
  // Waits up to `ms` until the output holds `needle`; returns the output read so far.
  bool wait_for_output(const std::string& needle, int ms, std::string* seen = nullptr);
  // Waits for the child to end; returns its exit status, -1 on time-out.
  int wait(int ms);
  void terminate();
  // Writes to the child's standard input; close_input ends it.
  bool write_input(const std::string& text);
  void close_input();

 private:
  int pid_ = -1;
  int outFd_ = -1;
  int inFd_ = -1;
  std::string buffered_;
};

}  // namespace imstest

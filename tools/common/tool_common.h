// What every command-line tool of the project does the same way.
#pragma once
#include <signal.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>

namespace tool {

// Prints "NAME VERSION" on standard output.
void print_version(const char* name);

// Whether the device folder ($CEHOST_ROOT) can be used; otherwise prints one line
// "NAME: reason naming the folder" on standard error and returns false.
bool device_ready(const char* name);

// Reads PATH ("-": standard input) up to `limit` bytes; reading stops there, so a longer
// input is refused without being read to its end. false with a one-line reason naming the
// input (a folder, an unreadable file, a longer input).
bool read_input(const std::string& path, size_t limit, std::string* out, std::string* error);

// Writes bytes to PATH ("-": standard output); false with a reason naming the path.
bool write_output(const std::string& path, const void* bytes, size_t length, std::string* error);

// Why PATH cannot be read as a file ("PATH is a folder, not a file", "cannot read PATH: ...");
// empty when it can.
std::string input_file_problem(const std::string& path);
// Why a file cannot be written at PATH (a folder there, no folder for it, no right to write);
// empty when it can. Nothing is made.
std::string output_file_problem(const std::string& path);

// The line a tool shows for a SIP message on the wire:
// "wire: sent|received ADDRESS:PORT UDP|TCP FIRST-LINE", a compressed message as
// "SigComp N bytes"; characters a terminal would act on show as '?'.
std::string wire_line(bool sent, const std::string& address, unsigned port, bool tcp, const char* data, size_t length);

// SIGINT and SIGTERM taken by a thread of their own, which hands each to `stop`; made before
// any other thread, so that every thread has them blocked and none is cut short. fd() becomes
// readable once one came.
class SignalStop {
 public:
  explicit SignalStop(std::function<void(int signal)> stop);
  ~SignalStop();
  SignalStop(const SignalStop&) = delete;
  SignalStop& operator=(const SignalStop&) = delete;
  int signal() const { return signal_; }  // 0 until one came
  int fd() const { return pipe_[0]; }

 private:
  sigset_t set_;
  std::function<void(int)> stop_;
  std::atomic<int> signal_{0};
  int pipe_[2] = {-1, -1};
  std::thread thread_;
};

// Reads lines from a descriptor (standard input) until its end, or until `stopFd` is readable.
class LineReader {
 public:
  LineReader(int fd, int stopFd) : fd_(fd), stopFd_(stopFd) {}
  // The next line without its end; false at the end of input or at a stop.
  bool next(std::string* line);

 private:
  int fd_, stopFd_;
  std::string pending_;
  bool ended_ = false;
};

}  // namespace tool

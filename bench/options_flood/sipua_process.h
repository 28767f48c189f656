// sipua (the stack as the application manager starts it) for the OPTIONS benchmarks: its
// output in a file of the device folder, its standard input kept for commands and "quit".
// Without a password direct peers are let in, since the OPTIONS come straight from the
// benchmark (the profile's proxy is silent); with one, `proxy` is a registrar it logs in to.
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cehost/device.h"

extern char** environ;

namespace imsbench {

class SipuaProcess {
 public:
  SipuaProcess(const char* own, int port, const char* proxy, const char* password = nullptr) {
    const std::string folder = getenv("CEHOST_ROOT");
    const std::string profile = folder + "/profile.txt";
    std::ofstream(profile) << "Number=1001\nAddress=" << proxy << "\nDomainName=ims.example\n"
                           << (password ? std::string("Password=") + password + "\n" : std::string());
    chmod(profile.c_str(), 0600);
    std::ofstream(folder + "/network") << "address " << own << "\n";  // the device's own address
    if (!password && !cehost::device::set_setting("sip.accept_direct", "1")) return;
    log_ = folder + "/sipua.log";
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    const std::string bin = std::string(IMS_BIN_DIR) + "/sipua", portText = std::to_string(port);
    std::vector<const char*> argv = {bin.c_str(), "--profile", profile.c_str(), "--address", own,
                                     "--port", portText.c_str(), nullptr};
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv.data()), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    in_ = in[1];
    for (int waited = 0; pid_ > 0 && waited < 10000; waited += 20) {
      if (log().find("start: 0") != std::string::npos) {
        started_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~SipuaProcess() {
    if (in_ >= 0) {
      (void)!write(in_, "quit\n", 5);
      close(in_);
    }
    if (pid_ > 0) {
      for (int waited = 0; waited < 5000; waited += 10) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  SipuaProcess(const SipuaProcess&) = delete;
  SipuaProcess& operator=(const SipuaProcess&) = delete;
  bool started() const { return started_; }
  // Writes a command line ("register 30\n") to its standard input.
  bool say(const std::string& line) const {
    return in_ >= 0 && write(in_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }
  pid_t pid() const { return pid_; }
  const std::string& log_path() const { return log_; }
  std::string log() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  bool started_ = false;
  std::string log_;
};

}  // namespace imsbench

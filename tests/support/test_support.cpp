#include "test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace imstest {

std::string bin_path(const std::string& program) { return std::string(IMS_BIN_DIR) + "/" + program; }

static std::vector<char*> argv_of(const std::string& path, const std::vector<std::string>& args,
                                  std::vector<std::string>& storage) {
  storage.clear();
  storage.push_back(path);
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  return argv;
}

static long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

int run_program(const std::string& path, const std::vector<std::string>& args, std::string* out) {
  ChildProcess child(path, args);
  if (child.pid() < 0) return -1;
  int rc = child.wait(60000);
  if (out) *out = child.read_available();
  return rc;
}

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& args) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  std::vector<std::string> storage;
  auto argv = argv_of(path, args, storage);
  pid_t pid;
  if (posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  outFd_ = fds[0];
  fcntl(outFd_, F_SETFL, O_NONBLOCK);
}

ChildProcess::~ChildProcess() {
  terminate();
  if (outFd_ >= 0) close(outFd_);
}

std::string ChildProcess::read_available() {
  char buf[4096];
  for (;;) {
    ssize_t n = read(outFd_, buf, sizeof buf);
    if (n <= 0) break;
    buffered_.append(buf, static_cast<size_t>(n));
  }
  return buffered_;
}

bool ChildProcess::wait_for_output(const std::string& needle, int ms, std::string* seen) {
  long end = now_ms() + ms;
  for (;;) {
    read_available();
    if (buffered_.find(needle) != std::string::npos) break;
    long left = end - now_ms();
    if (left <= 0) {
      if (seen) *seen = buffered_;
      return false;
    }
    pollfd p{outFd_, POLLIN, 0};
    poll(&p, 1, static_cast<int>(left < 50 ? left : 50));
  }
  if (seen) *seen = buffered_;
  return true;
}

int ChildProcess::wait(int ms) {
  if (pid_ < 0) return -1;
  long end = now_ms() + ms;
  for (;;) {
    read_available();
    int status;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      read_available();
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (now_ms() > end) return -1;
    usleep(5000);
  }
}

void ChildProcess::terminate() {
  if (pid_ < 0) return;
  kill(pid_, SIGTERM);
  if (wait(3000) == -1 && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

}  // namespace imstest

#include "peer_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace e2e {

PeerProcess::~PeerProcess() { stop(); }

bool PeerProcess::start(const std::string& program, const std::vector<std::string>& args, const std::string& logPath,
                        const std::string& cwd, std::string* error, bool withInput) {
  if (pid_ > 0) {
    if (error) *error = program + " is already running";
    return false;
  }
  log_ = logPath;
  std::vector<std::string> storage{program};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // Everything the child needs is prepared here: after fork it only calls async-safe functions.
  const int out = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int input[2] = {-1, -1};
  if (withInput) {
    signal(SIGPIPE, SIG_IGN);  // a program that ended makes write_input() fail, not the caller die
    if (pipe2(input, O_CLOEXEC) != 0) input[0] = input[1] = -1;
  } else {
    input[0] = open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  const int in = input[0];
  struct stat logged {};
  runStart_ = out >= 0 && fstat(out, &logged) == 0 ? static_cast<size_t>(logged.st_size) : 0;
  if (out < 0 || in < 0) {
    if (error) *error = "cannot open " + logPath + ": " + strerror(errno);
    if (out >= 0) close(out);
    if (in >= 0) close(in);
    if (input[1] >= 0) close(input[1]);
    return false;
  }
  int report[2];  // carries the errno of a failed exec to the parent
  if (pipe2(report, O_CLOEXEC) != 0) {
    close(out);
    close(in);
    if (error) *error = std::string("pipe: ") + strerror(errno);
    return false;
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);
    // A group of its own: a Ctrl-C at the terminal reaches only the starter, which stops its
    // peers in order. Signals the starter ignores or blocks are the program's own again.
    setpgid(0, 0);
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    for (int signal : {SIGINT, SIGTERM, SIGPIPE}) sigaction(signal, &plain, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    int failure = 0;
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) failure = errno;
    if (!failure) {
      execvp(argv[0], argv.data());
      failure = errno;
    }
    ssize_t written = write(report[1], &failure, sizeof failure);
    (void)written;
    _exit(127);
  }
  close(out);
  close(in);
  close(report[1]);
  input_ = input[1];
  if (pid < 0) {
    close_input();
    close(report[0]);
    if (error) *error = std::string("fork: ") + strerror(errno);
    return false;
  }
  int failure = 0;
  const ssize_t got = read(report[0], &failure, sizeof failure);
  close(report[0]);
  pid_ = pid;
  status_ = -1;
  if (got == static_cast<ssize_t>(sizeof failure)) {
    close_input();
    wait(5000);
    pid_ = -1;
    if (error) *error = "cannot run " + program + ": " + strerror(failure);
    return false;
  }
  return true;
}

bool PeerProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  const pid_t done = waitpid(pid_, &status, WNOHANG);
  if (done == 0) return true;
  status_ = done == pid_ ? (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) : 255;
  pid_ = -1;
  return false;
}

int PeerProcess::wait(int ms) {
  const long long end = monotonic_ms() + ms;
  while (running()) {
    if (monotonic_ms() >= end) return -1;
    usleep(10000);
  }
  return status_;
}

bool PeerProcess::write_input(const std::string& text) {
  for (size_t done = 0; input_ >= 0 && done < text.size();) {
    const ssize_t n = write(input_, text.data() + done, text.size() - done);
    if (n <= 0) {
      close_input();
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return input_ >= 0;
}

void PeerProcess::close_input() {
  if (input_ >= 0) close(input_);
  input_ = -1;
}

int PeerProcess::stop(int graceMs) {
  close_input();
  if (!running()) return status_;
  kill(pid_, SIGTERM);
  if (wait(graceMs) >= 0 || pid_ <= 0) return status_;
  // The whole group: a main killed alone leaves what it started running (kamailio's workers).
  kill(-pid_, SIGKILL);
  wait(5000);
  return status_;
}

std::string PeerProcess::log() const { return log_.empty() ? std::string() : read_file(log_); }

std::string PeerProcess::run_log() const {
  const std::string all = log();
  return all.size() > runStart_ ? all.substr(runStart_) : std::string();
}

std::string sanitizer_lines(const std::string& output) {
  std::string found;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);)
    if (line.find("Sanitizer") != std::string::npos || line.find("runtime error:") != std::string::npos)
      found += line + "\n";
  return found;
}

int live_processes_in_group(pid_t group) {
  int live = 0;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "PID (NAME) STATE PPID PGRP ...": the name may hold blanks and parentheses.
    const std::string stat = read_file(entry.path().string() + "/stat");
    const size_t close = stat.rfind(')');
    char state = 0;
    int parent = 0, processGroup = 0;
    if (close == std::string::npos || sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &parent, &processGroup) != 3)
      continue;
    live += processGroup == group && state != 'Z' && state != 'X';
  }
  return live;
}

std::string end_by_signal(PeerProcess& program, int signal, int ms) {
  const pid_t group = program.pid();
  if (group <= 0 || !program.running()) return "the program does not run\n" + program.run_log();
  kill(group, signal);
  const int status = program.wait(ms);
  std::string wrong;
  if (status != 0)
    wrong += status < 0 ? "it did not end within " + std::to_string(ms) + " ms\n"
                        : "it ended with " + std::to_string(status) + "\n";
  const std::string output = program.run_log();
  wrong += sanitizer_lines(output);
  const int left = live_processes_in_group(group);
  if (left) wrong += std::to_string(left) + " process(es) of its group still run\n";
  // What did not end is killed, so that nothing outlives the test.
  if (status < 0 || left) {
    kill(-group, SIGKILL);
    program.stop(1000);
  }
  return wrong.empty() ? wrong : wrong + output;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool write_file(const std::string& path, const std::string& text, std::string* error) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  for (size_t done = 0; ok && done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  if (fd >= 0 && close(fd) != 0) ok = false;
  if (!ok && error) *error = "cannot write " + path + ": " + strerror(errno);
  return ok;
}

std::string fill_template(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [name, value] : values) {
    const std::string key = "@" + name + "@";
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
      text.replace(at, key.size(), value);
  }
  return text;
}

std::string make_temp_folder(const std::string& prefix) {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
  return mkdtemp(pattern.data()) ? pattern : std::string();
}

void remove_folder(const std::string& path) {
  if (path.empty() || getenv("E2E_KEEP_PEERS")) return;
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

long long monotonic_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool eventually(const std::function<bool()>& done, int ms) {
  const long long end = monotonic_ms() + ms;
  while (monotonic_ms() < end) {
    if (done()) return true;
    usleep(20000);
  }
  return done();
}

}  // namespace e2e

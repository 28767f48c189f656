#include "test_support.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "windows.h"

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

static std::string read_whole(const std::string& path) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  char buf[4096];
  for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  if (fd >= 0) close(fd);
  return text;
}

ToolRun run_tool(const std::string& program, const std::vector<std::string>& args,
                 const std::string& input, const std::vector<std::string>& env) {
  static int runs = 0;
  const std::string base = test_root() + "/run" + std::to_string(++runs);
  const std::string inPath = base + ".in", outPath = base + ".out", errPath = base + ".err";
  int inFd = open(inPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ToolRun run;
  if (inFd < 0 || write(inFd, input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    if (inFd >= 0) close(inFd);
    return run;
  }
  close(inFd);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, inPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> envStorage;
  // An override replaces the variable of the same name.
  auto overridden = [&](const char* entry) {
    for (const std::string& e : env) {
      const size_t name = e.find('=') + 1;
      if (strncmp(entry, e.c_str(), name) == 0) return true;
    }
    return false;
  };
  for (char** e = environ; *e != nullptr; ++e) {
    if (!overridden(*e)) envStorage.push_back(*e);
  }
  envStorage.insert(envStorage.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : envStorage) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> storage;
  const std::string path = bin_path(program);
  auto argv = argv_of(path, args, storage);
  pid_t pid;
  if (posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), envp.data()) == 0) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  run.out = read_whole(outPath);
  run.err = read_whole(errPath);
  return run;
}

void expect_bad_invocation(const std::string& program, const BadInvocation& c) {
  std::string line = program;
  for (const std::string& arg : c.args) line += " " + arg;
  SCOPED_TRACE(line);
  ToolRun run = run_tool(program, c.args, c.input, c.env);
  EXPECT_EQ(run.status, c.status);
  EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
}

void expect_bad_invocations(const std::string& program, const std::vector<BadInvocation>& cases) {
  for (const BadInvocation& c : cases) expect_bad_invocation(program, c);
}

void expect_help_and_version(const std::string& program) {
  for (const char* help : {"-h", "--help"}) {
    ToolRun run = run_tool(program, {help});
    EXPECT_EQ(run.status, 0) << help;
    EXPECT_EQ(run.out.rfind("usage: " + program, 0), 0u) << run.out;
  }
  ToolRun version = run_tool(program, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind(program + " ", 0), 0u) << version.out;
}

std::string device_file() {
  const std::string path = test_root() + "/device-file";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
  return path;
}

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& args, bool input,
                           bool withErrors) {
  int fds[2], in[2] = {-1, -1};
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  if (input && pipe2(in, O_CLOEXEC) != 0) {
    close(fds[0]);
    close(fds[1]);
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  if (withErrors) posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  if (input) posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  std::vector<std::string> storage;
  auto argv = argv_of(path, args, storage);
  pid_t pid;
  if (posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (input) {
    close(in[0]);
    inFd_ = in[1];
  }
  outFd_ = fds[0];
  fcntl(outFd_, F_SETFL, O_NONBLOCK);
}

ChildProcess::~ChildProcess() {
  close_input();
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

bool ChildProcess::wait_readable(int ms) {
  pollfd p{outFd_, POLLIN, 0};
  return !(poll(&p, 1, ms) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) && !(p.revents & POLLIN));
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
    wait_readable(static_cast<int>(left < 50 ? left : 50));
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

bool ChildProcess::write_input(const std::string& text) {
  if (inFd_ < 0) return false;
  // A child that has ended must fail the write, not end the test.
  signal(SIGPIPE, SIG_IGN);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(inFd_, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void ChildProcess::close_input() {
  if (inFd_ >= 0) close(inFd_);
  inFd_ = -1;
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

std::string why_no_other_user() {
  if (geteuid() != 0)
    return "the tests run as uid " + std::to_string(geteuid()) + ", not root, so no other user can be taken";
  pid_t child = fork();
  if (child < 0) return std::string("fork: ") + strerror(errno);
  if (child == 0)
    _exit(setresgid(kOtherUid, kOtherUid, kOtherUid) == 0 && setresuid(kOtherUid, kOtherUid, kOtherUid) == 0 ? 0 : 1);
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "uid " + std::to_string(kOtherUid) +
           " cannot be taken here (a user name space without it, as under unshare -r, or setuid refused)";
  return "";
}

bool copy_by_another_process(const std::string& from, const std::string& to) {
  if (access(from.c_str(), F_OK) != 0) {
    const int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
    return fd >= 0;
  }
  return run_program("/bin/cp", {from, to}) == 0;
}

bool empty_registry() {
  for (HKEY root : {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    std::u16string name(16384, u'\0');
    for (;;) {  // the first subkey, until there is none; a key goes with everything below it
      DWORD chars = static_cast<DWORD>(name.size());
      const LONG rc = RegEnumKeyExW(root, 0, name.data(), &chars, nullptr, nullptr, nullptr, nullptr);
      if (rc == ERROR_NO_MORE_ITEMS) break;
      if (rc != ERROR_SUCCESS || RegDeleteKeyW(root, name.c_str()) != ERROR_SUCCESS) return false;
    }
    for (;;) {  // the values of the root itself
      DWORD chars = static_cast<DWORD>(name.size());
      const LONG rc = RegEnumValueW(root, 0, name.data(), &chars, nullptr, nullptr, nullptr, nullptr);
      if (rc == ERROR_NO_MORE_ITEMS) break;
      if (rc != ERROR_SUCCESS || RegDeleteValueW(root, name.c_str()) != ERROR_SUCCESS) return false;
    }
  }
  return true;
}

}  // namespace imstest

#include "tool_common.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cehost/host.h"

namespace tool {

void print_version(const char* name) { printf("%s %s\n", name, TOOL_VERSION); }

bool device_ready(const char* name) {
  std::string problem;
  if (cehost::root_usable(&problem)) return true;
  fprintf(stderr, "%s: %s\n", name, problem.c_str());
  return false;
}

bool read_input(const std::string& path, size_t limit, std::string* out, std::string* error) {
  const bool useStdin = path == "-";
  const std::string shown = useStdin ? "standard input" : path;
  FILE* in = useStdin ? stdin : fopen(path.c_str(), "rb");
  if (in == nullptr) {
    *error = "cannot open " + shown + ": " + strerror(errno);
    return false;
  }
  struct stat st;
  if (fstat(fileno(in), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (!useStdin) fclose(in);
    *error = shown + " is a folder, not a file";
    return false;
  }
  out->clear();
  char chunk[4096];
  bool ok = true;
  while (ok) {
    size_t got = fread(chunk, 1, sizeof(chunk), in);
    if (got == 0) break;
    if (out->size() + got > limit) {
      *error = shown + " is longer than " + std::to_string(limit) + " bytes";
      ok = false;
    } else {
      out->append(chunk, got);
    }
  }
  if (ok && ferror(in)) {
    *error = "cannot read " + shown + ": " + strerror(errno);
    ok = false;
  }
  if (!useStdin) fclose(in);
  return ok;
}

bool write_output(const std::string& path, const void* bytes, size_t length, std::string* error) {
  const bool useStdout = path == "-";
  FILE* out = useStdout ? stdout : fopen(path.c_str(), "wb");
  bool ok = out != nullptr && fwrite(bytes, 1, length, out) == length;
  ok = (useStdout ? fflush(out) == 0 : (out != nullptr && fclose(out) == 0)) && ok;
  if (!ok) *error = "cannot write " + (useStdout ? std::string("standard output") : path) + ": " + strerror(errno);
  return ok;
}

std::string input_file_problem(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return "cannot read " + path + ": " + strerror(errno);
  if (S_ISDIR(st.st_mode)) return path + " is a folder, not a file";
  if (access(path.c_str(), R_OK) != 0) return "cannot read " + path + ": " + strerror(errno);
  return "";
}

std::string output_file_problem(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return path + " is a folder, not a file";
    return access(path.c_str(), W_OK) == 0 ? "" : "cannot write " + path + ": " + strerror(errno);
  }
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "cannot write " + path + ": no folder " + folder;
  return access(folder.c_str(), W_OK) == 0 ? "" : "cannot write " + path + ": " + strerror(errno);
}

std::string wire_line(bool sent, const std::string& address, unsigned port, bool tcp, const char* data,
                      size_t length) {
  std::string first;
  if (length > 0 && (static_cast<unsigned char>(data[0]) & 0xF8) == 0xF8) {
    first = "SigComp " + std::to_string(length) + " bytes";
  } else {
    for (size_t i = 0; i < length && i < 200 && data[i] != '\r' && data[i] != '\n'; i++)
      first += data[i] >= 0x20 && data[i] < 0x7F ? data[i] : '?';
  }
  return std::string("wire: ") + (sent ? "sent " : "received ") + address + ":" + std::to_string(port) +
         (tcp ? " TCP " : " UDP ") + first;
}

SignalStop::SignalStop(std::function<void(int)> stop) : stop_(std::move(stop)) {
  if (pipe2(pipe_, O_CLOEXEC) != 0) pipe_[0] = pipe_[1] = -1;
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  sigaddset(&set_, SIGUSR2);  // the destructor's own
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  thread_ = std::thread([this] {
    for (;;) {
      int caught = 0;
      if (sigwait(&set_, &caught) != 0 || caught == SIGUSR2) return;
      int none = 0;
      if (signal_.compare_exchange_strong(none, caught)) {
        const char byte = 1;
        if (pipe_[1] >= 0 && write(pipe_[1], &byte, 1) < 0) {
          // the reader sees the stop through the callback alone
        }
      }
      if (stop_) stop_(caught);
    }
  });
}

SignalStop::~SignalStop() {
  pthread_kill(thread_.native_handle(), SIGUSR2);
  thread_.join();
  for (int fd : pipe_)
    if (fd >= 0) close(fd);
}

bool LineReader::next(std::string* line) {
  constexpr size_t kLineLimit = 1 << 20;  // no command is that long
  for (;;) {
    const size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      *line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return true;
    }
    if (ended_ || pending_.size() > kLineLimit) {
      if (pending_.empty() || pending_.size() > kLineLimit) return false;
      line->swap(pending_);
      pending_.clear();
      return true;
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (poll(fds, stopFd_ >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (stopFd_ >= 0 && fds[1].revents) return false;
    if (!fds[0].revents) continue;
    char chunk[4096];
    const ssize_t n = read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ended_ = true;
    else
      pending_.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace tool

// The wave journal: one line per open, start, reset, close and message, appended with one
// write so that lines of several processes never mix; and the reader tests use. The file
// stays open for the process: a line costs that one write, not an open and a close as well.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "cehost/host.h"
#include "wave_internal.h"

namespace cehost::wave {

namespace {
std::mutex g_journalLock;
int g_journalFd = -1;  // opened at the first line (again after a failed open)

int journal_fd() {
  if (g_journalFd < 0) {
    static const std::string path = wave_journal_path();
    g_journalFd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  }
  return g_journalFd;
}
}  // namespace

void journal(HANDLE handle, const char* what, uint64_t param1, uint64_t param2) {
  char line[176];
  int n = snprintf(line, sizeof line, "%llu %d 0x%08x %s %llu %llu\n",
                   static_cast<unsigned long long>(clock_ms()), static_cast<int>(getpid()), handle, what,
                   static_cast<unsigned long long>(param1), static_cast<unsigned long long>(param2));
  if (n <= 0) return;
  std::lock_guard<std::mutex> guard(g_journalLock);
  const int fd = journal_fd();
  if (fd < 0) return;
  ssize_t written = write(fd, line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
  (void)written;  // the journal is a record for tests and people; audio goes on without it
}

void journal_message(HANDLE handle, UINT message, uint64_t param1, uint64_t param2) {
  char what[16];
  snprintf(what, sizeof what, "%u", message);
  journal(handle, what, param1, param2);
}

}  // namespace cehost::wave

namespace cehost {

uint64_t wave_journal_mark() {
  struct stat st;
  return stat(wave_journal_path().c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

std::vector<std::string> wave_journal_after(uint64_t mark) {
  std::vector<std::string> lines;
  std::ifstream in(wave_journal_path(), std::ios::binary);
  if (!in) return lines;
  in.seekg(static_cast<std::streamoff>(mark));
  // A line still being written (no newline yet) is left for the next read.
  for (std::string line; std::getline(in, line);)
    if (!in.eof()) lines.push_back(line);
  return lines;
}

bool wave_journal_wait(uint64_t mark, std::string_view needle, int ms, std::string* found) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    for (const std::string& line : wave_journal_after(mark)) {
      if (line.find(needle) == std::string::npos) continue;
      if (found) *found = line;
      return true;
    }
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace cehost

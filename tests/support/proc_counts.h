// Counts of what a process holds, read from /proc, for tests that check nothing leaks.
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace imstest {

inline int count_dir_entries(const char* path) {
  int n = 0;
  if (DIR* d = opendir(path)) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

inline int open_descriptors() { return count_dir_entries("/proc/self/fd"); }
// Whether the page at `address` is in this process's memory (bit 63 of its page map entry).
inline bool page_present(const void* address) {
  const int fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  unsigned long long entry = 0;
  const off_t at = static_cast<off_t>(reinterpret_cast<uintptr_t>(address) / sysconf(_SC_PAGESIZE) * sizeof entry);
  const bool read = fd >= 0 && pread(fd, &entry, sizeof entry, at) == static_cast<ssize_t>(sizeof entry);
  if (fd >= 0) close(fd);
  return read && (entry >> 63) != 0;
}
inline int thread_count() { return count_dir_entries("/proc/self/task"); }
// The ids of this process's threads now.
inline std::vector<long> thread_ids() {
  std::vector<long> ids;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error))
    ids.push_back(std::stol(task.path().filename().string()));
  return ids;
}
// Whether thread `tid` is still in this process (a thread leaves it a moment after it ended).
inline bool thread_present(long tid) { return access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0; }

// A joined thread has reported its end but may need a moment to leave the process: the
// count is read once it has stopped falling.
// A first thread, once per process, lets a sanitizer start its own helper thread before any
// count is taken, so it never shows as a thread left running.
inline int settled_thread_count() {
  static const bool warmed = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)warmed;
  int count = thread_count();
  for (int quiet = 0, i = 0; quiet < 20 && i < 400; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    int now = thread_count();
    quiet = now < count ? 0 : quiet + 1;
    count = now < count ? now : count;
  }
  return count;
}

// Whether thread `tid` of this process is blocked (sleeping in the kernel), read from its stat.
inline bool thread_blocked(long tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

// Context switches of thread `tid` of this process so far: one more each time it blocks.
inline long long thread_switches(long tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  long long total = 0;
  for (std::string line; std::getline(status, line);)
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
      total += std::stoll(line.substr(line.find(':') + 1));
  return total;
}

// The name thread `tid` of process `pid` has now ("" when it is gone).
inline std::string thread_name(int pid, long tid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}
// The threads of process `pid` named `name`: a thread and the helpers it started, which take
// its name.
inline std::vector<long> threads_named(int pid, const std::string& name) {
  std::vector<long> found;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    const long tid = std::stol(task.path().filename().string());
    if (thread_name(pid, tid) == name) found.push_back(tid);
  }
  return found;
}
// One thread of process `pid` named `name`, for a name that one thread has; 0 when none has it.
inline long thread_named(int pid, const std::string& name) {
  const std::vector<long> found = threads_named(pid, name);
  return found.empty() ? 0 : found.front();
}
// A thread of this process named `name`, 0 when none runs.
inline long thread_named(const std::string& name) { return thread_named(getpid(), name); }

// Whether thread `tid` of this process sleeps in a futex wait (every wait of the kernel does).
inline bool thread_in_futex_wait(long tid) {
  std::ifstream wchan("/proc/self/task/" + std::to_string(tid) + "/wchan");
  std::string where;
  return std::getline(wchan, where) && where.rfind("futex", 0) == 0;
}

// Whether thread `tid` of this process sleeps in poll, where a Winsock select waits.
inline bool thread_in_poll(long tid) {
  std::ifstream wchan("/proc/self/task/" + std::to_string(tid) + "/wchan");
  std::string where;
  return std::getline(wchan, where) && where.find("poll") != std::string::npos;
}

// Children of this process that ended and were not reaped.
inline int zombie_children() {
  int n = 0;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      size_t close = line.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      int ppid = 0;
      if (sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid() &&
          state == 'Z')
        ++n;
    }
    closedir(d);
  }
  return n;
}

// Lines of /proc/self/maps that name `needle` (a library's file name).
inline int mappings_of(const std::string& needle) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  int n = 0;
  while (std::getline(maps, line))
    if (line.find(needle) != std::string::npos) ++n;
  return n;
}

}  // namespace imstest

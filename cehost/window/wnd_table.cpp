// The device's window table in $CEHOST_ROOT/run/windows.shm (0600).
#include "wnd_table.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// This header of the C library declares its functions without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "cehost/host.h"

namespace cehost::wnd {

namespace {

constexpr uint32_t kMagic = 0x57494E31;  // "WIN1"
constexpr uint32_t kVersion = 3;

WindowTable* g_table = nullptr;
std::once_flag g_once;

void attach() {
  std::string path = device_dir("run") + "/windows.shm";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    perror("cehost: cannot open window table");
    abort();
  }
  flock(fd, LOCK_EX);
  struct stat st;
  fstat(fd, &st);
  bool fresh = static_cast<size_t>(st.st_size) != sizeof(WindowTable);
  if (!fresh) {
    // A table of another layout starts afresh, as a new file does.
    uint32_t head[2] = {};  // magic and version
    fresh = pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head) || head[0] != kMagic ||
            head[1] != kVersion;
  }
  // Emptied and sized anew, the file reads as zeros without a page of it being written.
  if (fresh && (ftruncate(fd, 0) != 0 || ftruncate(fd, sizeof(WindowTable)) != 0)) {
    perror("cehost: cannot size window table");
    abort();
  }
  void* p = mmap(nullptr, sizeof(WindowTable), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    perror("cehost: cannot map window table");
    abort();
  }
  auto* t = static_cast<WindowTable*>(p);
  if (fresh) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(&t->lock, &attr);
    pthread_mutexattr_destroy(&attr);
    t->version = kVersion;
    t->magic = kMagic;
  }
  g_table = t;
  flock(fd, LOCK_UN);
  close(fd);
}

// State letter and start time of a process from /proc/PID/stat; false when it is gone.
bool read_stat(int32_t pid, char* state, uint64_t* start) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return false;
  buf[n] = 0;
  const char* p = strrchr(buf, ')');  // the command name may hold blanks and parentheses
  if (!p || p[1] != ' ') return false;
  p += 2;
  *state = *p;
  // Field 3 is the state; the start time is field 22.
  for (int field = 3; field < 22; field++) {
    p = strchr(p, ' ');
    if (!p) return false;
    p++;
  }
  *start = strtoull(p, nullptr, 10);
  return true;
}

// Owners of other processes found alive, each with a pidfd that tells their end without a
// read of /proc: a check of a known owner costs one poll. The descriptors of owners that
// ended are closed by the next use of the window table in this process (each lock of the
// table sweeps them), so a process keeps none of an ended one for long, and at most
// kKnownOwners at all.
class KnownOwners {
 public:
  // Closes the descriptors of owners that ended.
  void sweep() {
    std::lock_guard<std::mutex> guard(mu_);
    sweep_locked();
  }

  // 1 alive, 0 ended, -1 not known here.
  int check(int32_t pid, uint64_t start) {
    std::lock_guard<std::mutex> guard(mu_);
    sweep_locked();
    for (int i = 0; i < count_; ++i)
      if (owners_[i].pid == pid) return owners_[i].start == start ? 1 : 0;  // a running process holds the pid
    return -1;
  }

  void forget(int32_t pid) {
    std::lock_guard<std::mutex> guard(mu_);
    for (int i = count_ - 1; i >= 0; --i)
      if (owners_[i].pid == pid) drop(i);
  }

  // An owner that /proc showed alive and whose pidfd, opened before that read, shows it
  // still running: that descriptor is its own.
  void add(int32_t pid, uint64_t start, int pidfd) {
    std::lock_guard<std::mutex> guard(mu_);
    if (count_ == kKnownOwners) drop(0);  // the longest known goes
    owners_[count_++] = Owner{pid, start, pidfd};
  }

 private:
  static constexpr int kKnownOwners = 8;
  struct Owner {
    int32_t pid;
    uint64_t start;
    int pidfd;
  };

  void sweep_locked() {
    if (count_ == 0) return;
    pollfd fds[kKnownOwners];
    for (int i = 0; i < count_; ++i) fds[i] = pollfd{owners_[i].pidfd, POLLIN, 0};
    if (poll(fds, static_cast<nfds_t>(count_), 0) <= 0) return;
    for (int i = count_ - 1; i >= 0; --i)
      if (fds[i].revents != 0) drop(i);
  }

  void drop(int i) {
    close(owners_[i].pidfd);
    for (int j = i + 1; j < count_; ++j) owners_[j - 1] = owners_[j];
    --count_;
  }

  std::mutex mu_;
  Owner owners_[kKnownOwners] = {};
  int count_ = 0;
};

KnownOwners& known_owners() {
  static KnownOwners* owners = new KnownOwners;  // used by threads to the process's end
  return *owners;
}

// Whether the pidfd's process has ended (a zombie has).
bool ended(int pidfd) {
  pollfd fd{pidfd, POLLIN, 0};
  return poll(&fd, 1, 0) != 0;
}

}  // namespace

TableLock::TableLock() {
  if (pthread_mutex_lock(&table().lock) == EOWNERDEAD) pthread_mutex_consistent(&g_table->lock);
  known_owners().sweep();
}
TableLock::~TableLock() { pthread_mutex_unlock(&g_table->lock); }

WindowTable& table() {
  std::call_once(g_once, attach);
  return *g_table;
}

uint64_t own_start_time() {
  static uint64_t start = [] {
    char state = 0;
    uint64_t value = 0;
    read_stat(getpid(), &state, &value);
    return value;
  }();
  return start;
}

bool owner_alive(int32_t pid, uint64_t start) {
  if (pid == getpid()) return true;
  if (pid <= 0) return false;
  const int known = known_owners().check(pid, start);
  if (known >= 0) return known == 1;
  // Opened before /proc is read: when the process read there still runs afterwards, the
  // descriptor is that process's, not one that held the pid before it.
  const int pidfd = static_cast<int>(pidfd_open(pid, 0));
  if (pidfd < 0 && errno == ESRCH) return false;
  char state = 0;
  uint64_t actual = 0;
  // A killed process that its parent has not yet reaped is gone for the device.
  const bool alive = read_stat(pid, &state, &actual) && state != 'Z' && state != 'X' && actual == start;
  if (pidfd < 0) return alive;  // no descriptor to spare: /proc alone
  if (alive && !ended(pidfd)) {
    known_owners().add(pid, start, pidfd);
    return true;
  }
  close(pidfd);
  return alive;
}

void forget_owner(int32_t pid) { known_owners().forget(pid); }

WindowEntry* entry_of(HWND hwnd, bool checkOwner) {
  if (hwnd == 0 || (hwnd & 1)) return nullptr;
  for (uint32_t i = 0; i < kMaxWindows; i++) {
    if (g_table->hwnds[i] != hwnd) continue;
    WindowEntry& e = g_table->entries[i];
    if (checkOwner && !owner_alive(e.pid, e.pidStart)) {
      entry_free(&e);
      return nullptr;
    }
    return &e;
  }
  return nullptr;
}

WindowEntry* entry_alloc(HWND hwnd) {
  for (int pass = 0; pass < 2; pass++) {
    for (uint32_t i = 0; i < kMaxWindows; i++) {
      if (g_table->hwnds[i] != 0) continue;
      WindowEntry& e = g_table->entries[i];
      memset(&e, 0, sizeof e);
      e.hwnd = hwnd;
      g_table->hwnds[i] = hwnd;
      e.pid = getpid();
      e.pidStart = own_start_time();
      return &e;
    }
    // Full: entries left behind by processes that ended make room.
    for (auto& e : g_table->entries)
      if (e.hwnd != 0 && !owner_alive(e.pid, e.pidStart)) entry_free(&e);
  }
  return nullptr;
}

void entry_free(WindowEntry* entry) {
  g_table->hwnds[entry - g_table->entries] = 0;
  memset(entry, 0, sizeof *entry);
}

uint32_t next_z() { return ++g_table->zCounter; }

bool copy_text(char16_t* field, uint16_t* length, size_t capacity, LPCWSTR text) {
  size_t n = 0;
  if (text)
    while (text[n]) {
      if (++n > capacity) return false;
    }
  if (n) memcpy(field, text, n * sizeof(char16_t));
  field[n] = 0;
  *length = static_cast<uint16_t>(n);
  return true;
}

bool same_text_folded(const char16_t* a, size_t aLen, LPCWSTR b) {
  auto fold = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c - u'A' + u'a') : c; };
  size_t i = 0;
  for (; b[i]; i++)
    if (i >= aLen || fold(a[i]) != fold(b[i])) return false;
  return i == aLen;
}

}  // namespace cehost::wnd

// The device's window table in $CEHOST_ROOT/run/windows.shm (0600).
#include "wnd_table.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace

TableLock::TableLock() {
  if (pthread_mutex_lock(&table().lock) == EOWNERDEAD) pthread_mutex_consistent(&g_table->lock);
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
  if (pid <= 0 || (kill(pid, 0) != 0 && errno == ESRCH)) return false;
  char state = 0;
  uint64_t actual = 0;
  if (!read_stat(pid, &state, &actual)) return false;
  // A killed process that its parent has not yet reaped is gone for the device.
  return state != 'Z' && state != 'X' && actual == start;
}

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

#include "registry_wake.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "cehost/host.h"

namespace cehost::registry {

namespace {

// One page of words; two processes share a word only when their ids are equal modulo this.
constexpr size_t kWords = 1024;

uint32_t* g_words = nullptr;

uint32_t* word_of(pid_t pid) { return &g_words[static_cast<uint32_t>(pid) % kWords]; }

}  // namespace

bool wake_open() {
  if (__atomic_load_n(&g_words, __ATOMIC_ACQUIRE)) return true;
  // Tried again at the next open when it fails, as the database itself is.
  static std::mutex lock;
  std::lock_guard<std::mutex> guard(lock);
  if (!g_words) {
    const std::string path = device_dir("registry") + "/wake";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    // Made by whichever process comes first; a file of the right size (zeros when new) is
    // left as it is, so words another process waits on keep their values.
    struct stat st;
    const size_t bytes = kWords * sizeof(uint32_t);
    if (fstat(fd, &st) == 0 && (static_cast<size_t>(st.st_size) >= bytes || ftruncate(fd, bytes) == 0)) {
      void* map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (map != MAP_FAILED) __atomic_store_n(&g_words, static_cast<uint32_t*>(map), __ATOMIC_RELEASE);
    }
    close(fd);
  }
  return g_words != nullptr;
}

uint32_t wake_value(pid_t pid) { return __atomic_load_n(word_of(pid), __ATOMIC_ACQUIRE); }

void wake_post(pid_t pid) {
  uint32_t* word = word_of(pid);
  __atomic_fetch_add(word, 1, __ATOMIC_ACQ_REL);
  syscall(SYS_futex, word, FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0);
}

void wake_wait(uint32_t seen, uint32_t realMs) {
  timespec timeout{static_cast<time_t>(realMs / 1000), static_cast<long>(realMs % 1000) * 1000000L};
  syscall(SYS_futex, word_of(getpid()), FUTEX_WAIT, seen, realMs == kWakeForever ? nullptr : &timeout, nullptr, 0);
}

}  // namespace cehost::registry

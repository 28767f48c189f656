// Process starts through the device's program map (posix_spawn, never a shell), process
// handles that are signalled when the program ends, and the reaper that waits for them.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

// This header of the C library declares its functions without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "cehost/device.h"
#include "cehost/sqlite_stmt.h"
#include "kernel_internal.h"
#include "windows.h"
#include "process_ce.h"

extern char** environ;

using namespace cehost;
using namespace cehost::detail;

namespace {

// One process this process holds handles to (a child it started, or one it opened).
struct Watch {
  pid_t pid = 0;
  int pidfd = -1;
  bool child = false;
  int32_t object = -1;          // the waitable object its handles name
  std::vector<HANDLE> handles;  // handles made for it (some may be closed)
  bool ended = false;
  bool terminated = false;
  DWORD terminateCode = 0;
};

// Whether a live handle still names the watch's object (under SharedLock). Once the last one
// is closed the object goes back to the kernel, and its slot may be another object's since.
bool object_named(const Watch& w) {
  for (HANDLE h : w.handles) {
    HandleSlot* slot = slot_of(h);
    if (slot && slot->object == w.object) return true;
  }
  return false;
}

// Waits on the pidfds of watched processes; a child is reaped as soon as it ends, whether
// or not a handle to it is still open.
class Reaper {
 public:
  ~Reaper() {
    std::unique_lock<std::mutex> lock(mu_);
    if (!thread_.joinable()) return;
    stop_ = true;
    lock.unlock();
    poke();
    thread_.join();
    for (auto& w : watches_)
      if (w->pidfd >= 0) close(w->pidfd);
    close(wake_);
  }

  std::mutex& mutex() { return mu_; }
  std::vector<std::unique_ptr<Watch>>& watches() { return watches_; }

  // Under mutex(): starts watching (the thread on first use).
  bool add(std::unique_ptr<Watch> watch) {
    if (!thread_.joinable()) {
      wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (wake_ < 0) return false;
      thread_ = std::thread([this] { run(); });
    }
    watches_.push_back(std::move(watch));
    forget_closed();
    poke();
    return true;
  }

 private:
  void poke() {
    uint64_t one = 1;
    if (wake_ >= 0 && write(wake_, &one, sizeof one) < 0) {
      // The counter is full only when the thread is already due to wake.
    }
  }

  // Watches of ended processes whose handles are all closed are dropped.
  void forget_closed() {
    SharedLock lock;
    for (size_t i = 0; i < watches_.size();) {
      Watch& w = *watches_[i];
      if (w.ended && !object_named(w)) {
        watches_.erase(watches_.begin() + static_cast<long>(i));
      } else {
        ++i;
      }
    }
  }

  void finish(Watch& w) {
    DWORD code = 0;
    if (w.child) {
      int status = 0;
      if (waitpid(w.pid, &status, 0) == w.pid) {
        if (WIFEXITED(status)) code = static_cast<DWORD>(WEXITSTATUS(status));
        else if (WIFSIGNALED(status)) code = 128u + static_cast<DWORD>(WTERMSIG(status));
      }
    }
    if (w.terminated) code = w.terminateCode;
    close(w.pidfd);
    w.pidfd = -1;
    w.ended = true;
    ObjectSlot* ended = nullptr;
    {
      SharedLock lock;
      for (HANDLE h : w.handles) {
        HandleSlot* slot = slot_of(h);
        if (!slot || slot->object != w.object) continue;
        if (ObjectSlot* obj = object_at(w.object)) {
          obj->ended = 1;
          obj->exitCode = code;
          if (object_changed(obj)) ended = obj;
        }
        break;
      }
    }
    if (ended) wake_object(ended);
    const int64_t pid = w.pid;
    device::with_db(true, [&](sqlite3* db) {
      Stmt q(db, "DELETE FROM processes WHERE pid = ?1");
      return q.bind(1, pid).done();
    });
    device::journal("exit pid %d code %u", static_cast<int>(w.pid), code);
  }

  void run() {
    cehost::name_thread("reaper");
    std::vector<pollfd> fds;
    std::vector<Watch*> order;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stop_) return;
        fds.assign(1, pollfd{wake_, POLLIN, 0});
        order.assign(1, nullptr);
        for (auto& w : watches_) {
          if (w->ended) continue;
          fds.push_back(pollfd{w->pidfd, POLLIN, 0});
          order.push_back(w.get());
        }
      }
      if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
      uint64_t drained;
      if (fds[0].revents && read(wake_, &drained, sizeof drained) < 0) {
        // Nothing to drain: another wake-up already emptied it.
      }
      std::lock_guard<std::mutex> lock(mu_);
      for (size_t i = 1; i < fds.size(); ++i)
        if (fds[i].revents) finish(*order[i]);
    }
  }

  std::mutex mu_;
  std::vector<std::unique_ptr<Watch>> watches_;
  std::thread thread_;
  int wake_ = -1;
  bool stop_ = false;
};

Reaper& reaper() {
  static Reaper instance;
  return instance;
}

// A waitable object with `count` handles naming it; 0 on failure.
bool new_process_handles(int count, HANDLE* out, int32_t* objectIndex) {
  SharedLock lock;
  int32_t index = object_alloc(HandleKind::Process);
  if (index < 0) return false;
  ObjectSlot* obj = object_at(index);
  obj->refs = 0;
  for (int i = 0; i < count; ++i) {
    out[i] = slot_alloc(HandleKind::Process, index, 1);
    if (!out[i]) {
      for (int k = 0; k < i; ++k) slot_release(slot_of(out[k]));
      if (obj->refs == 0) memset(obj, 0, sizeof *obj);
      return false;
    }
    ++obj->refs;
  }
  *objectIndex = index;
  return true;
}

// A handle to the running process `pid`, signalled when it ends (one watch per process).
HANDLE open_watched(pid_t pid) {
  std::lock_guard<std::mutex> lock(reaper().mutex());
  for (auto& w : reaper().watches()) {
    if (w->ended || w->pid != pid) continue;
    {
      SharedLock shared;
      if (object_named(*w)) {
        ObjectSlot* obj = object_at(w->object);
        HANDLE h = slot_alloc(HandleKind::Process, w->object, 1);
        if (!h) break;
        ++obj->refs;
        w->handles.push_back(h);
        return h;
      }
    }
    // Every handle of the watch was closed: the process gets an object of its own again.
    HANDLE h = 0;
    int32_t object = -1;
    if (!new_process_handles(1, &h, &object)) break;
    w->object = object;
    w->handles.assign(1, h);
    return h;
  }
  auto watch = std::make_unique<Watch>();
  watch->pid = pid;
  watch->pidfd = pidfd_open(watch->pid, 0);
  HANDLE h = 0;
  if (watch->pidfd < 0 || !new_process_handles(1, &h, &watch->object)) {
    if (watch->pidfd >= 0) close(watch->pidfd);
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  watch->handles.push_back(h);
  if (!reaper().add(std::move(watch))) {
    CloseHandle(h);
    SetLastError(ERROR_OUTOFMEMORY);
    return 0;
  }
  return h;
}

// The watch behind a live process handle of this process (under the reaper's mutex).
Watch* watch_of(HANDLE process) {
  int32_t object;
  {
    SharedLock lock;
    HandleSlot* slot = slot_of(process);
    if (!slot || slot->pid != static_cast<int32_t>(getpid()) ||
        slot->kind != static_cast<uint8_t>(HandleKind::Process))
      return nullptr;
    object = slot->object;
  }
  for (auto& w : reaper().watches())
    if (w->object == object)
      for (HANDLE h : w->handles)
        if (h == process) return w.get();
  return nullptr;
}

DWORD spawn_error(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case ENOMEM:
    case EAGAIN:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_INVALID_PARAMETER;
  }
}

// posix_spawn of `file` with argv {file, commandLine} and CEHOST_IMAGE set to the CE path it
// was started by; no descriptor beyond the standard three is inherited.
int spawn(const std::string& file, const std::string& cePath, const std::string& commandLine, pid_t* pid) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attrs;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_init(&attrs);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attrs, &none);
  posix_spawnattr_setsigdefault(&attrs, &defaults);
  posix_spawnattr_setflags(&attrs, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string arg0 = file, arg1 = commandLine, image = "CEHOST_IMAGE=" + cePath;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  std::vector<char*> env;
  for (char** e = environ; *e; ++e)
    if (strncmp(*e, "CEHOST_IMAGE=", 13) != 0) env.push_back(*e);
  env.push_back(image.data());
  env.push_back(nullptr);
  int rc = posix_spawn(pid, file.c_str(), &actions, &attrs, argv, env.data());
  posix_spawnattr_destroy(&attrs);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

struct Snapshot {
  std::vector<std::pair<int32_t, std::u16string>> rows;
  size_t next = 0;
};
std::mutex g_snapshotMutex;
std::map<HANDLE, Snapshot>& snapshots() {
  static auto* map = new std::map<HANDLE, Snapshot>();
  return *map;
}

BOOL snapshot_entry(HANDLE snapshot, LPPROCESSENTRY32W entry, bool first) {
  if (!entry || entry->dwSize < sizeof(PROCESSENTRY32W)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (handle_kind(snapshot) != HandleKind::Snapshot || handle_owner_pid(snapshot) != static_cast<uint32_t>(getpid())) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(g_snapshotMutex);
  auto it = snapshots().find(snapshot);
  if (it == snapshots().end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  Snapshot& s = it->second;
  if (first) s.next = 0;
  if (s.next >= s.rows.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  const auto& row = s.rows[s.next++];
  DWORD size = entry->dwSize;
  memset(entry, 0, sizeof *entry);
  entry->dwSize = size;
  entry->cntUsage = 1;
  entry->th32ProcessID = static_cast<DWORD>(row.first);
  entry->cntThreads = 1;
  size_t n = row.second.size() < MAX_PATH - 1 ? row.second.size() : MAX_PATH - 1;
  memcpy(entry->szExeFile, row.second.data(), n * sizeof(WCHAR));
  return TRUE;
}

}  // namespace

HANDLE cehost::follow_process(int32_t pid) {
  if (pid <= 0 || !device::process_alive(pid)) return 0;
  return open_watched(static_cast<pid_t>(pid));
}

extern "C" {

BOOL CreateProcessW(LPCWSTR imageName, LPWSTR cmdLine, LPSECURITY_ATTRIBUTES,
                    LPSECURITY_ATTRIBUTES, BOOL, DWORD flags, LPVOID, LPWSTR, LPSTARTUPINFOW,
                    LPPROCESS_INFORMATION info) {
  if (!imageName || !*imageName || std::u16string_view(imageName).size() >= MAX_PATH) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A bare name is a program of \Windows.
  std::u16string image = imageName;
  if (image.find(u'\\') == std::u16string::npos) image = u"\\Windows\\" + image;
  const std::string cePath = to_utf8(image);
  const std::string commandLine = to_utf8(cmdLine);
  std::string file;
  if (!device::map_program(image, &file)) {
    device::journal("CreateProcessW %s: not mapped", cePath.c_str());
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  HANDLE handles[2] = {0, 0};
  int32_t object = -1;
  if (!new_process_handles(2, handles, &object)) {
    SetLastError(ERROR_OUTOFMEMORY);
    return FALSE;
  }
  auto watch = std::make_unique<Watch>();
  std::lock_guard<std::mutex> lock(reaper().mutex());
  pid_t pid = 0;
  int rc = spawn(file, cePath, commandLine, &pid);
  if (rc != 0) {
    for (HANDLE h : handles) CloseHandle(h);
    device::journal("CreateProcessW %s: %s", cePath.c_str(), strerror(rc));
    SetLastError(spawn_error(rc));
    return FALSE;
  }
  watch->pid = pid;
  watch->child = true;
  watch->object = object;
  watch->handles.assign(handles, handles + 2);
  watch->pidfd = pidfd_open(pid, 0);
  const int64_t started = static_cast<int64_t>(clock_ms());
  device::with_db(true, [&](sqlite3* db) {
    Stmt q(db, "INSERT OR REPLACE INTO processes(pid, ce_path, started) VALUES(?1, ?2, ?3)");
    return q.bind(1, static_cast<int64_t>(pid)).bind(2, cePath).bind(3, started).done();
  });
  // Creation flags are kept in the journal only (the host runs every program alike).
  if (flags)
    device::journal("CreateProcessW %s \"%s\" pid %d flags %u", cePath.c_str(), commandLine.c_str(),
                    static_cast<int>(pid), flags);
  else
    device::journal("CreateProcessW %s \"%s\" pid %d", cePath.c_str(), commandLine.c_str(), static_cast<int>(pid));
  if (watch->pidfd < 0 || !reaper().add(std::move(watch))) {
    // Without a pidfd the child cannot be watched: wait for it here rather than leave a zombie.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    for (HANDLE h : handles) CloseHandle(h);
    SetLastError(ERROR_OUTOFMEMORY);
    return FALSE;
  }
  if (info) {
    info->hProcess = handles[0];
    info->hThread = handles[1];
    info->dwProcessId = static_cast<DWORD>(pid);
    info->dwThreadId = handles[1];
  } else {
    for (HANDLE h : handles) CloseHandle(h);
  }
  return TRUE;
}

BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode) {
  if (!exitCode) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  SharedLock lock;
  HandleSlot* slot = slot_of(process);
  ObjectSlot* obj = slot && slot->pid == getpid() &&
                            slot->kind == static_cast<uint8_t>(HandleKind::Process)
                        ? object_at(slot->object)
                        : nullptr;
  if (!obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *exitCode = obj->ended ? obj->exitCode : STILL_ACTIVE;
  return TRUE;
}

// Opens a process that this device started (one listed by the process snapshot).
HANDLE OpenProcess(DWORD, BOOL, DWORD processId) {
  device::sweep();
  bool listed = false;
  device::with_db(false, [&](sqlite3* db) {
    Stmt q(db, "SELECT 1 FROM processes WHERE pid = ?1");
    listed = q.bind(1, static_cast<int64_t>(processId)).step() == SQLITE_ROW;
    return true;
  });
  if (!listed || !device::process_alive(static_cast<int32_t>(processId))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return open_watched(static_cast<pid_t>(processId));
}

BOOL TerminateProcess(HANDLE process, UINT exitCode) {
  std::lock_guard<std::mutex> lock(reaper().mutex());
  Watch* w = watch_of(process);
  if (!w) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (w->ended) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // The pidfd names this very process, so a reused pid is never hit.
  if (pidfd_send_signal(w->pidfd, SIGKILL, nullptr, 0) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  w->terminated = true;
  w->terminateCode = exitCode;
  device::journal("TerminateProcess pid %d code %u", static_cast<int>(w->pid), exitCode);
  return TRUE;
}

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD) {
  if (!(flags & TH32CS_SNAPPROCESS)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  device::sweep();
  Snapshot snap;
  bool ok = device::with_db(false, [&](sqlite3* db) {
    Stmt q(db, "SELECT pid, ce_path FROM processes ORDER BY started, pid");
    int rc;
    while ((rc = q.step()) == SQLITE_ROW)
      snap.rows.emplace_back(static_cast<int32_t>(q.integer(0)), to_utf16(q.text(1)));
    return rc == SQLITE_DONE;
  });
  HANDLE h = ok ? handle_new(HandleKind::Snapshot, nullptr) : 0;
  if (!h) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
  std::lock_guard<std::mutex> guard(g_snapshotMutex);
  // Snapshots whose handle was closed with CloseHandle are dropped here.
  for (auto it = snapshots().begin(); it != snapshots().end();)
    it = handle_kind(it->first) == HandleKind::Snapshot ? std::next(it) : snapshots().erase(it);
  snapshots()[h] = std::move(snap);
  return h;
}

BOOL Process32FirstW(HANDLE snapshot, LPPROCESSENTRY32W entry) {
  return snapshot_entry(snapshot, entry, true);
}

BOOL Process32NextW(HANDLE snapshot, LPPROCESSENTRY32W entry) {
  return snapshot_entry(snapshot, entry, false);
}

BOOL CloseToolhelp32Snapshot(HANDLE snapshot) {
  if (handle_kind(snapshot) != HandleKind::Snapshot || !handle_free(snapshot, HandleKind::Snapshot)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> guard(g_snapshotMutex);
  snapshots().erase(snapshot);
  return TRUE;
}

WORD GetUserDefaultUILanguage(void) {
  return static_cast<WORD>(device::setting_u32("language", 1042));
}

}  // extern "C"

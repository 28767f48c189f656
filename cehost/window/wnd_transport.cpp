// The per-process message socket and its receiver thread.
#include "wnd_transport.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cehost/device.h"
#include "cehost/host.h"
#include "wnd_table.h"

namespace cehost::wnd {

struct Connection {
  int fd = -1;
  int32_t pid = 0;        // the process at the other end
  bool outgoing = false;  // made by this process to send; carries replies back
  std::mutex writeLock;
  ~Connection() {
    if (fd >= 0) close(fd);
  }
};

namespace {

constexpr size_t kMaxRecord = sizeof(WireRecord) + CEHOST_MAX_COPYDATA;

std::string socket_path(int32_t pid) {
  return device_dir("run") + "/wnd-" + std::to_string(pid) + ".sock";
}

// The peer's credentials; false when it runs as another user.
bool peer_allowed(int fd, int32_t* pid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  *pid = cred.pid;
  if (cred.uid == geteuid()) return true;
  transport_journal("refused peer uid %u pid %d", (unsigned)cred.uid, (int)cred.pid);
  return false;
}

// Socket files left by processes that ended without removing theirs.
void sweep_stale_sockets(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (dirent* entry = readdir(d)) {
    int pid = 0;
    char tail[8] = {0};
    if (sscanf(entry->d_name, "wnd-%d.%7s", &pid, tail) != 2 || strcmp(tail, "sock") != 0) continue;
    // A killed process not yet reaped by its parent counts as ended: its socket is dead.
    if (pid > 0 && !device::process_alive(pid)) unlink((dir + "/" + entry->d_name).c_str());
  }
  closedir(d);
}

class Transport {
 public:
  ~Transport() { stop(); }

  bool start() {
    std::lock_guard<std::mutex> guard(lock_);
    if (started_) return listenFd_ >= 0;
    started_ = true;
    std::string dir = device_dir("run");
    sweep_stale_sockets(dir);
    path_ = socket_path(getpid());
    sockaddr_un address;
    if (!local_socket_address(path_, &address)) {
      fprintf(stderr, "cehost: socket path too long: %s\n", path_.c_str());
      return false;
    }
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0 || wakeFd_ < 0) {
      if (fd >= 0) close(fd);
      return false;
    }
    unlink(path_.c_str());
    mode_t old = umask(0077);  // the socket is made 0600
    int rc = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    umask(old);
    if (rc != 0 || chmod(path_.c_str(), 0600) != 0 || listen(fd, 64) != 0) {
      close(fd);
      unlink(path_.c_str());
      return false;
    }
    listenFd_ = fd;
    thread_ = std::thread([this] { run(); });
    return true;
  }

  void stop() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (!thread_.joinable()) return;
      stopping_ = true;
    }
    wake_receiver();
    thread_.join();
    std::lock_guard<std::mutex> guard(lock_);
    connections_.clear();
    outgoing_.clear();
    close(listenFd_);
    close(wakeFd_);
    listenFd_ = wakeFd_ = -1;
    unlink(path_.c_str());
  }

  std::shared_ptr<Connection> connect_to(int32_t pid) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      auto it = outgoing_.find(pid);
      if (it != outgoing_.end()) return it->second;
    }
    sockaddr_un address;
    if (!local_socket_address(socket_path(pid), &address)) return nullptr;
    auto connection = std::make_shared<Connection>();
    connection->fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    connection->outgoing = true;
    int32_t peer = 0;
    if (connection->fd < 0 ||
        connect(connection->fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        !peer_allowed(connection->fd, &peer) || peer != pid)
      return nullptr;
    connection->pid = pid;
    {
      std::lock_guard<std::mutex> guard(lock_);
      auto it = outgoing_.find(pid);
      if (it != outgoing_.end()) return it->second;  // another thread connected meanwhile
      outgoing_[pid] = connection;
      connections_.push_back(connection);
    }
    wake_receiver();
    return connection;
  }

  void drop_outgoing(int32_t pid) {
    std::lock_guard<std::mutex> guard(lock_);
    outgoing_.erase(pid);
  }

  void await(const std::shared_ptr<Connection>& c, int wakeFd, int realMs) {
    pollfd fds[2] = {{c->fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (poll(fds, 2, realMs) <= 0 || !fds[0].revents) return;
    thread_local std::unique_ptr<uint8_t[]> buffer(new uint8_t[kMaxRecord + 1]);
    if (!drain(c, buffer.get(), kMaxRecord + 1)) close_connection(c);
  }

 private:
  void wake_receiver() {
    uint64_t one = 1;
    if (write(wakeFd_, &one, sizeof one) < 0) {
      // The counter is already non-zero: the receiver wakes anyway.
    }
  }

  void run() {
    cehost::name_thread("wnd-receive");
    std::vector<uint8_t> buffer(kMaxRecord + 1);
    std::vector<pollfd> fds;
    std::vector<std::shared_ptr<Connection>> polled;
    for (;;) {
      {
        std::lock_guard<std::mutex> guard(lock_);
        if (stopping_) return;
        polled = connections_;
      }
      fds.assign({{wakeFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}});
      // Replies on this process's own connections are read by their senders; here only a
      // hang-up is looked for, so the sends waiting on a process that ended fail at once.
      for (auto& c : polled) fds.push_back({c->fd, static_cast<short>(c->outgoing ? 0 : POLLIN), 0});
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) {
        uint64_t count;
        if (read(wakeFd_, &count, sizeof count) < 0) {
          // Nothing to read: woken by a change already taken.
        }
      }
      if (fds[1].revents & POLLIN) accept_one();
      for (size_t i = 0; i < polled.size(); i++) {
        if (!fds[i + 2].revents) continue;
        if (!drain(polled[i], buffer.data(), buffer.size())) close_connection(polled[i]);
      }
    }
  }

  void accept_one() {
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    auto connection = std::make_shared<Connection>();
    connection->fd = fd;
    if (!peer_allowed(fd, &connection->pid)) return;  // closed with the connection
    std::lock_guard<std::mutex> guard(lock_);
    connections_.push_back(connection);
  }

  // Reads every record waiting on a connection; false when the peer has gone.
  bool drain(const std::shared_ptr<Connection>& c, uint8_t* buffer, size_t capacity) {
    for (;;) {
      ssize_t n = recv(c->fd, buffer, capacity, MSG_DONTWAIT | MSG_TRUNC);
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      if (n == 0) return false;
      handle(c, buffer, static_cast<size_t>(n));
    }
  }

  void handle(const std::shared_ptr<Connection>& c, const uint8_t* bytes, size_t size) {
    WireRecord record;
    if (size < sizeof record) {
      transport_journal("dropped record from pid %d: %zu bytes, shorter than a header", (int)c->pid, size);
      return;
    }
    memcpy(&record, bytes, sizeof record);
    if (record.magic != kWireMagic || size > kMaxRecord || record.dataLen > CEHOST_MAX_COPYDATA ||
        size != sizeof record + record.dataLen ||
        (record.dataLen && !(record.kind == (uint16_t)WireKind::Send && record.message == WM_COPYDATA))) {
      transport_journal("dropped record from pid %d: lengths disagree (%zu bytes, data %u)",
                        (int)c->pid, size, (unsigned)record.dataLen);
      return;
    }
    switch (static_cast<WireKind>(record.kind)) {
      case WireKind::Send:
        deliver_send(c, record, bytes + sizeof record);
        break;
      case WireKind::Post:
        deliver_post(record);
        break;
      case WireKind::Reply:
        if (c->outgoing) complete_send(c->pid, record.seq, record.result);
        break;
      default:
        transport_journal("dropped record from pid %d: kind %u", (int)c->pid, (unsigned)record.kind);
    }
  }

  void close_connection(const std::shared_ptr<Connection>& c) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      for (size_t i = 0; i < connections_.size(); i++)
        if (connections_[i] == c) {
          connections_.erase(connections_.begin() + (long)i);
          break;
        }
      auto it = outgoing_.find(c->pid);
      if (c->outgoing && it != outgoing_.end() && it->second == c) outgoing_.erase(it);
    }
    if (c->outgoing) fail_sends_to(c->pid);
    // A hang-up most often means the process ended: the descriptor kept to check it goes now,
    // not at the next use of the window table.
    forget_owner(c->pid);
  }

  std::mutex lock_;
  bool started_ = false;
  bool stopping_ = false;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  std::string path_;
  std::thread thread_;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::unordered_map<int32_t, std::shared_ptr<Connection>> outgoing_;
};

Transport& transport() {
  static Transport instance;
  return instance;
}

bool write_record(Connection& c, const WireRecord& record, const void* data, int flags) {
  iovec parts[2] = {{const_cast<WireRecord*>(&record), sizeof record},
                    {const_cast<void*>(data), record.dataLen}};
  msghdr msg{};
  msg.msg_iov = parts;
  msg.msg_iovlen = record.dataLen ? 2 : 1;
  std::lock_guard<std::mutex> guard(c.writeLock);
  for (;;) {
    ssize_t n = sendmsg(c.fd, &msg, flags | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n) == sizeof record + record.dataLen;
    if (errno != EINTR) return false;
  }
}

}  // namespace

bool transport_start() { return transport().start(); }

bool transport_write(int32_t pid, const WireRecord& record, const void* data,
                     std::shared_ptr<Connection>* used) {
  if (!transport().start()) return false;
  auto connection = transport().connect_to(pid);
  if (!connection) return false;
  if (write_record(*connection, record, data, 0)) {
    if (used) *used = connection;
    return true;
  }
  transport().drop_outgoing(pid);
  return false;
}

void transport_await(const std::shared_ptr<Connection>& connection, int wakeFd, int realMs) {
  transport().await(connection, wakeFd, realMs);
}

void transport_reply(const std::shared_ptr<Connection>& connection, uint32_t seq, LRESULT result) {
  WireRecord record{};
  record.magic = kWireMagic;
  record.kind = static_cast<uint16_t>(WireKind::Reply);
  record.seq = seq;
  record.result = result;
  if (!write_record(*connection, record, nullptr, MSG_DONTWAIT))
    transport_journal("reply %u to pid %d not delivered", (unsigned)seq, (int)connection->pid);
}

void transport_journal(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(line, sizeof line - 1, format, args);
  va_end(args);
  if (n < 0) return;
  size_t len = std::min(static_cast<size_t>(n), sizeof line - 2);
  line[len++] = '\n';
  std::string path = device_dir("run") + "/window-journal";
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (write(fd, line, len) < 0) {
    // A journal that cannot be written loses the line; the refusal itself stands.
  }
  close(fd);
}

}  // namespace cehost::wnd

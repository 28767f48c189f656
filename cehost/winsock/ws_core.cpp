// Winsock sockets over POSIX sockets. Each SOCKET names a table entry that owns the host
// descriptor; a call in progress holds a reference, so a descriptor is closed only when
// no call uses it any more and its number cannot be reused under a running poll.
#include "ws_core.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "../kernel/kernel_internal.h"
#include "cehost/host.h"
#include "kernel_ce.h"

namespace cehost::ws {
namespace {

// Winsock numbers that differ from the host's (error codes are mapped in wsa_error).
constexpr int kWsSolSocket = 0xffff;
constexpr int kWsReuseAddr = 0x0004, kWsKeepAlive = 0x0008, kWsBroadcast = 0x0020;
constexpr int kWsSndBuf = 0x1001, kWsRcvBuf = 0x1002, kWsError = 0x1007, kWsType = 0x1008;
constexpr int kWsIpTos = 3;
constexpr long kWsFionbio = 0x8004667EL, kWsFionread = 0x4004667FL;
constexpr uint32_t kInvalid = 0xFFFFFFFFu;
constexpr int kSocketError = -1;

struct Sock {
  int fd = -1;
  int type = 0;
  bool nonblocking = false;
  std::atomic<bool> connecting{false};
  ~Sock() {
    if (fd >= 0) ::close(fd);
  }
};
using SockRef = std::shared_ptr<Sock>;

std::mutex g_lock;  // guards the table, the next value and the start count
std::unordered_map<uint32_t, SockRef> g_socks;
uint32_t g_next = 100;
int g_started = 0;

std::atomic<uint64_t> g_wakeGeneration{0};
thread_local uint64_t t_seenGeneration = 0;
// Set by mark_wakes: the next select of this thread ends at once when the wake generation is no
// longer the one read then.
thread_local bool t_marked = false;
thread_local uint64_t t_markedGeneration = 0;

// The wake descriptors of the selects in progress, written at a wake-up and at each change of
// the device clock. Never destroyed: the clock's watcher may still run while the process exits.
struct Waiters {
  std::mutex lock;
  std::vector<int> fds;
};
Waiters& waiters() {
  static Waiters* w = new Waiters;
  return *w;
}

void wake_waiters() {
  Waiters& w = waiters();
  std::lock_guard<std::mutex> guard(w.lock);
  uint64_t one = 1;
  for (int fd : w.fds) (void)!::write(fd, &one, sizeof(one));
}

// A timed select measures its time-out on the device clock, which any process of the device
// may step or speed up: each change moves the clock's shared word. This thread sleeps on that
// word and wakes every select in progress, so that a timed one reads the clock again. It runs
// from the first timed select until the last cleanup. Never destroyed: a process may end
// without a cleanup while it runs.
struct ClockWatch {
  std::mutex lock;
  std::thread* thread = nullptr;
  uint32_t stop = 0;  // moved to end the thread
};
ClockWatch& clock_watch() {
  static ClockWatch* c = new ClockWatch;
  return *c;
}
void unwatch_clock();

std::atomic<WireHook> g_wireHook{nullptr};

// Hands a piece of traffic to the tap; the far end of a stream is asked of the socket.
void tell_wire(bool sent, const Sock& sock, uint32_t s, const sockaddr_in* peer, const char* data, ssize_t length) {
  WireHook hook = g_wireHook.load();
  if (!hook || length <= 0) return;
  sockaddr_in far{};
  if (peer && peer->sin_family == AF_INET) {
    far = *peer;
  } else {
    socklen_t size = sizeof far;
    if (getpeername(sock.fd, reinterpret_cast<sockaddr*>(&far), &size) != 0) far = sockaddr_in{};
  }
  hook(sent, sock.type == SOCK_STREAM, s, &far, data, static_cast<int>(length));
}

int wsa_error(int err) {
  switch (err) {
    case EAGAIN: return 10035;  // WSAEWOULDBLOCK (EWOULDBLOCK is the same value)
    case EINPROGRESS: return 10035;
    case EALREADY: return 10037;
    case EINTR: return 10004;
    case EBADF: case ENOTSOCK: return 10038;
    case EACCES: case EPERM: return 10013;
    case EFAULT: return 10014;
    case EINVAL: return 10022;
    case EMFILE: case ENFILE: return 10024;
    case EDESTADDRREQ: return 10039;
    case EMSGSIZE: return 10040;
    case EPROTOTYPE: return 10041;
    case ENOPROTOOPT: return 10042;
    case EPROTONOSUPPORT: return 10043;
    case ESOCKTNOSUPPORT: return 10044;
    case EOPNOTSUPP: return 10045;
    case EAFNOSUPPORT: return 10047;
    case EADDRINUSE: return 10048;
    case EADDRNOTAVAIL: return 10049;
    case ENETDOWN: return 10050;
    case ENETUNREACH: return 10051;
    case ECONNABORTED: return 10053;
    case ECONNRESET: return 10054;
    case ENOBUFS: case ENOMEM: return 10055;
    case EISCONN: return 10056;
    case ENOTCONN: return 10057;
    case EPIPE: case ESHUTDOWN: return 10058;
    case ETIMEDOUT: return 10060;
    case ECONNREFUSED: return 10061;
    case EHOSTUNREACH: return 10065;
    default: return 10022;
  }
}

int fail_errno() {
  fail(wsa_error(errno));
  return kSocketError;
}

SockRef find(uint32_t s) {
  std::lock_guard<std::mutex> guard(g_lock);
  auto it = g_socks.find(s);
  return it == g_socks.end() ? nullptr : it->second;
}

// The socket of a call: null (with the last error set) when the library is not started
// or the value names no socket.
SockRef use(uint32_t s) {
  if (!started()) return nullptr;
  SockRef sock = find(s);
  if (!sock) fail(10038);  // WSAENOTSOCK
  return sock;
}

// A blocking call that ended because another thread closed its socket.
bool closed_meanwhile(uint32_t s, const SockRef& sock) {
  SockRef now = find(s);
  return now != sock;
}

uint32_t add_socket(SockRef sock) {
  std::lock_guard<std::mutex> guard(g_lock);
  for (;;) {
    uint32_t value = g_next++;
    if (g_next >= 0x7FFFFFF0u) g_next = 100;
    if (value != 0 && value != kInvalid && !g_socks.count(value)) {
      g_socks.emplace(value, std::move(sock));
      return value;
    }
  }
}

bool check_address(const void* addr, int len) {
  if (!addr || len < (int)sizeof(sockaddr_in)) {
    fail(10014);  // WSAEFAULT
    return false;
  }
  if (static_cast<const sockaddr_in*>(addr)->sin_family != AF_INET) {
    fail(10047);  // WSAEAFNOSUPPORT
    return false;
  }
  return true;
}

// Host level and name of a Winsock option; false when it is not supported.
bool map_option(int level, int name, int* hostLevel, int* hostName) {
  if (level == kWsSolSocket) {
    *hostLevel = SOL_SOCKET;
    switch (name) {
      case kWsReuseAddr: *hostName = SO_REUSEADDR; return true;
      case kWsKeepAlive: *hostName = SO_KEEPALIVE; return true;
      case kWsBroadcast: *hostName = SO_BROADCAST; return true;
      case kWsSndBuf: *hostName = SO_SNDBUF; return true;
      case kWsRcvBuf: *hostName = SO_RCVBUF; return true;
      case kWsError: *hostName = SO_ERROR; return true;
      case kWsType: *hostName = SO_TYPE; return true;
      default: return false;
    }
  }
  if (level == IPPROTO_TCP && name == 1) {
    *hostLevel = IPPROTO_TCP;
    *hostName = TCP_NODELAY;
    return true;
  }
  if (level == IPPROTO_IP && name == kWsIpTos) {
    *hostLevel = IPPROTO_IP;
    *hostName = IP_TOS;
    return true;
  }
  return false;
}

}  // namespace

void fail(int wsaError) { SetLastError((DWORD)wsaError); }

bool started() {
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_started > 0) return true;
  SetLastError(10093);  // WSANOTINITIALISED
  return false;
}

int startup() {
  std::lock_guard<std::mutex> guard(g_lock);
  g_started++;
  return 0;
}

int cleanup() {
  std::vector<SockRef> closing;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_started == 0) {
      SetLastError(10093);
      return kSocketError;
    }
    if (--g_started == 0) {
      for (auto& entry : g_socks) closing.push_back(entry.second);
      g_socks.clear();
    }
  }
  for (auto& sock : closing) ::shutdown(sock->fd, SHUT_RDWR);
  if (!closing.empty()) wake_selects();
  unwatch_clock();
  return 0;
}

uint32_t open(int af, int type, int protocol) {
  if (!started()) return kInvalid;
  if (af != AF_INET) {
    fail(10047);
    return kInvalid;
  }
  if (type != SOCK_STREAM && type != SOCK_DGRAM) {
    fail(10044);  // WSAESOCKTNOSUPPORT
    return kInvalid;
  }
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    fail_errno();
    return kInvalid;
  }
  auto sock = std::make_shared<Sock>();
  sock->fd = fd;
  sock->type = type;
  return add_socket(std::move(sock));
}

int bind(uint32_t s, const void* addr, int len) {
  SockRef sock = use(s);
  if (!sock || !check_address(addr, len)) return kSocketError;
  if (::bind(sock->fd, static_cast<const sockaddr*>(addr), sizeof(sockaddr_in)) != 0)
    return fail_errno();
  return 0;
}

int listen(uint32_t s, int backlog) {
  SockRef sock = use(s);
  if (!sock) return kSocketError;
  if (sock->type != SOCK_STREAM) {
    fail(10045);  // WSAEOPNOTSUPP
    return kSocketError;
  }
  if (::listen(sock->fd, backlog) != 0) return fail_errno();
  return 0;
}

uint32_t accept(uint32_t s, void* addr, int* len) {
  SockRef sock = use(s);
  if (!sock) return kInvalid;
  if (addr && (!len || *len < (int)sizeof(sockaddr_in))) {
    fail(10014);
    return kInvalid;
  }
  sockaddr_in peer{};
  socklen_t peerLen = sizeof(peer);
  int flags = SOCK_CLOEXEC | (sock->nonblocking ? SOCK_NONBLOCK : 0);
  int fd;
  do {
    fd = ::accept4(sock->fd, reinterpret_cast<sockaddr*>(&peer), &peerLen, flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (closed_meanwhile(s, sock)) {
      fail(10004);
      return kInvalid;
    }
    fail_errno();
    return kInvalid;
  }
  auto conn = std::make_shared<Sock>();
  conn->fd = fd;
  conn->type = SOCK_STREAM;
  conn->nonblocking = sock->nonblocking;
  if (addr) {
    memcpy(addr, &peer, sizeof(peer));
    *len = sizeof(peer);
  }
  return add_socket(std::move(conn));
}

int connect(uint32_t s, const void* addr, int len) {
  SockRef sock = use(s);
  if (!sock || !check_address(addr, len)) return kSocketError;
  int rc;
  do {
    rc = ::connect(sock->fd, static_cast<const sockaddr*>(addr), sizeof(sockaddr_in));
  } while (rc != 0 && errno == EINTR && !sock->nonblocking);
  if (rc == 0) return 0;
  if (errno == EINPROGRESS) sock->connecting = true;
  return fail_errno();
}

int send(uint32_t s, const char* buf, int len, int flags, const void* to, int tolen) {
  SockRef sock = use(s);
  if (!sock) return kSocketError;
  if (len < 0 || (!buf && len > 0)) {
    fail(10014);
    return kSocketError;
  }
  if (to && !check_address(to, tolen)) return kSocketError;
  // A datagram is told before it goes (an answer to it may be read, and told, before this
  // thread returns); a piece of a stream once it is known how much of it went.
  const bool datagram = sock->type == SOCK_DGRAM;
  if (datagram) tell_wire(true, *sock, s, static_cast<const sockaddr_in*>(to), buf, len);
  ssize_t n;
  do {
    n = ::sendto(sock->fd, buf, (size_t)len, (flags & MSG_OOB) | MSG_NOSIGNAL,
                 static_cast<const sockaddr*>(to), to ? sizeof(sockaddr_in) : 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail_errno();
  if (!datagram) tell_wire(true, *sock, s, static_cast<const sockaddr_in*>(to), buf, n);
  return (int)n;
}

int recv(uint32_t s, char* buf, int len, int flags, void* from, int* fromlen) {
  SockRef sock = use(s);
  if (!sock) return kSocketError;
  if (len < 0 || (!buf && len > 0) || (from && (!fromlen || *fromlen < (int)sizeof(sockaddr_in)))) {
    fail(10014);
    return kSocketError;
  }
  sockaddr_in peer{};
  socklen_t peerLen = sizeof(peer);
  int hostFlags = flags & (MSG_PEEK | MSG_OOB);
  // For a datagram MSG_TRUNC makes the host report its full length.
  if (sock->type == SOCK_DGRAM) hostFlags |= MSG_TRUNC;
  ssize_t n;
  do {
    n = ::recvfrom(sock->fd, buf, (size_t)len, hostFlags, reinterpret_cast<sockaddr*>(&peer),
                   &peerLen);
  } while (n < 0 && errno == EINTR && !closed_meanwhile(s, sock));
  if (closed_meanwhile(s, sock)) {
    fail(10004);  // WSAEINTR: the socket was closed while the call waited
    return kSocketError;
  }
  if (n < 0) return fail_errno();
  if (from) {
    memcpy(from, &peer, sizeof(peer));
    *fromlen = sizeof(peer);
  }
  if (sock->type == SOCK_DGRAM && n > len) {
    fail(10040);  // WSAEMSGSIZE
    return kSocketError;
  }
  if (!(hostFlags & MSG_PEEK)) tell_wire(false, *sock, s, peerLen >= sizeof peer ? &peer : nullptr, buf, n);
  return (int)n;
}

int close(uint32_t s) {
  if (!started()) return kSocketError;
  SockRef sock;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_socks.find(s);
    if (it == g_socks.end()) {
      SetLastError(10038);
      return kSocketError;
    }
    sock = std::move(it->second);
    g_socks.erase(it);
  }
  // Ends blocking calls on it at once; the descriptor itself is closed by the last user.
  ::shutdown(sock->fd, SHUT_RDWR);
  wake_selects();
  return 0;
}

int setsockopt(uint32_t s, int level, int name, const char* value, int len) {
  SockRef sock = use(s);
  if (!sock) return kSocketError;
  int hostLevel, hostName;
  if (!map_option(level, name, &hostLevel, &hostName) || hostName == SO_ERROR ||
      hostName == SO_TYPE) {
    fail(10042);
    return kSocketError;
  }
  if (!value || len < (int)sizeof(int)) {
    fail(10014);
    return kSocketError;
  }
  int v;
  memcpy(&v, value, sizeof(v));
  // On Linux, address reuse on a datagram socket lets any other user bind the same address
  // and port and take its traffic; a datagram socket needs no option to be bound again once
  // closed, so the option is accepted and not passed on.
  if (hostLevel == SOL_SOCKET && hostName == SO_REUSEADDR && sock->type == SOCK_DGRAM) return 0;
  if (::setsockopt(sock->fd, hostLevel, hostName, &v, sizeof(v)) != 0) return fail_errno();
  return 0;
}

int getsockopt(uint32_t s, int level, int name, char* value, int* len) {
  SockRef sock = use(s);
  if (!sock) return kSocketError;
  int hostLevel, hostName;
  if (!map_option(level, name, &hostLevel, &hostName)) {
    fail(10042);
    return kSocketError;
  }
  if (!value || !len || *len < (int)sizeof(int)) {
    fail(10014);
    return kSocketError;
  }
  int v = 0;
  socklen_t vlen = sizeof(v);
  if (::getsockopt(sock->fd, hostLevel, hostName, &v, &vlen) != 0) return fail_errno();
  if (hostName == SO_ERROR) {
    sock->connecting = false;
    v = v ? wsa_error(v) : 0;
  }
  memcpy(value, &v, sizeof(v));
  *len = sizeof(v);
  return 0;
}

int getsockname(uint32_t s, void* addr, int* len) {
  SockRef sock = use(s);
  if (!sock) return kSocketError;
  if (!addr || !len || *len < (int)sizeof(sockaddr_in)) {
    fail(10014);
    return kSocketError;
  }
  sockaddr_in own{};
  socklen_t ownLen = sizeof(own);
  if (::getsockname(sock->fd, reinterpret_cast<sockaddr*>(&own), &ownLen) != 0) return fail_errno();
  memcpy(addr, &own, sizeof(own));
  *len = sizeof(own);
  return 0;
}

int ioctl(uint32_t s, long cmd, unsigned long* arg) {
  SockRef sock = use(s);
  if (!sock) return kSocketError;
  if (!arg) {
    fail(10014);
    return kSocketError;
  }
  if (cmd == kWsFionbio) {
    int flags = fcntl(sock->fd, F_GETFL);
    if (flags < 0) return fail_errno();
    flags = *arg ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (fcntl(sock->fd, F_SETFL, flags) != 0) return fail_errno();
    sock->nonblocking = *arg != 0;
    return 0;
  }
  if (cmd == kWsFionread) {
    int pending = 0;
    if (::ioctl(sock->fd, FIONREAD, &pending) != 0) return fail_errno();
    *arg = (unsigned long)pending;
    return 0;
  }
  fail(10022);
  return kSocketError;
}

void set_wire_hook(WireHook hook) { g_wireHook = hook; }

void wake_selects() {
  g_wakeGeneration.fetch_add(1);
  wake_waiters();
}

void mark_wakes() {
  t_markedGeneration = g_wakeGeneration.load();
  t_marked = true;
}

namespace {

struct Watched {
  uint32_t socket;
  SockRef sock;
  short events;
};

// Starts the clock's watcher unless it runs (or Winsock is not started: a cleanup ends it).
void watch_clock() {
  ClockWatch& c = clock_watch();
  std::lock_guard<std::mutex> guard(c.lock);
  if (c.thread || !started()) return;
  // Read here, so that a change from now on reaches the selects that register after this.
  const uint32_t stopSeen = __atomic_load_n(&c.stop, __ATOMIC_ACQUIRE);
  const uint32_t clockSeen = cehost::detail::shared().seq.load(std::memory_order_acquire);
  c.thread = new std::thread([&c, stopSeen, clockSeen] {
    pthread_setname_np(pthread_self(), "ws-clock");
    const uint32_t* words[1] = {&c.stop};
    uint32_t seen = clockSeen;
    for (;;) {
      cehost::detail::wait_words(words, &stopSeen, 1, seen, cehost::detail::kForever);
      if (__atomic_load_n(&c.stop, __ATOMIC_ACQUIRE) != stopSeen) return;
      const uint32_t now = cehost::detail::shared().seq.load(std::memory_order_acquire);
      if (now == seen) continue;
      seen = now;  // read before the wake-up: a change after it ends the next sleep at once
      wake_waiters();
    }
  });
}

// Ends the clock's watcher once Winsock is no longer started.
void unwatch_clock() {
  ClockWatch& c = clock_watch();
  std::lock_guard<std::mutex> guard(c.lock);
  if (!c.thread) return;
  {
    std::lock_guard<std::mutex> started(g_lock);
    if (g_started > 0) return;
  }
  cehost::detail::move_word(&c.stop);
  c.thread->join();
  delete c.thread;
  c.thread = nullptr;
}

// Registers a wake descriptor for the duration of one select.
class WakeRegistration {
 public:
  WakeRegistration() {
    fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ < 0) return;
    Waiters& w = waiters();
    std::lock_guard<std::mutex> guard(w.lock);
    w.fds.push_back(fd_);
  }
  ~WakeRegistration() {
    if (fd_ < 0) return;
    {
      Waiters& w = waiters();
      std::lock_guard<std::mutex> guard(w.lock);
      for (size_t i = 0; i < w.fds.size(); i++) {
        if (w.fds[i] == fd_) {
          w.fds.erase(w.fds.begin() + (long)i);
          break;
        }
      }
    }
    ::close(fd_);
  }
  int fd() const { return fd_; }
  // Takes what was written so far, so that the next poll waits for a new write.
  void drain() const {
    uint64_t count;
    if (fd_ >= 0) (void)!::read(fd_, &count, sizeof count);
  }

 private:
  int fd_ = -1;
};

void keep_ready(SelectSet* set, const std::vector<Watched>& watched,
                const std::vector<pollfd>& polled, short mask, int* total) {
  if (!set) return;
  uint32_t kept = 0;
  for (uint32_t i = 0; i < *set->count; i++) {
    uint32_t s = set->sockets[i];
    for (size_t w = 0; w < watched.size(); w++) {
      if (watched[w].socket != s) continue;
      short revents = polled[w].revents;
      bool connecting = watched[w].sock->connecting;
      bool ready;
      if (mask == POLLOUT)
        ready = (revents & POLLOUT) && !(connecting && (revents & POLLERR));
      else if (mask == POLLPRI)
        ready = (revents & POLLPRI) || (connecting && (revents & (POLLERR | POLLHUP)));
      else
        ready = (revents & (POLLIN | POLLHUP | POLLERR)) && !connecting;
      if (ready) set->sockets[kept++] = s;
      break;
    }
  }
  *set->count = kept;
  *total += (int)kept;
}

void clear(SelectSet* set) {
  if (set) *set->count = 0;
}

}  // namespace

int select(SelectSet* read, SelectSet* write, SelectSet* except, const long* timeoutMs) {
  const bool marked = t_marked;  // only this select of the thread takes the mark
  t_marked = false;
  if (!started()) return kSocketError;
  std::vector<Watched> watched;
  SelectSet* sets[3] = {read, write, except};
  const short kinds[3] = {POLLIN, POLLOUT, POLLPRI};
  for (int k = 0; k < 3; k++) {
    if (!sets[k]) continue;
    if (*sets[k]->count > 64) {
      fail(10022);
      return kSocketError;
    }
    for (uint32_t i = 0; i < *sets[k]->count; i++) {
      uint32_t s = sets[k]->sockets[i];
      size_t w = 0;
      while (w < watched.size() && watched[w].socket != s) w++;
      if (w == watched.size()) {
        SockRef sock = find(s);
        if (!sock) {
          fail(10038);
          return kSocketError;
        }
        watched.push_back({s, std::move(sock), 0});
      }
      watched[w].events |= kinds[k];
    }
  }
  if (watched.empty()) {
    fail(10022);  // Winsock refuses a select on no socket at all
    return kSocketError;
  }

  // Something changed since this thread's last select: let the caller look again. A wake-up
  // during the select ends it the same way. A timed select takes only the wake-ups during it:
  // a caller that selects once, to wait for one socket, would else see a 0 for a close long
  // before. A thread that marked the wake-ups before it looked at what to select on takes
  // those since its mark, with a time-out too.
  uint64_t generation = g_wakeGeneration.load();
  if ((!timeoutMs && generation != t_seenGeneration) || (marked && generation != t_markedGeneration)) {
    t_seenGeneration = generation;
    clear(read), clear(write), clear(except);
    return 0;
  }
  // The time-out runs on the device clock: it ends when the device time reaches its end,
  // read again after each step or new rate of the clock.
  uint64_t deadlineUs = 0;
  if (timeoutMs) {
    watch_clock();
    deadlineUs = cehost::clock_us() + (uint64_t)(*timeoutMs < 0 ? 0 : *timeoutMs) * 1000u;
  }
  WakeRegistration wake;
  std::vector<pollfd> polled;
  for (auto& w : watched) polled.push_back({w.sock->fd, w.events, 0});
  if (wake.fd() >= 0) polled.push_back({wake.fd(), POLLIN, 0});
  int rc;
  for (;;) {
    if (g_wakeGeneration.load() != generation) {
      t_seenGeneration = g_wakeGeneration.load();
      clear(read), clear(write), clear(except);
      return 0;
    }
    int waitMs = -1;
    if (timeoutMs) {
      const uint64_t now = cehost::clock_us();
      const uint64_t leftUs = deadlineUs > now ? deadlineUs - now : 0;
      // Rounded up: the poll ends no earlier than the device time allows.
      const uint64_t realMs = (cehost::clock_real_us(leftUs) + 999) / 1000;
      waitMs = realMs > 0x7FFFFFFF ? 0x7FFFFFFF : (int)realMs;
    }
    rc = ::poll(polled.data(), polled.size(), waitMs);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return fail_errno();
    const bool woken = wake.fd() >= 0 && (polled.back().revents & POLLIN);
    if (rc > (woken ? 1 : 0)) break;  // a socket is ready
    if (woken) {
      wake.drain();  // a wake-up (seen above) or a change of the clock
      continue;
    }
    if (timeoutMs && cehost::clock_us() >= deadlineUs) break;  // the time-out's end, nothing ready
  }
  t_seenGeneration = g_wakeGeneration.load();
  int total = 0;
  keep_ready(read, watched, polled, POLLIN, &total);
  keep_ready(write, watched, polled, POLLOUT, &total);
  keep_ready(except, watched, polled, POLLPRI, &total);
  // A connect that has finished is no longer in progress once select has reported it.
  for (size_t w = 0; w < watched.size(); w++) {
    if (watched[w].sock->connecting && (polled[w].revents & (POLLOUT | POLLERR | POLLHUP)) &&
        !(polled[w].revents & POLLERR))
      watched[w].sock->connecting = false;
  }
  return total;
}

}  // namespace cehost::ws

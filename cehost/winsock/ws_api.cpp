// Winsock entry points; the work is done in ws_core.cpp and ws_names.cpp.
#include <atomic>
#include <cstring>

#include "kernel_ce.h"
#include "winsock2.h"
#include "ws_core.h"

namespace ws = cehost::ws;

namespace {

// Atomic because the sockets' threads read it through forward_wire while another thread may be
// replacing it.
std::atomic<cehost::WireTap> g_tap{nullptr};

void forward_wire(bool sent, bool stream, uint32_t socket, const void* peer, const char* data, int length) {
  // One load serves both the test and the call, so a tap cleared in between cannot become a call
  // through null. The record lives on this stack and its data points into the buffer of the send
  // or receive.
  cehost::WireTap tap = g_tap.load();
  if (!tap) return;
  cehost::WireRecord record{sent, stream, socket, {}, data, length};
  memcpy(&record.peer, peer, sizeof record.peer);
  tap(&record);
}

}  // namespace

void cehost::wire_tap(WireTap tap) {
  g_tap = tap;
  // The tap is stored before the hook, so the first traffic through a new hook finds it. With no
  // tap the hook is null too, and the core then skips asking a stream for its peer.
  ws::set_wire_hook(tap ? forward_wire : nullptr);
}

int WSAStartup(WORD version, LPWSADATA data) {
  if (!data) return WSAEFAULT;
  // The low byte is the major version: 0x0101 (1.1) is refused, 0x0002 (2.0) passes and is still
  // answered with 2.2. Refusals come back as the return value and add nothing to the start count.
  if (LOBYTE(version) < 2) return WSAVERNOTSUPPORTED;
  memset(data, 0, sizeof(*data));
  data->wVersion = MAKEWORD(2, 2);
  data->wHighVersion = MAKEWORD(2, 2);
  strcpy(data->szDescription, "cehost Winsock 2.2");
  strcpy(data->szSystemStatus, "Running");
  data->iMaxUdpDg = 65467;
  return ws::startup();
}

int WSACleanup(void) { return ws::cleanup(); }
// Winsock shares the Win32 last error, so another call that sets it hides the socket error.
int WSAGetLastError(void) { return (int)GetLastError(); }
void WSASetLastError(int error) { SetLastError((DWORD)error); }

int __WSAFDIsSet(SOCKET s, fd_set* set) {
  if (!set) return 0;
  for (u_int i = 0; i < set->fd_count && i < FD_SETSIZE; i++)
    if (set->fd_array[i] == s) return 1;
  return 0;
}

SOCKET socket(int af, int type, int protocol) { return ws::open(af, type, protocol); }
int bind(SOCKET s, const struct sockaddr* name, int namelen) { return ws::bind(s, name, namelen); }
int listen(SOCKET s, int backlog) { return ws::listen(s, backlog); }
SOCKET accept(SOCKET s, struct sockaddr* addr, int* addrlen) { return ws::accept(s, addr, addrlen); }
int connect(SOCKET s, const struct sockaddr* name, int namelen) {
  return ws::connect(s, name, namelen);
}
int send(SOCKET s, const char* buf, int len, int flags) {
  return ws::send(s, buf, len, flags, nullptr, 0);
}
int sendto(SOCKET s, const char* buf, int len, int flags, const struct sockaddr* to, int tolen) {
  // The core reads a null address as a plain send to the connected peer, so it is refused here.
  if (!to) {
    WSASetLastError(WSAEFAULT);
    return SOCKET_ERROR;
  }
  return ws::send(s, buf, len, flags, to, tolen);
}
int recv(SOCKET s, char* buf, int len, int flags) {
  return ws::recv(s, buf, len, flags, nullptr, nullptr);
}
int recvfrom(SOCKET s, char* buf, int len, int flags, struct sockaddr* from, int* fromlen) {
  return ws::recv(s, buf, len, flags, from, fromlen);
}
int closesocket(SOCKET s) { return ws::close(s); }
int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen) {
  return ws::setsockopt(s, level, optname, optval, optlen);
}
int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen) {
  return ws::getsockopt(s, level, optname, optval, optlen);
}
int getsockname(SOCKET s, struct sockaddr* name, int* namelen) {
  return ws::getsockname(s, name, namelen);
}
int ioctlsocket(SOCKET s, long cmd, u_long* argp) { return ws::ioctl(s, cmd, argp); }

int select(int, fd_set* readfds, fd_set* writefds, fd_set* exceptfds,
           const struct timeval* timeout) {
  // These hold pointers into the caller's sets: the core shrinks count and array in place, and
  // FD_ISSET then finds only the ready sockets.
  ws::SelectSet sets[3];
  ws::SelectSet* parts[3] = {nullptr, nullptr, nullptr};
  fd_set* given[3] = {readfds, writefds, exceptfds};
  for (int i = 0; i < 3; i++) {
    if (!given[i]) continue;
    sets[i] = {&given[i]->fd_count, given[i]->fd_array};
    parts[i] = &sets[i];
  }
  long ms = 0;
  if (timeout) {
    if (timeout->tv_sec < 0 || timeout->tv_usec < 0) {
      WSASetLastError(WSAEINVAL);
      return SOCKET_ERROR;
    }
    // Microseconds round up, so a short wait does not become a mere look: 1 gives 1 ms, 1500 gives
    // 2 ms, and 0 stays 0.
    ms = (long)timeout->tv_sec * 1000 + (long)(timeout->tv_usec + 999) / 1000;
  }
  return ws::select(parts[0], parts[1], parts[2], timeout ? &ms : nullptr);
}

int gethostname(char* name, int namelen) {
  if (!ws::started()) return SOCKET_ERROR;
  std::string host = cehost::host_name();
  // Equality fails too, for the terminating zero: "handset" has 7 characters and needs 8 bytes.
  if (!name || namelen <= (int)host.size()) {
    WSASetLastError(WSAEFAULT);
    return SOCKET_ERROR;
  }
  memcpy(name, host.c_str(), host.size() + 1);
  return 0;
}

namespace {
constexpr int kMaxAddresses = 8;
// The entry points into the fields beside it, so a copy would still refer to the original. The
// address list has one slot more for its closing null.
struct HostAnswer {
  hostent entry;
  char name[256];
  char* aliases[1];
  uint32_t addrs[kMaxAddresses];
  char* addrList[kMaxAddresses + 1];
};
// One answer per thread, overwritten by that thread's next lookup.
thread_local HostAnswer t_answer;
thread_local char t_dotted[16];
}  // namespace

struct hostent* gethostbyname(const char* name) {
  if (!ws::started()) return nullptr;
  HostAnswer& a = t_answer;
  std::string canonical;
  int count = ws::resolve(name, a.addrs, kMaxAddresses, &canonical);
  if (count <= 0) return nullptr;
  snprintf(a.name, sizeof(a.name), "%s", canonical.c_str());
  a.aliases[0] = nullptr;
  for (int i = 0; i < count; i++) a.addrList[i] = reinterpret_cast<char*>(&a.addrs[i]);
  a.addrList[count] = nullptr;
  a.entry.h_name = a.name;
  a.entry.h_aliases = a.aliases;
  a.entry.h_addrtype = AF_INET;
  a.entry.h_length = 4;
  a.entry.h_addr_list = a.addrList;
  return &a.entry;
}

unsigned long inet_addr(const char* cp) { return ws::parse_dotted(cp); }

char* inet_ntoa(struct in_addr in) {
  std::string text = ws::format_dotted(in.s_addr);
  snprintf(t_dotted, sizeof(t_dotted), "%s", text.c_str());
  return t_dotted;
}

namespace cehost {

void select_wake() { ws::wake_selects(); }

// Call it on the selecting thread before deciding what to select on: a wake-up after the mark
// makes the next select return 0 at once, even with a time-out.
void select_wake_mark() { ws::mark_wakes(); }

std::string own_address() {
  std::string text = ws::setting("address");
  return ws::parse_dotted(text.c_str()) == INADDR_NONE ? std::string() : text;
}

bool set_own_address(std::string_view dotted) {
  std::string text(dotted);
  if (!text.empty() && ws::parse_dotted(text.c_str()) == INADDR_NONE) return false;
  return ws::set_setting("address", text);
}

std::string host_name() {
  std::string name = ws::setting("hostname");
  return name.empty() ? "handset" : name;
}

}  // namespace cehost

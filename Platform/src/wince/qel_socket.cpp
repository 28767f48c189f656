// Socket and name-resolution wrappers of the platform layer.
#include "qel_socket.h"

#include <stdio.h>
#include <string.h>

#include "qel_trace.h"

namespace {

// A wrapper's failure trace leaves the platform's last error as the failed call set it, so
// that the caller still reads why it failed (a non-blocking connect in progress, say).
struct KeepLastError {
  DWORD error = GetLastError();
  ~KeepLastError() { SetLastError(error); }
};

bool is_dotted(const char* host) {
  int a, b, c, d;
  return sscanf(host, "%d.%d.%d.%d", &a, &b, &c, &d) == 4;
}

// Keeps the socket library started for the duration of one lookup.
struct SocketLibrary {
  bool started;
  SocketLibrary() {
    WSADATA data;
    started = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~SocketLibrary() {
    if (started) WSACleanup();
  }
};

}  // namespace

extern "C" {

SOCKET qel_socket_create(int family, int type, int protocol) {
  SOCKET s = socket(family, type, protocol);
  return s == INVALID_SOCKET ? (SOCKET)-1 : s;
}

int qel_socket_bind(SOCKET s, const struct sockaddr* address, int length) {
  if (bind(s, address, length) == 0) return 0;
  KeepLastError keep;
  QEL_TRACE(QEL_TRACE_LEVEL_PLATFORM, "qel_socket_bind failed; errno = %d\n", (int)keep.error);
  return -1;
}

int qel_socket_listen(SOCKET s, int backlog) {
  if (listen(s, backlog) == 0) return 0;
  KeepLastError keep;
  QEL_TRACE(QEL_TRACE_LEVEL_PLATFORM, "qel_socket_listen failed \n");
  return -1;
}

SOCKET qel_socket_accept(SOCKET s, struct sockaddr* address, int* length) {
  SOCKET accepted = accept(s, address, length);
  if (accepted != INVALID_SOCKET) return accepted;
  KeepLastError keep;
  QEL_TRACE(QEL_TRACE_LEVEL_PLATFORM, " SOCKERR_WOULDBLOCK during SOCKET_EVENT_ACCEPT(%d)\n", (int)s);
  return (SOCKET)-1;
}

int qel_socket_connect(SOCKET s, const struct sockaddr* address, int length) {
  if (connect(s, address, length) == 0) return 0;
  KeepLastError keep;
  QEL_TRACE(QEL_TRACE_LEVEL_PLATFORM, " Socket connection was failed\n");
  QEL_TRACE(QEL_TRACE_LEVEL_PLATFORM, " GetLastError returned %d\n", (int)keep.error);
  return -1;
}

int qel_socket_send(SOCKET s, const char* data, int length, int flags) {
  return send(s, data, length, flags);
}

int qel_socket_sendto(SOCKET s, const char* data, int length, int flags, const struct sockaddr* to,
                      int toLength) {
  return sendto(s, data, length, flags, to, toLength);
}

int qel_socket_recvfrom(SOCKET s, char* buffer, int length, int flags, struct sockaddr* from,
                        int* fromLength) {
  return recvfrom(s, buffer, length, flags, from, fromLength);
}

int KVP_SocketClose(SOCKET s) {
  if (closesocket(s) == 0) return 0;
  KeepLastError keep;
  QEL_TRACE(QEL_TRACE_LEVEL_PLATFORM, "KVP_SocketClose: Failed");
  return -1;
}

int qel_socket_select(int count, fd_set* readSet, fd_set* writeSet, fd_set* errorSet,
                      const struct timeval* timeout) {
  return select(count, readSet, writeSet, errorSet, timeout);
}

int qel_socket_setsockopt(SOCKET s, int level, int name, const char* value, int length) {
  return setsockopt(s, level, name, value, length);
}

unsigned long qel_inet_addr(const char* dotted) { return inet_addr(dotted); }

int qel_resolve_host(const char* host, char* out) {
  if (!host || !*host || !out) return 0;
  if (is_dotted(host)) return 0;
  SocketLibrary library;
  hostent* answer = library.started ? gethostbyname(host) : nullptr;
  if (!answer || answer->h_addrtype != AF_INET || !answer->h_addr_list[0]) {
    QEL_TRACE(QEL_TRACE_LEVEL_NOTE, "Server address is not resolved \n");
    return 0;
  }
  snprintf(out, 16, "%s", inet_ntoa(*reinterpret_cast<in_addr*>(answer->h_addr_list[0])));
  return 1;
}

int DNSProc(char* host, size_t hostSize, SipNwkEndpoint* endpoint) {
  if (!host || !endpoint) return 0;
  if (is_dotted(host)) {
    snprintf(endpoint->address, sizeof(endpoint->address), "%s", host);
    QEL_TRACE(QEL_TRACE_LEVEL_INFO, "DNSProc: IPv4: IP Address: %s\n", endpoint->address);
  } else {
    char resolved[64] = "";
    if (qel_resolve_host(host, resolved) == 1) {
      // The caller's copy of the host may be shorter than the address: it is replaced only
      // when the address fits, and the endpoint carries the address in any case.
      size_t needed = strlen(resolved) + 1;
      if (needed <= hostSize) memcpy(host, resolved, needed);
      snprintf(endpoint->address, sizeof(endpoint->address), "%.51s", resolved);
      QEL_TRACE(QEL_TRACE_LEVEL_INFO, "nwintf_wince resolve ip = %s\n", resolved);
    }
  }
  endpoint->flags &= (uint8_t)~SIP_NWK_FLAG_IPV6;
  return 0;
}

int qel_get_local_ip(char* buffer, int size) {
  if (!buffer || size <= 0) return 0;
  SocketLibrary library;
  if (!library.started) return 0;
  char name[64];
  if (gethostname(name, sizeof(name)) != 0) return 0;
  hostent* answer = gethostbyname(name);
  if (!answer || answer->h_addrtype != AF_INET) return 0;
  for (int i = 0; answer->h_addr_list[i]; i++) {
    in_addr address = *reinterpret_cast<in_addr*>(answer->h_addr_list[i]);
    if (address.s_addr == htonl(INADDR_LOOPBACK)) continue;
    const char* text = inet_ntoa(address);
    snprintf(buffer, (size_t)size, "%s", text);
    return (int)strlen(text);
  }
  return 0;
}

}  // extern "C"

// Socket and name-resolution wrappers of the platform layer. Each wrapper passes its
// arguments through and traces failures; addresses are IPv4.
#pragma once
#include <stddef.h>

#include <windows.h>
#include <winsock2.h>

#include "qel_endpoint.h"

#ifdef __cplusplus
extern "C" {
#endif

SOCKET qel_socket_create(int family, int type, int protocol);
int qel_socket_bind(SOCKET s, const struct sockaddr* address, int length);     // 0; -1
int qel_socket_listen(SOCKET s, int backlog);                                  // 0; -1
SOCKET qel_socket_accept(SOCKET s, struct sockaddr* address, int* length);     // socket; -1
int qel_socket_connect(SOCKET s, const struct sockaddr* address, int length);  // 0; -1
int qel_socket_send(SOCKET s, const char* data, int length, int flags);
int qel_socket_sendto(SOCKET s, const char* data, int length, int flags, const struct sockaddr* to,
                      int toLength);
int qel_socket_recvfrom(SOCKET s, char* buffer, int length, int flags, struct sockaddr* from,
                        int* fromLength);
int KVP_SocketClose(SOCKET s);  // 0; -1
int qel_socket_select(int count, fd_set* readSet, fd_set* writeSet, fd_set* errorSet,
                      const struct timeval* timeout);
int qel_socket_setsockopt(SOCKET s, int level, int name, const char* value, int length);
unsigned long qel_inet_addr(const char* dotted);

// 1 resolved: `out` holds the dotted address; 0 the host is empty, already a dotted address
// (`out` untouched) or does not resolve. `out` holds at least 16 bytes.
int qel_resolve_host(const char* host, char* out);
// Resolves a URI host for the transport. A dotted host is copied into the endpoint; a name
// that resolves is replaced in place by its address when `hostSize` can hold it, and the
// endpoint's address is filled too. Returns 0.
int DNSProc(char* host, size_t hostSize, SipNwkEndpoint* endpoint);
// Length of the own address's dotted text (the text is cut to size - 1); 0 when there is none.
int qel_get_local_ip(char* buffer, int size);

#ifdef __cplusplus
}
#endif

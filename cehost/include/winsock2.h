// Winsock 2.2 of the handset platform, IPv4 only, over the host's POSIX sockets.
// SOCKET values are 32 bits wide and are not host descriptors; fd_set has the Winsock
// layout (a count, then up to 64 sockets) because the system keeps such sets in its records.
//
// The host C library declares its own fd_set and select in headers that nearly every
// source file includes; they are included first here and their names are then taken
// over, so that a file that includes this header sees the Winsock ones. A source file
// cannot use this header together with the host's socket headers.
#pragma once
#include <sys/select.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "windef_ce.h"

#if defined(_SYS_SOCKET_H) || defined(_NETINET_IN_H) || defined(_NETDB_H) || defined(_ARPA_INET_H)
#error "winsock2.h cannot share a source file with the host's socket headers"
#endif

typedef uint32_t SOCKET;
#define INVALID_SOCKET ((SOCKET)0xFFFFFFFFu)
#define SOCKET_ERROR (-1)

#define WSADESCRIPTION_LEN 256
#define WSASYS_STATUS_LEN 128
typedef struct WSAData {
  WORD wVersion;
  WORD wHighVersion;
  char szDescription[WSADESCRIPTION_LEN + 1];
  char szSystemStatus[WSASYS_STATUS_LEN + 1];
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char* lpVendorInfo;
} WSADATA, *LPWSADATA;

#undef FD_SETSIZE
#undef FD_SET
#undef FD_CLR
#undef FD_ISSET
#undef FD_ZERO
#define FD_SETSIZE 64
typedef struct WinsockFdSet {
  u_int fd_count;
  SOCKET fd_array[FD_SETSIZE];
} WinsockFdSet;
static_assert(sizeof(WinsockFdSet) == 4 + 4 * FD_SETSIZE, "Winsock fd_set layout");
#define fd_set WinsockFdSet

int __WSAFDIsSet(SOCKET s, fd_set* set);
#define FD_ISSET(s, set) __WSAFDIsSet((SOCKET)(s), (fd_set*)(set))
#define FD_ZERO(set) (((fd_set*)(set))->fd_count = 0)
#define FD_SET(s, set)                                                          \
  do {                                                                          \
    fd_set* fdset_ = (fd_set*)(set);                                            \
    u_int i_;                                                                   \
    for (i_ = 0; i_ < fdset_->fd_count; i_++)                                   \
      if (fdset_->fd_array[i_] == (SOCKET)(s)) break;                           \
    if (i_ == fdset_->fd_count && fdset_->fd_count < FD_SETSIZE)                \
      fdset_->fd_array[fdset_->fd_count++] = (SOCKET)(s);                       \
  } while (0)
#define FD_CLR(s, set)                                                          \
  do {                                                                          \
    fd_set* fdset_ = (fd_set*)(set);                                            \
    for (u_int i_ = 0; i_ < fdset_->fd_count; i_++) {                           \
      if (fdset_->fd_array[i_] == (SOCKET)(s)) {                                \
        for (; i_ + 1 < fdset_->fd_count; i_++)                                 \
          fdset_->fd_array[i_] = fdset_->fd_array[i_ + 1];                      \
        fdset_->fd_count--;                                                     \
        break;                                                                  \
      }                                                                         \
    }                                                                           \
  } while (0)

struct in_addr {
  union {
    struct {
      u_char s_b1, s_b2, s_b3, s_b4;
    } S_un_b;
    struct {
      u_short s_w1, s_w2;
    } S_un_w;
    uint32_t S_addr;
  } S_un;
};
#define s_addr S_un.S_addr

struct sockaddr {
  u_short sa_family;
  char sa_data[14];
};
struct sockaddr_in {
  short sin_family;
  u_short sin_port;
  struct in_addr sin_addr;
  char sin_zero[8];
};
static_assert(sizeof(struct sockaddr_in) == 16, "IPv4 socket address layout");
typedef struct sockaddr SOCKADDR;
typedef struct sockaddr_in SOCKADDR_IN;

struct hostent {
  char* h_name;
  char** h_aliases;
  short h_addrtype;
  short h_length;
  char** h_addr_list;
};
#define h_addr h_addr_list[0]
typedef struct hostent HOSTENT;

#define AF_UNSPEC 0
#define AF_INET 2
#define PF_INET AF_INET
#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define IPPROTO_IP 0
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17

#define INADDR_ANY ((uint32_t)0x00000000)
#define INADDR_LOOPBACK ((uint32_t)0x7f000001)
#define INADDR_NONE ((uint32_t)0xffffffff)

#define SOL_SOCKET 0xffff
#define SO_REUSEADDR 0x0004
#define SO_KEEPALIVE 0x0008
#define SO_BROADCAST 0x0020
#define SO_SNDBUF 0x1001
#define SO_RCVBUF 0x1002
#define SO_ERROR 0x1007
#define SO_TYPE 0x1008
#define TCP_NODELAY 0x0001
#define IP_TOS 3

#define MSG_OOB 0x1
#define MSG_PEEK 0x2
#define SOMAXCONN 5

#define FIONBIO ((long)0x8004667EL)
#define FIONREAD ((long)0x4004667FL)

// Error codes (WSAGetLastError).
#define WSAEINTR 10004
#define WSAEBADF 10009
#define WSAEACCES 10013
#define WSAEFAULT 10014
#define WSAEINVAL 10022
#define WSAEMFILE 10024
#define WSAEWOULDBLOCK 10035
#define WSAEINPROGRESS 10036
#define WSAEALREADY 10037
#define WSAENOTSOCK 10038
#define WSAEDESTADDRREQ 10039
#define WSAEMSGSIZE 10040
#define WSAEPROTOTYPE 10041
#define WSAENOPROTOOPT 10042
#define WSAEPROTONOSUPPORT 10043
#define WSAESOCKTNOSUPPORT 10044
#define WSAEOPNOTSUPP 10045
#define WSAEAFNOSUPPORT 10047
#define WSAEADDRINUSE 10048
#define WSAEADDRNOTAVAIL 10049
#define WSAENETDOWN 10050
#define WSAENETUNREACH 10051
#define WSAECONNABORTED 10053
#define WSAECONNRESET 10054
#define WSAENOBUFS 10055
#define WSAEISCONN 10056
#define WSAENOTCONN 10057
#define WSAESHUTDOWN 10058
#define WSAETIMEDOUT 10060
#define WSAECONNREFUSED 10061
#define WSAEHOSTUNREACH 10065
#define WSASYSNOTREADY 10091
#define WSAVERNOTSUPPORTED 10092
#define WSANOTINITIALISED 10093
#define WSAHOST_NOT_FOUND 11001
#define WSATRY_AGAIN 11002
#define WSANO_RECOVERY 11003
#define WSANO_DATA 11004

// The host's gethostname (from <unistd.h>) would otherwise win overload resolution for
// a size_t length; the device's name is the one the system asks for.
#define gethostname cehost_ws_gethostname

int WSAStartup(WORD version, LPWSADATA data);
// The last WSACleanup closes every socket that is still open.
int WSACleanup(void);
int WSAGetLastError(void);
void WSASetLastError(int error);

SOCKET socket(int af, int type, int protocol);
int bind(SOCKET s, const struct sockaddr* name, int namelen);
int listen(SOCKET s, int backlog);
SOCKET accept(SOCKET s, struct sockaddr* addr, int* addrlen);
// A socket made non-blocking with FIONBIO answers WSAEWOULDBLOCK while the connection
// is being set up; select reports it writable once connected (SO_ERROR tells a failure).
int connect(SOCKET s, const struct sockaddr* name, int namelen);
int send(SOCKET s, const char* buf, int len, int flags);
int sendto(SOCKET s, const char* buf, int len, int flags, const struct sockaddr* to, int tolen);
int recv(SOCKET s, char* buf, int len, int flags);
// A datagram larger than len fails with WSAEMSGSIZE (the first len bytes are in buf and
// the datagram is consumed); it is never handed over cut as if it were whole.
int recvfrom(SOCKET s, char* buf, int len, int flags, struct sockaddr* from, int* fromlen);
int closesocket(SOCKET s);
int setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen);
int getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen);
int getsockname(SOCKET s, struct sockaddr* name, int* namelen);
int ioctlsocket(SOCKET s, long cmd, u_long* argp);
// A select also ends, with 0 and empty sets, when a socket of this process is closed or
// cehost::select_wake() is called; see there. A caller that selects until a socket is ready
// selects again then. A time-out is device time: a step or new rate of the device clock
// moves its end.
int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds,
           const struct timeval* timeout);

// The device's host name (device setting "hostname", default "handset").
int gethostname(char* name, int namelen);
// The device's own name gives its own address; then the device's hosts table; then the
// host's resolver (IPv4). The answer lives in a per-thread buffer until the next call.
struct hostent* gethostbyname(const char* name);
unsigned long inet_addr(const char* cp);
char* inet_ntoa(struct in_addr in);

inline u_short htons(u_short v) { return (u_short)((v << 8) | (v >> 8)); }
inline u_short ntohs(u_short v) { return htons(v); }
inline uint32_t htonl(uint32_t v) { return __builtin_bswap32(v); }
inline uint32_t ntohl(uint32_t v) { return __builtin_bswap32(v); }

namespace cehost {

// Ends every select that is in progress in this process, and makes the next select without
// time-out of every other thread return 0 at once, so that a thread that edits a socket set
// which another thread is selecting on gets it seen without traffic.
void select_wake();

// Makes the calling thread's next select, with a time-out or without, return 0 with empty sets
// at once when a wake-up (select_wake, a socket closed) came between this call and that select.
// A timed select otherwise takes only the wake-ups during it. A thread that looks at a run flag
// and a socket set edited by others and then selects calls this before it looks: a stop or an
// edit woken between its look and its select is then seen without waiting out the time-out.
// Only that one select of the calling thread is changed; no other thread's.
void select_wake_mark();

// The device's network settings, kept in $CEHOST_ROOT/network as "key value" lines:
// "address" (the own IPv4 address, dotted; none means no network) and "hostname".
std::string own_address();
bool set_own_address(std::string_view dotted);
std::string host_name();

// What this process's sockets carry, for a tool that shows its own traffic as a capture
// would: every datagram, and every piece of a stream, sent (told as it is handed over, before
// any answer to it) or received.
struct WireRecord {
  bool sent;          // false: received
  bool stream;        // TCP: a piece as written or read, not a whole message
  SOCKET socket;
  sockaddr_in peer;   // the far end
  const char* data;
  int length;
};
typedef void (*WireTap)(const WireRecord* record);
// Installs the tap (null removes it). It runs on the thread that moved the bytes, before the
// call returns, and must not call the sockets itself.
void wire_tap(WireTap tap);

}  // namespace cehost

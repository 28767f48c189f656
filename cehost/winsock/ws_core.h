// Bridge between the Winsock entry points (which cannot see the host's socket headers)
// and their implementation over POSIX sockets (which cannot see winsock2.h). Socket
// addresses cross it as raw bytes: the Winsock and host IPv4 layouts are the same.
#pragma once
#include <cstdint>
#include <string>

namespace cehost::ws {

// Sets the calling thread's last error (WSAGetLastError and GetLastError read it).
void fail(int wsaError);
bool started();  // sets WSANOTINITIALISED when not
int startup();
int cleanup();

uint32_t open(int af, int type, int protocol);
int bind(uint32_t s, const void* addr, int len);
int listen(uint32_t s, int backlog);
uint32_t accept(uint32_t s, void* addr, int* len);
int connect(uint32_t s, const void* addr, int len);
int send(uint32_t s, const char* buf, int len, int flags, const void* to, int tolen);
int recv(uint32_t s, char* buf, int len, int flags, void* from, int* fromlen);
int close(uint32_t s);
int setsockopt(uint32_t s, int level, int name, const char* value, int len);
int getsockopt(uint32_t s, int level, int name, char* value, int* len);
int getsockname(uint32_t s, void* addr, int* len);
int ioctl(uint32_t s, long cmd, unsigned long* arg);

// One set of select: its count and sockets, edited in place to the ready ones.
struct SelectSet {
  uint32_t* count;
  uint32_t* sockets;
};
int select(SelectSet* read, SelectSet* write, SelectSet* except, const long* timeoutMs);
void wake_selects();
void mark_wakes();  // see cehost::select_wake_mark

// Called with each piece of traffic that passes (see cehost::wire_tap); `peer` is a host
// sockaddr_in.
using WireHook = void (*)(bool sent, bool stream, uint32_t socket, const void* peer, const char* data, int length);
void set_wire_hook(WireHook hook);

// Name resolution: fills up to `max` IPv4 addresses (network order); returns how many,
// 0 with the last error set when the name is unknown. `canonical` gets the name found.
int resolve(const char* name, uint32_t* addrs, int max, std::string* canonical);
uint32_t parse_dotted(const char* text);  // INADDR_NONE (all ones) when not an address
std::string format_dotted(uint32_t addr);
std::string setting(const char* key);
bool set_setting(const char* key, const std::string& value);

}  // namespace cehost::ws

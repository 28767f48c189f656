// Host (POSIX) socket steps that a test cannot take through the platform's Winsock.
#pragma once

namespace imstest {

// Binds a UDP socket with address reuse to ip:port, as user `uid` in a child process when
// `uid` differs from the test's own. Returns 0 when the bind succeeded, else its errno.
int bind_udp_reusing(const char* ip, unsigned short port, unsigned uid);

// Holds ip:port with a plain socket (UDP, or a TCP listener) until the holder is destroyed,
// so that a program under test finds the port taken. ok() tells whether the bind succeeded.
class PortHolder {
 public:
  PortHolder(const char* ip, unsigned short port, bool tcp);
  ~PortHolder();
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace imstest

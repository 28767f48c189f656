// Host (POSIX) socket steps that a test cannot take through the platform's Winsock.
#pragma once

namespace imstest {

// Binds a UDP socket with address reuse to ip:port, as user `uid` in a child process when
// `uid` differs from the test's own. Returns 0 when the bind succeeded, else its errno.
int bind_udp_reusing(const char* ip, unsigned short port, unsigned uid);

}  // namespace imstest

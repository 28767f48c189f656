/*
 * Passes UDP datagrams between two endpoints, dropping and delaying the RTP ones on the way to
 * imitate a poor network. Each direction has its own leg, an even RTP port and the RTCP port above
 * it. start binds both legs and launches a thread running loop, which queues arrivals with a due
 * time and sends them when it comes; stop ends the thread and closes the sockets.
 */
#include "veloop_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <vector>

namespace veloop {

namespace {

// Port 0 lets the system choose a free port, which port_of then reads back.
int bind_udp(const std::string& address, int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int port_of(int fd) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  return getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 ? ntohs(local.sin_port) : 0;
}

// Binds an even port and its neighbour; fds get both, -1 when none was found.
bool bind_pair(const std::string& address, int fds[2]) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int probe = bind_udp(address, 0);
    if (probe < 0) return false;
    // Clearing the lowest bit turns 40001 into 40000. The probe is closed first because it may
    // hold one of the two ports wanted, and another process can take either in between, hence the
    // repeated attempts.
    const int even = port_of(probe) & ~1;
    close(probe);
    if (even < 1024) continue;
    fds[0] = bind_udp(address, even);
    fds[1] = fds[0] >= 0 ? bind_udp(address, even + 1) : -1;
    if (fds[0] >= 0 && fds[1] >= 0) return true;
    if (fds[0] >= 0) close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
  }
  return false;
}

double now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

// due is in now_ms() milliseconds. The bytes are copied because the receive buffer is reused for
// the next datagram.
struct Pending {
  double due;
  int fd;
  sockaddr_in to;
  std::vector<uint8_t> bytes;
};

}  // namespace

// Both sockets are closed before returning, so the pair is free at that moment but not reserved.
// The result is the even port, or 0 on failure.
int free_port_pair(const std::string& address) {
  int fds[2];
  if (!bind_pair(address, fds)) return 0;
  const int port = port_of(fds[0]);
  close(fds[0]);
  close(fds[1]);
  return port;
}

bool Relay::start(const std::string& address, const Endpoint& a, const Endpoint& b, double lossPercent,
                  int jitterMs, uint32_t seed, std::string* error) {
  address_ = address;
  // The targets are crossed: whatever reaches leg 0 goes to b, and whatever reaches leg 1 goes to
  // a.
  target_[0] = b;
  target_[1] = a;
  for (int leg = 0; leg < 2; ++leg) {
    if (!bind_pair(address, fd_[leg])) {
      *error = "cannot bind the relay's ports on " + address;
      stop();
      return false;
    }
    legPort_[leg] = port_of(fd_[leg][0]);
  }
  // Must be cleared before the thread starts, or after an earlier stop() the loop would end at
  // once.
  stopping_ = false;
  thread_ = std::thread([this, lossPercent, jitterMs, seed] { loop(lossPercent, jitterMs, seed); });
  return true;
}

void Relay::stop() {
  stopping_ = true;
  // The join comes before the closes because the loop still polls and sends on these sockets.
  // Datagrams still queued are discarded.
  if (thread_.joinable()) thread_.join();
  for (auto& leg : fd_) {
    for (int& fd : leg) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
  }
}

void Relay::loop(double lossPercent, int jitterMs, uint32_t seed) {
  // One sequence per direction, so each direction's losses depend only on its own packets.
  std::mt19937 random[2] = {std::mt19937(seed), std::mt19937(seed + 1)};
  std::uniform_real_distribution<double> percent(0.0, 100.0);
  std::uniform_int_distribution<int> delay(0, jitterMs);
  std::vector<Pending> pending;
  uint8_t datagram[2048];
  while (!stopping_) {
    const double now = now_ms();
    // Sends what is due, earliest first.
    std::sort(pending.begin(), pending.end(), [](const Pending& x, const Pending& y) { return x.due < y.due; });
    size_t sent = 0;
    for (; sent < pending.size() && pending[sent].due <= now; ++sent) {
      const Pending& p = pending[sent];
      sendto(p.fd, p.bytes.data(), p.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&p.to), sizeof p.to);
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<long>(sent));
    // The 20 ms cap bounds how long stop() waits for the loop to notice the flag; an earlier due
    // time shortens it.
    int wait = 20;
    if (!pending.empty()) wait = std::max(0, std::min(wait, static_cast<int>(pending.front().due - now)));
    pollfd fds[4];
    // Indices 0 and 1 are leg 0's RTP and RTCP sockets, 2 and 3 those of leg 1.
    for (int i = 0; i < 4; ++i) fds[i] = {fd_[i / 2][i % 2], POLLIN, 0};
    if (poll(fds, 4, wait) <= 0) continue;
    for (int i = 0; i < 4; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      const int leg = i / 2;
      const bool rtcp = i % 2 == 1;
      for (;;) {
        const ssize_t got = recv(fds[i].fd, datagram, sizeof datagram, MSG_DONTWAIT);
        if (got < 0) break;
        Pending p{now_ms(), fds[i].fd, {}, std::vector<uint8_t>(datagram, datagram + got)};
        p.to.sin_family = AF_INET;
        p.to.sin_port = htons(static_cast<uint16_t>(target_[leg].port + (rtcp ? 1 : 0)));
        inet_pton(AF_INET, target_[leg].address.c_str(), &p.to.sin_addr);
        if (!rtcp) {
          // The draw lies in [0, 100), so 0 percent drops nothing and 100 drops every RTP packet.
          // RTCP takes no draw and so does not shift the sequence.
          if (percent(random[leg]) < lossPercent) {
            dropped_++;
            continue;
          }
          // Separate delays can reorder packets: one arriving at 0 ms and delayed 45 leaves after
          // one arriving at 20 ms and delayed 5.
          if (jitterMs > 0) p.due += delay(random[leg]);
        }
        pending.push_back(std::move(p));
      }
    }
  }
}

}  // namespace veloop

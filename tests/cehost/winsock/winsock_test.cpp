#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cehost/host.h"
#include "device_helpers.h"
#include "hang_bound.h"
#include "proc_counts.h"
#include "stepped_clock.h"
#include "test_support.h"
#include "winsock_helpers.h"
#include "windows.h"
#include "winsock2.h"

namespace {

using imstest::address;
using imstest::bound_udp;

int send_to(SOCKET s, const std::string& data, const char* ip, u_short port) {
  sockaddr_in to = address(ip, port);
  return sendto(s, data.data(), (int)data.size(), 0, (sockaddr*)&to, sizeof(to));
}

bool readable(SOCKET s, long ms) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  return select(0, &set, nullptr, nullptr, &tv) == 1 && FD_ISSET(s, &set);
}

class Winsock : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    EXPECT_EQ(data.wVersion, MAKEWORD(2, 2));
  }
  void TearDown() override { EXPECT_EQ(WSACleanup(), 0); }
};

}  // namespace

TEST(WinsockStartup, CallsBeforeStartupFailWithNotInitialised) {
  EXPECT_EQ(socket(AF_INET, SOCK_DGRAM, 0), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
  EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
  WSADATA data;
  EXPECT_EQ(WSAStartup(MAKEWORD(1, 1), &data), WSAVERNOTSUPPORTED);
}

TEST(WinsockStartup, LastCleanupClosesOpenSocketsAndFreesTheirPorts) {
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  SOCKET s = bound_udp("127.0.3.1", 41001);
  ASSERT_EQ(WSACleanup(), 0);  // not the last one: the socket stays
  EXPECT_EQ(send_to(s, "x", "127.0.3.1", 41001), 1);
  ASSERT_EQ(WSACleanup(), 0);
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  EXPECT_EQ(closesocket(s), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  SOCKET again = bound_udp("127.0.3.1", 41001);
  EXPECT_EQ(closesocket(again), 0);
  EXPECT_EQ(WSACleanup(), 0);
}

TEST(WinsockFdSet, HasTheWinsockLayoutAndRules) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(7, &set);
  FD_SET(7, &set);
  FD_SET(9, &set);
  EXPECT_EQ(set.fd_count, 2u);
  for (SOCKET s = 100; s < 200; s++) FD_SET(s, &set);
  EXPECT_EQ(set.fd_count, (u_int)FD_SETSIZE);
  EXPECT_FALSE(FD_ISSET(199, &set));
  FD_CLR(7, &set);
  EXPECT_EQ(set.fd_count, (u_int)FD_SETSIZE - 1);
  EXPECT_EQ(set.fd_array[0], 9u);
  EXPECT_FALSE(FD_ISSET(7, &set));
  EXPECT_EQ(offsetof(fd_set, fd_array), 4u);
}

TEST_F(Winsock, DatagramLargerThanTheBufferIsAnErrorNeverACutMessage) {
  SOCKET rx = bound_udp("127.0.3.1", 41002);
  SOCKET tx = bound_udp("127.0.3.2", 41002);
  ASSERT_EQ(send_to(tx, std::string(2001, 'a'), "127.0.3.1", 41002), 2001);
  ASSERT_EQ(send_to(tx, std::string(2000, 'b'), "127.0.3.1", 41002), 2000);
  char buf[2000];
  sockaddr_in from{};
  int fromLen = sizeof(from);
  ASSERT_TRUE(readable(rx, 5000));
  EXPECT_EQ(recvfrom(rx, buf, sizeof(buf), 0, (sockaddr*)&from, &fromLen), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEMSGSIZE);
  // The oversized datagram is consumed; the next one fits exactly and comes whole.
  ASSERT_TRUE(readable(rx, 5000));
  EXPECT_EQ(recvfrom(rx, buf, sizeof(buf), 0, (sockaddr*)&from, &fromLen), 2000);
  EXPECT_EQ(buf[1999], 'b');
  EXPECT_STREQ(inet_ntoa(from.sin_addr), "127.0.3.2");
  EXPECT_EQ(ntohs(from.sin_port), 41002);
  closesocket(rx);
  closesocket(tx);
}

TEST_F(Winsock, NonBlockingConnectCompletesThroughSelect) {
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a = address("127.0.3.1", 41003);
  int one = 1;
  ASSERT_EQ(setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, (const char*)&one, sizeof(one)), 0);
  ASSERT_EQ(bind(listener, (sockaddr*)&a, sizeof(a)), 0);
  ASSERT_EQ(listen(listener, 5), 0);

  SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  u_long nonBlocking = 1;
  ASSERT_EQ(ioctlsocket(client, FIONBIO, &nonBlocking), 0);
  int rc = connect(client, (sockaddr*)&a, sizeof(a));
  if (rc == SOCKET_ERROR) {
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
  }
  fd_set writable;
  FD_ZERO(&writable);
  FD_SET(client, &writable);
  timeval tv{5, 0};
  ASSERT_EQ(select(0, nullptr, &writable, nullptr, &tv), 1);
  int error = -1, len = sizeof(error);
  ASSERT_EQ(getsockopt(client, SOL_SOCKET, SO_ERROR, (char*)&error, &len), 0);
  EXPECT_EQ(error, 0);

  sockaddr_in peer{};
  int peerLen = sizeof(peer);
  SOCKET served = accept(listener, (sockaddr*)&peer, &peerLen);
  ASSERT_NE(served, INVALID_SOCKET);
  EXPECT_EQ(send(client, "hello", 5, 0), 5);
  char buf[16] = {};
  ASSERT_TRUE(readable(served, 5000));
  EXPECT_EQ(recv(served, buf, sizeof(buf), 0), 5);
  EXPECT_STREQ(buf, "hello");
  closesocket(client);
  ASSERT_TRUE(readable(served, 5000));
  EXPECT_EQ(recv(served, buf, sizeof(buf), 0), 0);  // orderly close
  closesocket(served);
  closesocket(listener);
}

TEST_F(Winsock, RefusedNonBlockingConnectIsReportedInTheExceptionSet) {
  SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  u_long nonBlocking = 1;
  ASSERT_EQ(ioctlsocket(client, FIONBIO, &nonBlocking), 0);
  sockaddr_in a = address("127.0.3.1", 41004);  // nobody listens
  int rc = connect(client, (sockaddr*)&a, sizeof(a));
  if (rc == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) {
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(client, &writable);
    FD_SET(client, &failed);
    timeval tv{5, 0};
    ASSERT_EQ(select(0, nullptr, &writable, &failed, &tv), 1);
    EXPECT_TRUE(FD_ISSET(client, &failed));
    int error = 0, len = sizeof(error);
    ASSERT_EQ(getsockopt(client, SOL_SOCKET, SO_ERROR, (char*)&error, &len), 0);
    EXPECT_EQ(error, WSAECONNREFUSED);
  } else {
    EXPECT_EQ(rc, SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
  }
  closesocket(client);
}

TEST_F(Winsock, ErrorsOfBadCalls) {
  SOCKET s = bound_udp("127.0.3.1", 41005);
  SOCKET clash = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = address("127.0.3.1", 41005);
  EXPECT_EQ(bind(clash, (sockaddr*)&a, sizeof(a)), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
  EXPECT_EQ(bind(clash, (sockaddr*)&a, 8), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
  EXPECT_EQ(listen(s, 5), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEOPNOTSUPP);
  int value = 1;
  EXPECT_EQ(setsockopt(s, SOL_SOCKET, 0x7777, (const char*)&value, sizeof(value)), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOPROTOOPT);
  EXPECT_EQ(socket(AF_UNSPEC, SOCK_DGRAM, 0), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);

  EXPECT_EQ(closesocket(s), 0);
  EXPECT_EQ(closesocket(s), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  timeval tv{0, 0};
  EXPECT_EQ(select(0, &set, nullptr, nullptr, &tv), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  FD_ZERO(&set);
  EXPECT_EQ(select(0, &set, nullptr, nullptr, &tv), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  closesocket(clash);
}

TEST_F(Winsock, BlockingReceiveEndsWhenAnotherThreadClosesTheSocket) {
  SOCKET s = bound_udp("127.0.3.1", 41006);
  std::atomic<int> result{0}, error{0};
  std::atomic<pid_t> readerId{0};
  std::thread reader([&] {
    char buf[64];
    readerId = static_cast<pid_t>(syscall(SYS_gettid));
    result = recv(s, buf, sizeof(buf), 0);
    error = WSAGetLastError();
  });
  // The close must find the reader asleep in its receive, however slow the machine: asleep,
  // and not in a futex wait (the socket table's lock, taken before the receive).
  ASSERT_TRUE(imstest::eventually(
      [&] { return readerId && imstest::thread_blocked(readerId) && !imstest::thread_in_futex_wait(readerId); },
      imstest::kHangMs, 1000));
  EXPECT_EQ(closesocket(s), 0);
  reader.join();
  EXPECT_EQ(result, SOCKET_ERROR);
  EXPECT_EQ(error, WSAEINTR);
}

// A thread selects without time-out on a copy of a shared set, as the stack's polling
// thread does; sockets added to or closed in the set by another thread are seen at once.
TEST_F(Winsock, SelectWithoutTimeOutSeesSetChangesOfOtherThreads) {
  std::mutex lock;
  std::condition_variable changed;
  fd_set shared;
  FD_ZERO(&shared);
  SOCKET first = bound_udp("127.0.3.1", 41007);
  FD_SET(first, &shared);
  std::atomic<bool> run{true};
  std::atomic<int> wakeups{0};
  SOCKET seen = INVALID_SOCKET;

  std::thread poller([&] {
    while (run) {
      fd_set copy;
      {
        std::lock_guard<std::mutex> guard(lock);
        copy = shared;
      }
      int n = copy.fd_count ? select(0, &copy, nullptr, nullptr, nullptr) : 0;
      wakeups++;
      std::lock_guard<std::mutex> guard(lock);
      for (u_int i = 0; n > 0 && i < copy.fd_count; i++) {
        char buf[64];
        if (recv(copy.fd_array[i], buf, sizeof(buf), 0) > 0) seen = copy.fd_array[i];
      }
      changed.notify_all();
    }
  });

  SOCKET second = bound_udp("127.0.3.1", 41008);
  {
    std::lock_guard<std::mutex> guard(lock);
    FD_SET(second, &shared);
  }
  cehost::select_wake();
  SOCKET tx = bound_udp("127.0.3.2", 41008);
  ASSERT_EQ(send_to(tx, "ping", "127.0.3.1", 41008), 4);
  {
    std::unique_lock<std::mutex> guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(10), [&] { return seen == second; }));
  }

  // Closing a socket that the poller selects on ends its select too.
  {
    std::lock_guard<std::mutex> guard(lock);
    FD_ZERO(&shared);
    FD_SET(first, &shared);
  }
  int before = wakeups;
  EXPECT_EQ(closesocket(second), 0);
  {
    std::unique_lock<std::mutex> guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(10), [&] { return wakeups > before; }));
  }
  run = false;
  EXPECT_EQ(closesocket(first), 0);
  poller.join();
  closesocket(tx);
}

namespace {

// One timed select for reading on `s`, made by a thread of its own once told to start, after
// `before` (run on that thread).
class TimedSelect {
 public:
  TimedSelect(SOCKET s, long timeoutMs, std::function<void()> before = nullptr) {
    thread_ = std::thread([this, s, timeoutMs, before] {
      tid_ = syscall(SYS_gettid);
      go_.get_future().wait();
      if (before) before();
      fd_set set;
      FD_ZERO(&set);
      FD_SET(s, &set);
      timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
      began_ = cehost::clock_ms();
      result_ = select(0, &set, nullptr, nullptr, &tv);
      ended_ = cehost::clock_ms();
      count_ = set.fd_count;
      reported_ = FD_ISSET(s, &set);
      done_ = true;
    });
    EXPECT_TRUE(imstest::eventually([this] { return tid_ != 0; }, imstest::kHangMs, 100));
  }
  ~TimedSelect() { thread_.join(); }
  long tid() const { return tid_; }
  void start() { go_.set_value(); }
  bool done() const { return done_; }
  bool wait_done() const { return imstest::eventually([this] { return done(); }, imstest::kHangMs, 100); }
  // Read once done():
  int result() const { return result_; }
  u_int count() const { return count_; }
  bool reported() const { return reported_; }
  uint64_t device_ms() const { return ended_ - began_; }  // device time the select took

 private:
  std::atomic<long> tid_{0};
  std::promise<void> go_;
  std::atomic<bool> done_{false};
  int result_ = -2;
  u_int count_ = 0;
  bool reported_ = false;
  uint64_t began_ = 0, ended_ = 0;
  std::thread thread_;
};

}  // namespace

// A timed select waits for its time-out on the device clock: held still and stepped, the clock
// ends the select at the step that reaches the time-out, and not before (a datagram that comes
// just before the end is reported, not a time-out).
TEST_F(Winsock, TimedSelectEndsWhenTheDeviceClockReachesItsTimeOut) {
  constexpr long kTimeoutMs = 2000;
  constexpr uint32_t kStepMs = 100;
  SOCKET rx = bound_udp("127.0.3.1", 41010);
  SOCKET tx = bound_udp("127.0.3.2", 41010);
  {
    TimedSelect waiting(rx, kTimeoutMs);
    imstest::SteppedClock clock(getpid(), waiting.tid(), kStepMs);
    waiting.start();
    ASSERT_TRUE(clock.run(kTimeoutMs - kStepMs));
    EXPECT_FALSE(waiting.done());
    ASSERT_EQ(send_to(tx, "ping", "127.0.3.1", 41010), 4);
    ASSERT_TRUE(waiting.wait_done());
    EXPECT_EQ(waiting.result(), 1);
    EXPECT_TRUE(waiting.reported());
    EXPECT_LT(waiting.device_ms(), (uint64_t)kTimeoutMs);
    char buf[16];
    EXPECT_EQ(recv(rx, buf, sizeof(buf), 0), 4);
  }
  {
    TimedSelect waiting(rx, kTimeoutMs);
    imstest::SteppedClock clock(getpid(), waiting.tid(), kStepMs);
    waiting.start();
    ASSERT_TRUE(clock.until([&] { return waiting.done(); }, 5 * kTimeoutMs)) << "the select did not end";
    EXPECT_EQ(waiting.result(), 0);
    EXPECT_EQ(waiting.count(), 0u);
    EXPECT_GE(waiting.device_ms(), (uint64_t)kTimeoutMs);
    EXPECT_LE(waiting.device_ms(), (uint64_t)(kTimeoutMs + kStepMs));
  }
  closesocket(rx);
  closesocket(tx);
}

// A timed select ends, with 0 and an empty set, at a wake-up of the process's selects (a socket
// set edited, a socket closed), as one without time-out does, however long its time-out.
TEST_F(Winsock, TimedSelectEndsAtAWakeUp) {
  struct Case {
    const char* name;
    std::function<void()> wake;
  };
  const Case cases[] = {
      {"select_wake", [] { cehost::select_wake(); }},
      {"a socket closed", [] { closesocket(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP)); }},
  };
  SOCKET rx = bound_udp("127.0.3.1", 41011);
  SOCKET tx = bound_udp("127.0.3.2", 41011);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimedSelect waiting(rx, 3600L * 1000);
    waiting.start();
    // Woken again until it ends: a wake-up before the select began is not one during it.
    const bool ended = imstest::eventually(
        [&] {
          c.wake();
          return waiting.done();
        },
        imstest::kHangMs, 1000);
    if (!ended) {
      ADD_FAILURE() << "the select did not end at the wake-up";
      send_to(tx, "end", "127.0.3.1", 41011);  // ends it, so that its thread can be joined
      ASSERT_TRUE(waiting.wait_done());
      char buf[16];
      recv(rx, buf, sizeof(buf), 0);
      continue;
    }
    EXPECT_EQ(waiting.result(), 0);
    EXPECT_EQ(waiting.count(), 0u);
  }
  closesocket(rx);
  closesocket(tx);
}

// A thread that marked the wake-ups takes, in its next select, timed too, a wake-up that came
// after the mark, at once; a wake-up before the mark, a later select of the thread and the
// selects of other threads are as without the mark. Shown on a held clock with a datagram
// waiting: a select that takes a wake-up returns 0 at once, one that does not reports the
// datagram.
TEST_F(Winsock, AMarkedThreadsNextSelectTakesTheWakeUpsSinceTheMark) {
  struct Case {
    const char* name;
    std::function<void()> before;  // on the selecting thread, before its select
    int result;
  };
  SOCKET rx = bound_udp("127.0.3.1", 41012);
  SOCKET tx = bound_udp("127.0.3.2", 41012);
  const Case cases[] = {
      {"a wake-up after the mark", [] { cehost::select_wake_mark(), cehost::select_wake(); }, 0},
      {"a socket closed after the mark",
       [] { cehost::select_wake_mark(), closesocket(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP)); }, 0},
      {"a wake-up before the mark", [] { cehost::select_wake(), cehost::select_wake_mark(); }, 1},
      {"a select between the mark and the one timed",
       [rx] {
         cehost::select_wake_mark();
         cehost::select_wake();
         fd_set set;
         FD_ZERO(&set);
         FD_SET(rx, &set);
         timeval none{0, 0};
         EXPECT_EQ(select(0, &set, nullptr, nullptr, &none), 0) << "the first select after the mark";
         cehost::select_wake();
       },
       1},
      {"another thread marked", [] { std::thread([] { cehost::select_wake_mark(); }).join(), cehost::select_wake(); }, 1},
  };
  const double rate = cehost::clock_rate();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(send_to(tx, "x", "127.0.3.1", 41012), 1);
    cehost::clock_set_rate(1e-9);
    {
      TimedSelect waiting(rx, 200, c.before);
      waiting.start();
      const bool ended = waiting.wait_done();
      cehost::clock_set_rate(rate);  // a select still waiting ends at its time-out
      ASSERT_TRUE(ended || waiting.wait_done());
      EXPECT_TRUE(ended) << "the select waited for the device clock to move";
      EXPECT_EQ(waiting.result(), c.result);
      EXPECT_EQ(waiting.reported(), c.result == 1);
    }
    char buf[16];
    EXPECT_EQ(recv(rx, buf, sizeof(buf), 0), 1);
  }
  closesocket(rx);
  closesocket(tx);
}

TEST_F(Winsock, NamesComeFromTheDeviceThenTheResolver) {
  char name[64];
  ASSERT_EQ(gethostname(name, sizeof(name)), 0);
  EXPECT_STREQ(name, "handset");
  EXPECT_EQ(gethostname(name, 3), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);

  // Without an own address the device's own name does not resolve.
  EXPECT_EQ(gethostbyname("handset"), nullptr);
  ASSERT_TRUE(cehost::set_own_address("127.0.3.9"));
  EXPECT_EQ(cehost::own_address(), "127.0.3.9");
  EXPECT_FALSE(cehost::set_own_address("not-an-address"));
  hostent* own = gethostbyname(name);
  ASSERT_NE(own, nullptr);
  EXPECT_STREQ(inet_ntoa(*(in_addr*)own->h_addr_list[0]), "127.0.3.9");

  {
    std::ofstream hosts(imstest::test_root() + "/hosts");
    hosts << "# device hosts\n127.0.3.20 proxy.example.net proxy\n127.0.3.21 proxy.example.net\n"
          << "bogus other.example.net\n";
  }
  struct Case {
    const char* name;
    const char* first;  // null: does not resolve
    int count;
  } cases[] = {
      {"proxy.example.net", "127.0.3.20", 2},
      {"PROXY", "127.0.3.20", 1},
      {"127.0.3.30", "127.0.3.30", 1},
      {"other.example.net.invalid", nullptr, 0},
      {"nowhere.invalid", nullptr, 0},
      {"localhost", "127.0.0.1", 1},
  };
  for (const Case& c : cases) {
    hostent* h = gethostbyname(c.name);
    if (!c.first) {
      EXPECT_EQ(h, nullptr) << c.name;
      EXPECT_EQ(WSAGetLastError(), WSAHOST_NOT_FOUND) << c.name;
      continue;
    }
    ASSERT_NE(h, nullptr) << c.name;
    EXPECT_EQ(h->h_addrtype, AF_INET);
    EXPECT_EQ(h->h_length, 4);
    EXPECT_STREQ(inet_ntoa(*(in_addr*)h->h_addr), c.first) << c.name;
    int count = 0;
    while (h->h_addr_list[count]) count++;
    EXPECT_GE(count, c.count) << c.name;
  }
}

namespace {

// The read calls this thread has made so far.
long thread_reads() {
  std::ifstream io("/proc/thread-self/io");
  std::string word;
  long count = -1;
  while (io >> word)
    if (word == "syscr:") io >> count;
  return count;
}

// Whether the own address is answered without reading a file (from what was read before).
bool own_address_kept() {
  const long first = thread_reads();
  const long look = thread_reads() - first;  // what a look at the count costs
  const long before = thread_reads();
  cehost::own_address();
  return thread_reads() - before == look;
}

void write_network(const std::string& text) { std::ofstream(imstest::test_root() + "/network") << text; }

}  // namespace

// The network settings are read once and kept while the file stays as it was: each way of
// changing it is seen at the next look-up, by the own address, the host name and its address.
TEST_F(Winsock, NetworkSettingsAreKeptUntilTheFileChanges) {
  const std::string path = imstest::test_root() + "/network";
  const std::string first = "address 127.0.3.7\nhostname handset\n";
  struct Case {
    const char* change;
    std::function<void()> apply;
    const char* address;  // the own address after it, "" for none
    const char* name;     // the host name after it
  } cases[] = {
      {"set through the device", [] { EXPECT_TRUE(cehost::set_own_address("127.0.3.8")); }, "127.0.3.8", "handset"},
      {"written again in place, same size", [] { write_network("address 127.0.3.8\nhostname handset\n"); },
       "127.0.3.8", "handset"},
      {"written again in place, same size and modification time",
       [&] {
         struct stat was {};
         ASSERT_EQ(stat(path.c_str(), &was), 0);
         write_network("address 127.0.3.8\nhostname handset\n");
         const timespec times[2] = {was.st_atim, was.st_mtim};
         ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       },
       "127.0.3.8", "handset"},
      {"host name changed", [] { write_network("address 127.0.3.7\nhostname phone00\n"); }, "127.0.3.7", "phone00"},
      {"removed", [&] { unlink(path.c_str()); }, "", "handset"},
  };
  for (const Case& c : cases) {
    write_network(first);
    EXPECT_EQ(cehost::own_address(), "127.0.3.7") << c.change;
    // Kept once the file is old enough to be told apart from a change made after the read.
    ASSERT_TRUE(imstest::eventually(own_address_kept, imstest::kHangMs, 20000)) << c.change;

    c.apply();
    EXPECT_EQ(cehost::own_address(), c.address) << c.change;
    char name[64] = "";
    ASSERT_EQ(gethostname(name, sizeof name), 0) << c.change;
    EXPECT_STREQ(name, c.name) << c.change;
    hostent* own = gethostbyname(name);
    if (*c.address == '\0') {
      EXPECT_EQ(own, nullptr) << c.change;
    } else {
      ASSERT_NE(own, nullptr) << c.change;
      EXPECT_STREQ(inet_ntoa(*(in_addr*)own->h_addr_list[0]), c.address) << c.change;
    }
  }
  unlink(path.c_str());
}

TEST(WinsockAddresses, TextAndByteOrder) {
  EXPECT_EQ(inet_addr("127.0.3.1"), htonl(0x7F000301u));
  EXPECT_EQ(inet_addr("not an address"), INADDR_NONE);
  EXPECT_EQ(inet_addr(""), INADDR_NONE);
  in_addr a;
  a.s_addr = htonl(0xC0A80001u);
  EXPECT_STREQ(inet_ntoa(a), "192.168.0.1");
  EXPECT_EQ(htons(0x1234), 0x3412);
  EXPECT_EQ(ntohs(htons(5060)), 5060);
}

namespace {

struct Tapped {
  bool sent, stream;
  std::string peer, data;
};
std::mutex g_tappedLock;
std::vector<Tapped> g_tapped;

void keep_tapped(const cehost::WireRecord* record) {
  std::lock_guard<std::mutex> guard(g_tappedLock);
  g_tapped.push_back({record->sent, record->stream,
                      std::string(inet_ntoa(record->peer.sin_addr)) + ":" + std::to_string(ntohs(record->peer.sin_port)),
                      std::string(record->data, static_cast<size_t>(record->length))});
}

}  // namespace

// The wire tap sees each datagram and each stream piece with its far end, in both
// directions; a peek is not a receipt, and once removed it sees nothing.
TEST_F(Winsock, WireTapSeesWhatPassesWithItsFarEnd) {
  g_tapped.clear();
  cehost::wire_tap(keep_tapped);
  SOCKET rx = bound_udp("127.0.3.1", 41020);
  SOCKET tx = bound_udp("127.0.3.2", 41021);
  ASSERT_EQ(send_to(tx, "ping", "127.0.3.1", 41020), 4);
  char buf[64];
  ASSERT_TRUE(readable(rx, 5000));
  EXPECT_EQ(recv(rx, buf, sizeof buf, MSG_PEEK), 4);
  EXPECT_EQ(recv(rx, buf, sizeof buf, 0), 4);

  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a = address("127.0.3.1", 41022);
  ASSERT_EQ(bind(listener, (sockaddr*)&a, sizeof a), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  // A port of the system's choice: the connection's end closes first and stays in TIME_WAIT,
  // so a fixed port would refuse a second run of this test within a minute.
  sockaddr_in own = address("127.0.3.2", 0);
  ASSERT_EQ(bind(client, (sockaddr*)&own, sizeof own), 0);
  int ownSize = sizeof own;
  ASSERT_EQ(getsockname(client, (sockaddr*)&own, &ownSize), 0);
  const std::string clientEnd = "127.0.3.2:" + std::to_string(ntohs(own.sin_port));
  ASSERT_EQ(connect(client, (sockaddr*)&a, sizeof a), 0);
  SOCKET served = accept(listener, nullptr, nullptr);
  ASSERT_EQ(send(client, "stream", 6, 0), 6);
  ASSERT_TRUE(readable(served, 5000));
  EXPECT_EQ(recv(served, buf, sizeof buf, 0), 6);
  cehost::wire_tap(nullptr);
  ASSERT_EQ(send_to(tx, "unseen", "127.0.3.1", 41020), 6);

  std::lock_guard<std::mutex> guard(g_tappedLock);
  ASSERT_EQ(g_tapped.size(), 4u);
  const Tapped expected[] = {{true, false, "127.0.3.1:41020", "ping"},
                             {false, false, "127.0.3.2:41021", "ping"},
                             {true, true, "127.0.3.1:41022", "stream"},
                             {false, true, clientEnd, "stream"}};
  for (size_t i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(g_tapped[i].sent, expected[i].sent);
    EXPECT_EQ(g_tapped[i].stream, expected[i].stream);
    EXPECT_EQ(g_tapped[i].peer, expected[i].peer);
    EXPECT_EQ(g_tapped[i].data, expected[i].data);
  }
  for (SOCKET s : {rx, tx, listener, client, served}) closesocket(s);
}

#include <gtest/gtest.h>

#include <signal.h>

#include <string>

#include "host_socket.h"

#include "test_support.h"
#include "windows.h"
#include "winsock2.h"

TEST(Sipwire, PrintsSourceTransportLengthAndFirstLine) {
  imstest::ChildProcess wire(imstest::bin_path("sipwire"),
                             {"--address", "127.0.3.14", "--port", "15080", "--count", "1"});
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in own{}, to{};
  own.sin_family = to.sin_family = AF_INET;
  own.sin_port = htons(15081);
  own.sin_addr.s_addr = (uint32_t)inet_addr("127.0.3.16");
  to.sin_port = htons(15080);
  to.sin_addr.s_addr = (uint32_t)inet_addr("127.0.3.14");
  ASSERT_EQ(bind(s, (sockaddr*)&own, sizeof(own)), 0);
  const std::string msg =
      "OPTIONS sip:a@127.0.3.14 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.3.16:15081\r\nFrom: <sip:b@x>\r\n"
      "To: <sip:a@x>\r\nCall-ID: w1\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
  std::string seen;
  // Until sipwire has its socket open, a datagram may find nobody.
  for (int tries = 0; tries < 50 && seen.find("OPTIONS") == std::string::npos; tries++) {
    sendto(s, msg.data(), (int)msg.size(), 0, (sockaddr*)&to, sizeof(to));
    wire.wait_for_output("OPTIONS", 200, &seen);
  }
  EXPECT_EQ(seen, "127.0.3.16:15081 UDP " + std::to_string(msg.size()) + " OPTIONS sip:a@127.0.3.14 SIP/2.0\n");
  EXPECT_EQ(wire.wait(10000), 0);
  closesocket(s);
  WSACleanup();
}

TEST(Sipwire, RefusesBadUsage) {
  imstest::expect_bad_invocations(
      "sipwire",
      {
          {{}, 2, "sipwire: --address needs a dotted IPv4 address (see sipwire --help)\n"},
          {{"--address", "nowhere"}, 2, "sipwire: --address needs a dotted IPv4 address, not nowhere"},
          {{"--address", "127.0.3.14", "--port", "0"}, 2, "sipwire: bad value for --port: 0 (see sipwire --help)\n"},
          {{"--address"}, 2, "sipwire: --address needs a value (see sipwire --help)\n"},
          {{"--colour", "red"}, 2, "sipwire: unknown option --colour (see sipwire --help)\n"},
          {{"--address", "127.0.3.14", "--port", "15090"}, 1,
           "sipwire: device folder " + imstest::device_file() + " is not a folder\n",
           {"CEHOST_ROOT=" + imstest::device_file()}},
      });
  imstest::expect_help_and_version("sipwire");
}

TEST(Sipwire, ASecondStackOnTheSameDeviceIsRefused) {
  imstest::ChildProcess wire(imstest::bin_path("sipwire"),
                             {"--address", "127.0.3.14", "--port", "15082", "--count", "2"});
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(15082);
  to.sin_addr.s_addr = (uint32_t)inet_addr("127.0.3.14");
  const std::string msg =
      "OPTIONS sip:a@127.0.3.14 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.3.16\r\nFrom: <sip:b@x>\r\n"
      "To: <sip:a@x>\r\nCall-ID: w2\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
  std::string seen;
  for (int tries = 0; tries < 50 && seen.find("OPTIONS") == std::string::npos; tries++) {
    sendto(s, msg.data(), (int)msg.size(), 0, (sockaddr*)&to, sizeof(to));
    wire.wait_for_output("OPTIONS", 200, &seen);
  }
  ASSERT_NE(seen.find("OPTIONS"), std::string::npos);
  // The first one holds the device's scheduler events; a second stack, even on another
  // port, is refused rather than left to share them.
  imstest::ChildProcess second(imstest::bin_path("sipwire"), {"--address", "127.0.3.14", "--port", "15083"});
  EXPECT_EQ(second.wait(10000), 1);
  int status = -1;
  for (int tries = 0; tries < 50 && status == -1; tries++) {
    sendto(s, msg.data(), (int)msg.size(), 0, (sockaddr*)&to, sizeof(to));
    status = wire.wait(200);
  }
  EXPECT_EQ(status, 0);
  closesocket(s);
  WSACleanup();
}

// A port another socket holds: sipwire says which one and exits 1, never "listening".
TEST(Sipwire, ExitsOneWhenItsUdpPortOrTcpListenerCannotOpen) {
  struct Case {
    bool tcp;
    unsigned short port;
    const char* err;
  } cases[] = {
      {false, 15091, "sipwire: cannot open 127.0.3.20:15091: the UDP port is taken\n"},
      {true, 15092,
       "sipwire: cannot open 127.0.3.20:15092: the TCP listener could not be opened (the TCP port is taken)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    imstest::PortHolder holder("127.0.3.20", c.port, c.tcp);
    ASSERT_TRUE(holder.ok());
    imstest::expect_bad_invocations(
        "sipwire", {{{"--address", "127.0.3.20", "--port", std::to_string(c.port), "--count", "1"}, 1, c.err}});
  }
}

namespace {

// A UDP socket of the test on ip:port.
SOCKET udp_socket(const char* ip, unsigned short port) {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in own{};
  own.sin_family = AF_INET;
  own.sin_port = htons(port);
  own.sin_addr.s_addr = (uint32_t)inet_addr(ip);
  EXPECT_EQ(bind(s, (sockaddr*)&own, sizeof(own)), 0);
  return s;
}

sockaddr_in wire_address(const char* ip, unsigned short port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = (uint32_t)inet_addr(ip);
  return to;
}

std::string sip_message(const std::string& callId, const std::string& body) {
  return "MESSAGE sip:a@127.0.3.24 SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.3.25\r\nFrom: <sip:b@x>\r\n"
         "To: <sip:a@x>\r\nCall-ID: " + callId + "\r\nCSeq: 1 MESSAGE\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

// Over TCP a message is as long as its Content-Length says; --verbose names every drop.
TEST(Sipwire, PrintsLongTcpMessagesAndWithVerboseEveryDrop) {
  imstest::ChildProcess wire(imstest::bin_path("sipwire"),
                             {"--address", "127.0.3.24", "--port", "15084", "--count", "2", "--verbose"});
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  SOCKET udp = udp_socket("127.0.3.25", 15085);
  sockaddr_in to = wire_address("127.0.3.24", 15084);
  std::string seen;
  // A keep-alive is dropped with its reason; until sipwire has its socket open, it may find nobody.
  for (int tries = 0; tries < 50 && seen.find("dropped") == std::string::npos; tries++) {
    sendto(udp, "\r\n\r\n", 4, 0, (sockaddr*)&to, sizeof(to));
    wire.wait_for_output("dropped", 200, &seen);
  }
  EXPECT_EQ(seen.substr(0, seen.find('\n') + 1), "127.0.3.25:15085 UDP 4 dropped: keep-alive\n");
  const std::string notSip = "hello\r\n\r\n";
  sendto(udp, notSip.data(), (int)notSip.size(), 0, (sockaddr*)&to, sizeof(to));
  EXPECT_TRUE(wire.wait_for_output("UDP 9 dropped: not SIP\n", 10000, &seen)) << seen;

  SOCKET tcp = socket(AF_INET, SOCK_STREAM, 0);
  // A port of the system's choice: this end closes first and stays in TIME_WAIT, so a fixed
  // port would refuse a second run of this test within a minute.
  sockaddr_in own = wire_address("127.0.3.25", 0);
  ASSERT_EQ(bind(tcp, (sockaddr*)&own, sizeof(own)), 0);
  int ownSize = sizeof(own);
  ASSERT_EQ(getsockname(tcp, (sockaddr*)&own, &ownSize), 0);
  const std::string from = "127.0.3.25:" + std::to_string(ntohs(own.sin_port));
  ASSERT_EQ(connect(tcp, (sockaddr*)&to, sizeof(to)), 0);
  const std::string big = sip_message("long", std::string(5000, 'b'));
  const std::string cut = sip_message("cut", "abcdef");
  const std::string stream = big + "\r\n" + cut.substr(0, cut.size() - 1);
  size_t sent = 0;
  while (sent < stream.size()) {
    int n = send(tcp, stream.data() + sent, (int)(stream.size() - sent), 0);
    ASSERT_GT(n, 0);
    sent += (size_t)n;
  }
  const std::string bigLine =
      from + " TCP " + std::to_string(big.size()) + " MESSAGE sip:a@127.0.3.24 SIP/2.0\n";
  EXPECT_TRUE(wire.wait_for_output(bigLine, 10000, &seen)) << seen;
  EXPECT_TRUE(wire.wait_for_output(from + " TCP 2 dropped: keep-alive\n", 10000, &seen)) << seen;
  closesocket(tcp);  // leaves in the middle of the last message
  const std::string cutLine = from + " TCP " + std::to_string(cut.size() - 1) + " dropped: incomplete\n";
  EXPECT_TRUE(wire.wait_for_output(cutLine, 10000, &seen)) << seen;

  const std::string last = sip_message("last", "");
  sendto(udp, last.data(), (int)last.size(), 0, (sockaddr*)&to, sizeof(to));
  EXPECT_EQ(wire.wait(10000), 0);
  closesocket(udp);
  WSACleanup();
}

// Two started at once on one device folder: exactly one gets the device, and SIGTERM ends
// both, every time.
TEST(Sipwire, SigtermEndsEitherOfTwoStartedOnOneFolder) {
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  SOCKET udp = udp_socket("127.0.3.27", 15089);
  const std::string msg = sip_message("two", "");
  for (int round = 0; round < 5; round++) {
    SCOPED_TRACE(round);
    imstest::ChildProcess first(imstest::bin_path("sipwire"), {"--address", "127.0.3.26", "--port", "15087"});
    imstest::ChildProcess second(imstest::bin_path("sipwire"), {"--address", "127.0.3.26", "--port", "15088"});
    // The one that got the device prints what reaches it; the other has ended with 1.
    sockaddr_in firstTo = wire_address("127.0.3.26", 15087), secondTo = wire_address("127.0.3.26", 15088);
    imstest::ChildProcess* running = nullptr;
    for (int tries = 0; tries < 100 && !running; tries++) {
      sendto(udp, msg.data(), (int)msg.size(), 0, (sockaddr*)&firstTo, sizeof(firstTo));
      sendto(udp, msg.data(), (int)msg.size(), 0, (sockaddr*)&secondTo, sizeof(secondTo));
      if (first.wait_for_output("MESSAGE", 100)) running = &first;
      else if (second.wait_for_output("MESSAGE", 100)) running = &second;
    }
    ASSERT_NE(running, nullptr);
    imstest::ChildProcess* refused = running == &first ? &second : &first;
    EXPECT_EQ(refused->wait(10000), 1);
    kill(running->pid(), SIGTERM);
    EXPECT_EQ(running->wait(10000), 0);
  }
  closesocket(udp);
  WSACleanup();
}

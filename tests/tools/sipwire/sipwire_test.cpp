#include <gtest/gtest.h>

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

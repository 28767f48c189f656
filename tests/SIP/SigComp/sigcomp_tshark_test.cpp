// Interoperability: a message compressed by this side, sent over UDP on loopback and
// captured by tshark, is decompressed by tshark's own SigComp dissector to the original text.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "sigcomp_compress_support.h"
#include "test_support.h"

namespace {

std::string find_tshark() {
  const char* path = getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/usr/sbin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = dir + "/tshark";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// A UDP socket bound to an address of 127.0.6.x (port 0: any free one).
int bound_socket(const char* address, uint16_t port, uint16_t* boundPort) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  inet_pton(AF_INET, address, &local.sin_addr);
  socklen_t length = sizeof(local);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    close(fd);
    return -1;
  }
  if (boundPort != nullptr) *boundPort = ntohs(local.sin_port);
  return fd;
}

TEST(SigcompTshark, DecompressesWhatThisSideCompressed) {
  const std::string tshark = find_tshark();
  ASSERT_FALSE(tshark.empty()) << "tshark is not installed (scripts/install-deps installs it)";

  const std::string text = sigcomptest::read_file(IMS_SOURCE_DIR
                                                  "/tests/SIP/SigComp/corpus/05_invite_sdp.txt");
  ASSERT_EQ(SigComp_Config(1, 0, 0, 32768, 32768, 1), 1u);
  sigcomptest::Endpoint endpoint;
  const auto message = endpoint.compress(text);
  ASSERT_EQ(message.result, 1u);

  uint16_t port = 0;
  const int receiver = bound_socket("127.0.6.1", 0, &port);
  ASSERT_GE(receiver, 0);
  const int sender = bound_socket("127.0.6.2", 0, nullptr);
  ASSERT_GE(sender, 0);
  const std::string capture = imstest::test_root() + "/sigcomp.pcap";
  const std::string filter = "udp and dst host 127.0.6.1 and dst port " + std::to_string(port);

  int captured = -1;
  {
    imstest::ChildProcess tsharkCapture(
        tshark, {"-i", "lo", "-f", filter, "-c", "1", "-a", "duration:30", "-w", capture, "-q"});
    ASSERT_GT(tsharkCapture.pid(), 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.6.1", &peer.sin_addr);
    // tshark tells nothing on standard output when it is ready: send until it has its packet.
    for (int attempt = 0; attempt < 150 && captured < 0; ++attempt) {
      sendto(sender, message.bytes.data(), message.bytes.size(), 0,
             reinterpret_cast<sockaddr*>(&peer), sizeof(peer));
      captured = tsharkCapture.wait(200);
    }
  }
  close(sender);
  close(receiver);
  if (captured != 0 || access(capture.c_str(), R_OK) != 0)
    GTEST_SKIP() << "tshark cannot capture on the loopback interface here (exit " << captured << ")";

  std::string decoded;
  ASSERT_EQ(imstest::run_program(tshark, {"-r", capture, "-d",
                                          "udp.port==" + std::to_string(port) + ",sigcomp", "-o",
                                          "sigcomp.decomp.msg:TRUE", "-o",
                                          "sigcomp.display.decomp.msg.as.txt:TRUE", "-V"},
                                 &decoded),
            0);
  // Every line of the text shows in tshark's view of the decompressed message.
  std::stringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    EXPECT_NE(decoded.find(line), std::string::npos) << line;
  }
  EXPECT_NE(decoded.find("INVITE sip:bob@example.com SIP/2.0"), std::string::npos) << decoded;
}

}  // namespace

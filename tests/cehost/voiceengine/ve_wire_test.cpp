// The engine against real peers on the wire: tshark decodes what two engines exchange
// (PCMU and PCMA, RFC 4733 events, compound RTCP with SR, RR, SDES and BYE) without a
// malformed or warned frame, and sipp's RTP echo sends the engine its own packets back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <cehost/host.h>
#include <cehost/voiceengine_kit.h>
#include <voiceengine.h>

#include "peer_engine.h"
#include "test_support.h"
#include "device_helpers.h"

namespace cehost {
bool set_own_address(std::string_view dotted);
}

namespace {

VeChannelStats stats() {
  VeChannelStats s{};
  cehost::voiceengine_stats(0, &s);
  return s;
}

// Channel 0 receiving `alaw` or PCMU on `port` with events of type 101, its reports going to
// peer:peerPort + 1.
void receive_on(GipsPocketPcVoiceEngine* e, int port, const char* peer, int peerPort, bool alaw) {
  const VeCodecRecord c = cehost::voiceengine_g711_codec(alaw);
  ASSERT_EQ(e->GIPS_PPC_VE_SetRecPayloadType(&c, 0), 1);
  ASSERT_EQ(e->GIPS_PPC_VE_SetSendCodec(&c, 0), 1);
  ASSERT_EQ(e->GIPS_PPC_VE_SetDTMFPayloadType(101, 0), 1);
  ASSERT_EQ(e->GIPS_PPC_VE_SetDestinationIp(cehost::to_utf16(peer).c_str(), 0), 1);
  ASSERT_EQ(e->GIPS_PPC_VE_SetDestinationUdpPort(peerPort, 0, 0), 1);
  ASSERT_EQ(e->GIPS_PPC_VE_SetReceivingUdpPort(port, 0, 0, 0), 1);
  ASSERT_EQ(e->GIPS_PPC_VE_SetRTCPCNAME(u"wire@127.0.13.120", 0), 1);
  ASSERT_EQ(e->GIPS_PPC_VE_StartReceiving(0), 1);
  ASSERT_EQ(e->GIPS_PPC_VE_StartPlayOut(0), 1);
  ASSERT_EQ(e->GIPS_PPC_VE_EnableRTCP(1, 0), 1);
}

// Every value of a tshark field column, one per occurrence.
std::vector<std::string> values(const std::string& column) {
  std::vector<std::string> out;
  std::stringstream lines(column);
  std::string line;
  while (std::getline(lines, line)) {
    std::stringstream items(line);
    std::string item;
    while (std::getline(items, item, ',')) {
      if (!item.empty()) out.push_back(item);
    }
  }
  return out;
}

// One datagram from `from` to the discard port of `to`.
void send_probe(const char* from, const char* to) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, from, &a.sin_addr);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  inet_pton(AF_INET, to, &a.sin_addr);
  a.sin_port = htons(9);
  sendto(fd, "probe", 5, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  close(fd);
}

bool has(const std::vector<std::string>& list, const std::string& value) {
  for (const std::string& v : list) {
    if (v == value) return true;
  }
  return false;
}

class VeWire : public ::testing::Test {
 protected:
  GipsPocketPcVoiceEngine* e = VoiceEngineKit_Get();
  void SetUp() override {
    cehost::voiceengine_set_external_audio(true);
    ASSERT_EQ(e->GIPS_PPC_VE_Init(0, 0, 0), 1);
  }
  void TearDown() override { e->GIPS_PPC_VE_Close(); }
};

// We only receive (our reports are RRs); the peer engine sends speech and a digit (SRs).
TEST_F(VeWire, TsharkDecodesBothCodecsEventsAndCompoundReports) {
  const char* kOwn = "127.0.13.120";
  const char* kPeer = "127.0.13.121";
  ASSERT_TRUE(cehost::set_own_address(kOwn));
  const std::string capture = imstest::test_root() + "/wire.pcap";
  struct Round {
    bool alaw;
    const char* codecName;
    const char* payloadType;
  };
  const Round rounds[] = {{false, "pcmu", "0"}, {true, "pcma", "8"}};
  std::vector<int> ports;
  {
    imstest::ChildProcess tshark("/usr/bin/tshark", {"-i", "lo", "-f", "host 127.0.13.120 or host 127.0.13.121",
                                                     "-a", "duration:90", "-w", capture, "-P", "-l"});
    // tshark is capturing once it lists a probe sent to the discard port.
    bool capturing = false;
    for (int attempt = 0; attempt < 150 && !capturing; ++attempt) {
      send_probe(kPeer, kOwn);
      capturing = tshark.wait_for_output(kOwn, 200);
    }
    if (!capturing) GTEST_SKIP() << "tshark cannot capture on the loopback interface here";
    for (const Round& r : rounds) {
      SCOPED_TRACE(r.codecName);
      const int port = imstest::free_port_pair(kOwn), peerPort = imstest::free_port_pair(kPeer);
      ASSERT_NE(port, 0);
      ASSERT_NE(peerPort, 0);
      ports.insert(ports.end(), {port, peerPort});
      const VeChannelStats before = stats();
      receive_on(e, port, kPeer, peerPort, r.alaw);
      imstest::PeerEngine peer(kPeer, peerPort, kOwn, port, 5, {"--codec", r.codecName, "--dtmf", "5"});
      ASSERT_TRUE(peer.started());
      // The peer ends its call (a BYE) after its five seconds; our report (an RR) is out by
      // then, and our BYE when receiving stops.
      const std::string report = peer.report(30000);
      for (int i = 0; i < 100 && stats().rtcpSent == before.rtcpSent; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      EXPECT_GT(stats().rtcpSent, before.rtcpSent);
      EXPECT_EQ(stats().dtmfReceived, before.dtmfReceived + 1);
      EXPECT_NE(report.find("rtcp received: "), std::string::npos) << report;
      ASSERT_EQ(e->GIPS_PPC_VE_StopReceiving(0), 1);
    }
    tshark.terminate();
    tshark.wait(30000);
  }
  if (access(capture.c_str(), R_OK) != 0) GTEST_SKIP() << "tshark cannot capture on the loopback interface here";

  std::vector<std::string> decodeAs;
  for (size_t i = 0; i < ports.size(); ++i) {
    decodeAs.insert(decodeAs.end(), {"-d", "udp.port==" + std::to_string(ports[i]) + ",rtp", "-d",
                                     "udp.port==" + std::to_string(ports[i] + 1) + ",rtcp"});
  }
  std::vector<std::string> args = {"-r", capture, "-o", "rtpevent.event_payload_type_value:101"};
  args.insert(args.end(), decodeAs.begin(), decodeAs.end());
  std::vector<std::string> fields = args;
  fields.insert(fields.end(), {"-T", "fields", "-E", "occurrence=a", "-E", "aggregator=,"});
  auto column = [&](const char* field) {
    std::vector<std::string> a = fields;
    a.insert(a.end(), {"-e", field});
    std::string out;
    EXPECT_EQ(imstest::run_program("/usr/bin/tshark", a, &out), 0);
    return values(out);
  };
  const std::vector<std::string> payloadTypes = column("rtp.p_type");
  for (const Round& r : rounds) EXPECT_TRUE(has(payloadTypes, r.payloadType)) << r.codecName;
  EXPECT_TRUE(has(payloadTypes, "101"));
  EXPECT_TRUE(has(column("rtpevent.event_id"), "5"));
  const std::vector<std::string> rtcp = column("rtcp.pt");
  for (const char* type : {"200", "201", "202", "203"}) EXPECT_TRUE(has(rtcp, type)) << "RTCP packet type " << type;

  // Each event's end packet goes out three times, an update interval (50 ms of the media
  // clock) apart (RFC 4733 2.5.1.4), beside the audio, not in one burst: the stream's own
  // packets go out between the copies. Counted in sequence numbers, not in wall-clock gaps,
  // which a sender that catches up after being kept from the processor shortens.
  {
    std::vector<std::string> ends = args;
    ends.insert(ends.end(), {"-Y", "rtpevent.end_of_event == 1", "-T", "fields", "-E", "separator=,", "-e",
                             "rtp.ssrc", "-e", "rtp.timestamp", "-e", "rtp.seq"});
    std::string out;
    EXPECT_EQ(imstest::run_program("/usr/bin/tshark", ends, &out), 0);
    std::map<std::string, std::vector<int>> byEvent;  // ssrc,timestamp -> sequence numbers
    std::stringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      const size_t last = line.rfind(',');
      if (last != std::string::npos) byEvent[line.substr(0, last)].push_back(std::stoi(line.substr(last + 1)));
    }
    EXPECT_EQ(byEvent.size(), 2u) << out;  // one digit in each round
    for (const auto& [event, seqs] : byEvent) {
      SCOPED_TRACE(event);
      ASSERT_EQ(seqs.size(), 3u) << out;
      for (size_t i = 1; i < seqs.size(); ++i) {
        const int apart = (seqs[i] - seqs[i - 1] + 65536) % 65536;
        EXPECT_GE(apart, 2) << "end copies with no audio packet between them:\n" << out;
      }
    }
  }

  std::vector<std::string> bad = args;
  bad.insert(bad.end(), {"-Y", "_ws.malformed or _ws.expert.severity >= warning"});
  std::string badFrames;
  EXPECT_EQ(imstest::run_program("/usr/bin/tshark", bad, &badFrames), 0);
  EXPECT_EQ(badFrames, "");
}

// sipp echoes what reaches its media port to where it came from: the engine hears its own
// tone (its own SSRC is accepted, and the echo comes back to the port it was sent from).
TEST_F(VeWire, SippRtpEchoSendsTheEngineItsOwnVoice) {
  const char* kOwn = "127.0.13.125";
  const char* kSipp = "127.0.13.126";
  ASSERT_TRUE(cehost::set_own_address(kOwn));
  const int port = imstest::free_port_pair(kOwn), mediaPort = imstest::free_port_pair(kSipp);
  ASSERT_NE(port, 0);
  ASSERT_NE(mediaPort, 0);
  imstest::ChildProcess sipp("/usr/bin/sipp", {"-sn", "uas", "-i", kSipp, "-p", std::to_string(mediaPort + 10), "-mi",
                                               kSipp, "-mp", std::to_string(mediaPort), "-rtp_echo", "-nostdin",
                                               "-timeout", "60s"});
  ASSERT_TRUE(imstest::listens(kSipp, mediaPort)) << "sipp does not echo yet";
  receive_on(e, port, kSipp, mediaPort, false);
  ASSERT_EQ(e->GIPS_PPC_VE_StartSend(0), 1);
  std::vector<int16_t> heard;
  int16_t in[80], out[80];
  for (int tick = 0; tick < 150; ++tick) {
    for (int i = 0; i < 80; ++i) in[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 1000 * (tick * 80 + i) / 8000.0));
    cehost::voiceengine_capture(in, 80);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cehost::voiceengine_playout(out, 80);
    heard.insert(heard.end(), out, out + 80);
  }
  const VeChannelStats s = stats();
  EXPECT_GT(s.packetsReceived, 40u);
  EXPECT_EQ(s.remoteSsrc, s.localSsrc);
  EXPECT_EQ(s.badPackets, 0u);
  double loudest = 0;
  for (size_t from = 0; from + 1600 <= heard.size(); from += 800) {
    double sum = 0;
    for (size_t i = from; i < from + 1600; ++i) sum += double(heard[i]) * heard[i];
    loudest = std::max(loudest, std::sqrt(sum / 1600));
  }
  EXPECT_NEAR(loudest, 5657, 800);  // the tone's level (8000 peak)
}

}  // namespace

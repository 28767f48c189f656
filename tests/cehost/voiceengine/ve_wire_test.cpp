// The engine against real peers on the wire: tshark decodes what two engines exchange
// (PCMU and PCMA, RFC 4733 events, compound RTCP with SR, RR, SDES and BYE) without a
// malformed or warned frame, and sipp's RTP echo sends the engine its own packets back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <iterator>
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
#include "tshark_capture.h"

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

// A datagram of `length` bytes from `from` to the discard port of `to`, the probe of a capture.
void send_probe(const char* from, const char* to, size_t length) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, from, &a.sin_addr);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  inet_pton(AF_INET, to, &a.sin_addr);
  a.sin_port = htons(9);
  const std::string data(length, 'p');
  sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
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
    // All the traffic is to or from our address.
    imstest::TsharkCapture tshark(kOwn, capture);
    const imstest::TsharkCapture::Probe probe = [&](size_t length) { send_probe(kPeer, kOwn, length); };
    if (!tshark.capturing(probe)) GTEST_SKIP() << "tshark cannot capture on the loopback interface here";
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
    tshark.stop(probe);
  }
  if (access(capture.c_str(), R_OK) != 0) GTEST_SKIP() << "tshark cannot capture on the loopback interface here";

  std::vector<std::string> decodeAs;
  for (size_t i = 0; i < ports.size(); ++i) {
    decodeAs.insert(decodeAs.end(), {"-d", "udp.port==" + std::to_string(ports[i]) + ",rtp", "-d",
                                     "udp.port==" + std::to_string(ports[i] + 1) + ",rtcp"});
  }
  std::vector<std::string> args = {"-r", capture, "-o", "rtpevent.event_payload_type_value:101"};
  args.insert(args.end(), decodeAs.begin(), decodeAs.end());
  // Every field the checks read, in one pass over the capture (each start of tshark costs
  // seconds on a loaded machine): a line a packet, the fields in this order.
  const char* const kFields[] = {"rtp.p_type", "rtpevent.event_id", "rtcp.pt", "rtpevent.end_of_event",
                                 "rtp.ssrc", "rtp.timestamp", "rtp.seq"};
  std::vector<std::string> fields = args;
  fields.insert(fields.end(), {"-T", "fields", "-E", "occurrence=a", "-E", "aggregator=,"});
  for (const char* field : kFields) fields.insert(fields.end(), {"-e", field});
  std::string table;
  EXPECT_EQ(imstest::run_program("/usr/bin/tshark", fields, &table), 0);
  std::vector<std::vector<std::string>> packets;
  {
    std::stringstream lines(table);
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> row;
      std::stringstream cells(line);
      for (std::string cell; std::getline(cells, cell, '\t');) row.push_back(cell);
      row.resize(std::size(kFields));
      packets.push_back(row);
    }
  }
  auto column = [&](size_t field) {
    std::string text;
    for (const std::vector<std::string>& row : packets) text += row[field] + "\n";
    return values(text);
  };
  const std::vector<std::string> payloadTypes = column(0);
  for (const Round& r : rounds) EXPECT_TRUE(has(payloadTypes, r.payloadType)) << r.codecName;
  EXPECT_TRUE(has(payloadTypes, "101"));
  EXPECT_TRUE(has(column(1), "5"));
  const std::vector<std::string> rtcp = column(2);
  for (const char* type : {"200", "201", "202", "203"}) EXPECT_TRUE(has(rtcp, type)) << "RTCP packet type " << type;

  // Each event's end packet goes out three times, an update interval (50 ms of the media
  // clock) apart (RFC 4733 2.5.1.4), beside the audio, not in one burst: the stream's own
  // packets go out between the copies. Counted in sequence numbers, not in wall-clock gaps,
  // which a sender that catches up after being kept from the processor shortens.
  {
    std::string out;  // ssrc,timestamp,seq of each end packet
    std::map<std::string, std::vector<int>> byEvent;  // ssrc,timestamp -> sequence numbers
    for (const std::vector<std::string>& row : packets) {
      if (row[3] != "1" || row[6].empty()) continue;
      out += row[4] + "," + row[5] + "," + row[6] + "\n";
      byEvent[row[4] + "," + row[5]].push_back(std::stoi(row[6]));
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

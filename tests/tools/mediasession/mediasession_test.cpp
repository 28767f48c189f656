// mediasession as a person runs it: two devices carry a tone each way over the own RTP
// path, with sender reports and telephone events; a session against the voice engine on a
// second device; and its answers to bad usage.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include <cmath>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "device_helpers.h"
#include "peer_engine.h"
#include "test_support.h"
#include "tshark_capture.h"
#include "wav_file.h"

namespace {

std::vector<int16_t> tone(double hz, double seconds) {
  std::vector<int16_t> samples(static_cast<size_t>(8000 * seconds));
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(8000 * sin(2 * M_PI * hz * i / 8000.0));
  return samples;
}

// Power of one frequency in the samples (Goertzel), relative to the samples' whole power.
// Taken over 40 ms blocks (whole cycles of the tones used), so that a frame lost or
// concealed on a loaded machine breaks the tone's phase for one block, not the whole window.
double share_of(const std::vector<int16_t>& samples, double hz) {
  constexpr size_t kBlock = 320;
  double coefficient = 2 * cos(2 * M_PI * hz / 8000.0), power = 0, total = 0;
  for (size_t start = 0; start + kBlock <= samples.size(); start += kBlock) {
    double s1 = 0, s2 = 0;
    for (size_t i = start; i < start + kBlock; ++i) {
      double s0 = samples[i] + coefficient * s1 - s2;
      s2 = s1;
      s1 = s0;
      total += static_cast<double>(samples[i]) * samples[i];
    }
    power += (s1 * s1 + s2 * s2 - coefficient * s1 * s2) / (kBlock / 2);
  }
  return total > 0 ? power / total : 0;
}

// The lines of the output that are not mediasession's own ("session ..." and "N s: ..."):
// nothing below the tool may write into its output.
std::string foreign_lines(const std::string& out) {
  std::string foreign;
  size_t start = 0;
  for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = out.substr(start, end - start);
    const size_t digits = line.find_first_not_of("0123456789");
    const bool own = line.rfind("session ", 0) == 0 || (digits > 0 && digits != std::string::npos &&
                                                         line.compare(digits, 4, " s: ") == 0);
    if (!own) foreign += line + "\n";
  }
  return foreign + out.substr(start);
}

// A device folder with its own address and a file backend that hears `hz`.
std::string make_device(const std::string& name, const std::string& address, double hz) {
  std::string root = imstest::test_root() + "/" + name;
  mkdir(root.c_str(), 0700);
  std::ofstream(root + "/network") << "address " << address << "\n";
  std::ofstream(root + "/audio") << "backend file\noutput out.wav\ninput in.wav\n";
  imstest::write_wav(root + "/in.wav", tone(hz, 10));
  return root;
}

imstest::ChildProcess* start_on(const std::string& root, const std::vector<std::string>& args) {
  setenv("CEHOST_ROOT", root.c_str(), 1);
  auto* child = new imstest::ChildProcess(imstest::bin_path("mediasession"), args);
  setenv("CEHOST_ROOT", imstest::test_root().c_str(), 1);
  return child;
}

TEST(MediaSession, TwoDevicesCarryAToneEachWayWithReportsAndEvents) {
  std::string a = make_device("a", "127.14.200.2", 1000), b = make_device("b", "127.14.200.3", 600);
  std::unique_ptr<imstest::ChildProcess> first(start_on(
      a, {"--port", "43000", "--peer", "127.14.200.3:43100", "--pt", "0", "--dtmf-pt", "101", "--dtmf", "5",
          "--seconds", "6"}));
  std::unique_ptr<imstest::ChildProcess> second(
      start_on(b, {"--port", "43100", "--peer", "127.14.200.2:43000", "--pt", "0", "--seconds", "6"}));
  ASSERT_EQ(first->wait(imstest::kHangMs), 0);
  ASSERT_EQ(second->wait(imstest::kHangMs), 0);
  std::string outA = first->read_available(), outB = second->read_available();
  EXPECT_EQ(foreign_lines(outA), "") << outA;
  EXPECT_EQ(foreign_lines(outB), "") << outB;
  // Sender reports every 2.5 s reach both sides.
  EXPECT_NE(outA.find("6 s:"), std::string::npos) << outA;
  EXPECT_NE(outB.find("last-rtcp 200"), std::string::npos) << outB;
  EXPECT_NE(outA.find("last-rtcp 200"), std::string::npos) << outA;
  // Each far output holds the other side's tone.
  auto heardByA = imstest::read_wav(a + "/out.wav"), heardByB = imstest::read_wav(b + "/out.wav");
  ASSERT_GT(heardByA.size(), 16000u);
  ASSERT_GT(heardByB.size(), 16000u);
  std::vector<int16_t> middleA(heardByA.begin() + 16000, heardByA.begin() + std::min<size_t>(heardByA.size(), 40000));
  std::vector<int16_t> middleB(heardByB.begin() + 16000, heardByB.begin() + std::min<size_t>(heardByB.size(), 40000));
  EXPECT_GT(share_of(middleA, 600), 0.5);
  EXPECT_GT(share_of(middleB, 1000), 0.5);
}

// The own path against the voice engine of the other device: the tone crosses both ways,
// the engine names the keys sent as telephone events and its sender reports arrive.
TEST(MediaSession, OwnPathAgainstTheVoiceEngineOnASecondDevice) {
  std::string a = make_device("a", "127.14.203.2", 1000);
  const std::string theirs = imstest::test_root() + "/theirs.wav", engineHeard = imstest::test_root() + "/engine.wav";
  imstest::write_wav(theirs, tone(600, 10));
  imstest::PeerEngine engine("127.14.203.3", 43700, "127.14.203.2", 43600, 8,
                             {"--in", theirs, "--out", engineHeard});
  ASSERT_TRUE(engine.started());
  std::unique_ptr<imstest::ChildProcess> session(start_on(
      a, {"--port", "43600", "--peer", "127.14.203.3:43700", "--pt", "0", "--dtmf-pt", "101", "--dtmf", "5#",
          "--seconds", "6"}));
  ASSERT_EQ(session->wait(imstest::kHangMs), 0);
  const std::string out = session->read_available();
  const std::string report = engine.report(imstest::kHangMs);
  EXPECT_NE(out.find("last-rtcp 200"), std::string::npos) << out;
  EXPECT_NE(report.find("dtmf received: 5#\n"), std::string::npos) << report;
  EXPECT_EQ(report.find("packets received: 0\n"), std::string::npos) << report;
  EXPECT_EQ(report.find("rtcp received: 0\n"), std::string::npos) << report;
  auto heardBySession = imstest::read_wav(a + "/out.wav"), heardByEngine = imstest::read_wav(engineHeard);
  ASSERT_GT(heardBySession.size(), 40000u);
  ASSERT_GT(heardByEngine.size(), 48000u);
  // The engine's output from 3 s on, after the keys.
  std::vector<int16_t> middleSession(heardBySession.begin() + 16000, heardBySession.begin() + 40000);
  std::vector<int16_t> middleEngine(heardByEngine.begin() + 24000, heardByEngine.begin() + 48000);
  EXPECT_GT(share_of(middleSession, 600), 0.5);
  EXPECT_GT(share_of(middleEngine, 1000), 0.5);
}

std::string find_tshark() {
  for (const char* candidate : {"/usr/bin/tshark", "/usr/sbin/tshark", "/usr/local/bin/tshark"})
    if (access(candidate, X_OK) == 0) return candidate;
  return "";
}

// A datagram of `length` bytes to port 9 of `address` (nothing listens there), the probe of a
// capture.
void send_probe(const std::string& address, size_t length) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  const std::string data(length, 'p');
  sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  close(fd);
}

// What a capture of the test below still lacks, "" once it holds all of it: RTP of payload
// type 0, a telephone event for key 7 with its end, and sender reports of 28 and 52 bytes.
// `with` reads the capture with the given tshark options.
std::string missing_from_wire(const std::function<std::string(const std::vector<std::string>&)>& with) {
  std::string missing;
  const std::string reports = with({"-Y", "rtcp.pt == 200", "-T", "fields", "-e", "udp.length"});
  if (reports.find("36\n") == std::string::npos) missing += "no 28-byte sender report\n";  // and the UDP header
  if (reports.find("60\n") == std::string::npos) missing += "no 52-byte sender report\n";
  if (!missing.empty()) missing += "report lengths (UDP):\n" + reports;
  const std::string events =
      with({"-Y", "rtpevent", "-T", "fields", "-e", "rtpevent.event_id", "-e", "rtpevent.end_of_event"});
  if (events.find("7\t0") == std::string::npos || events.find("7\t1") == std::string::npos)
    missing += "not both the event for key 7 and its end:\n" + events;
  const std::string media = with({"-Y", "rtp.p_type == 0", "-T", "fields", "-e", "rtp.seq"});
  const auto packets = std::count(media.begin(), media.end(), '\n');
  if (packets <= 100) missing += std::to_string(packets) + " RTP packets of payload type 0, not over 100\n";
  return missing;
}

// What goes on the wire decodes cleanly in tshark: RTP, telephone events, and sender reports
// of 28 and 52 bytes. The first device sends only the events (payload type 97 has no codec
// here), so the second one's later reports find nothing received since the one before. The
// sessions run until the capture holds all of that (a report every 2.5 s, later when the
// machine is loaded), then are ended.
TEST(MediaSession, TsharkDecodesTheWireWithoutComplaint) {
  ASSERT_FALSE(find_tshark().empty()) << "tshark is not installed (scripts/install-deps installs it)";
  std::string a = make_device("a", "127.14.201.2", 1000), b = make_device("b", "127.14.201.3", 600);
  imstest::TsharkCapture capture("127.14.201.2", imstest::test_root() + "/media.pcapng");
  const imstest::TsharkCapture::Probe probe = [](size_t length) { send_probe("127.14.201.2", length); };
  ASSERT_TRUE(capture.capturing(probe)) << "tshark does not capture on the loopback interface";
  const std::vector<std::string> decode = {"-d", "udp.port==43200,rtp", "-d", "udp.port==43300,rtp",
                                           "-d", "udp.port==43201,rtcp", "-d", "udp.port==43301,rtcp",
                                           "-o", "rtpevent.event_payload_type_value:101"};
  auto with = [&](const std::vector<std::string>& extra) { return capture.read(decode, extra); };
  {
    // Longer than the wait below: the test ends the sessions.
    const std::string seconds = std::to_string(2 * imstest::kHangMs / 1000);
    std::unique_ptr<imstest::ChildProcess> first(start_on(
        a, {"--port", "43200", "--peer", "127.14.201.3:43300", "--pt", "97", "--dtmf-pt", "101", "--dtmf", "7",
            "--seconds", seconds}));
    std::unique_ptr<imstest::ChildProcess> second(start_on(
        b, {"--port", "43300", "--peer", "127.14.201.2:43200", "--pt", "0", "--seconds", seconds}));
    std::string missing;
    EXPECT_TRUE(imstest::eventually([&] { return (missing = missing_from_wire(with)).empty(); }, imstest::kHangMs,
                                    200 * 1000))
        << missing;
    for (imstest::ChildProcess* session : {first.get(), second.get()}) {
      ASSERT_EQ(kill(session->pid(), SIGTERM), 0);
      EXPECT_EQ(session->wait(imstest::kHangMs), 0);
    }
  }
  capture.stop(probe);
  EXPECT_EQ(with({"-Y", "_ws.malformed || _ws.expert.severity >= warning"}), "");
  EXPECT_EQ(missing_from_wire(with), "");
}

// The scripted RTP peer of the voice-engine tests (a tone with loss, reordering, duplicates,
// comfort noise, events and malformed datagrams) aimed at a session: it plays the tone and
// ends cleanly.
TEST(MediaSession, ScriptedPeerWithMalformedDatagramsLeavesTheSessionRunning) {
  std::string a = make_device("a", "127.14.202.2", 1000);
  std::unique_ptr<imstest::ChildProcess> session(start_on(
      a, {"--port", "43400", "--peer", "127.14.202.3:43500", "--pt", "0", "--dtmf-pt", "101", "--seconds", "6"}));
  ASSERT_TRUE(session->wait_for_output("session", imstest::kHangMs));
  const std::string script = std::string(IMS_SOURCE_DIR) + "/tests/cehost/voiceengine/rtp_sender.py";
  imstest::ChildProcess sender("/usr/bin/python3", {script, "--to", "127.14.202.2:43400", "--bind", "127.14.202.3",
                                                    "--seconds", "3", "--seed", "7"});
  std::string said;
  ASSERT_TRUE(sender.wait_for_output("malformed", imstest::kHangMs, &said)) << said;
  EXPECT_GT(std::stoi(said.substr(said.find("malformed") + 10)), 0);
  ASSERT_EQ(session->wait(imstest::kHangMs), 0);
  std::string out = session->read_available();
  EXPECT_NE(out.find("6 s:"), std::string::npos) << out;
  auto heard = imstest::read_wav(a + "/out.wav");
  ASSERT_GT(heard.size(), 24000u);
  std::vector<int16_t> middle(heard.begin() + 8000, heard.begin() + 24000);
  EXPECT_GT(share_of(middle, 1000), 0.3);
}

TEST(MediaSession, AnswersBadUsage) {
  imstest::expect_help_and_version("mediasession");
  std::vector<imstest::BadInvocation> cases = {
      {{}, 2, "--port is required"},
      {{"--port", "80", "--peer", "127.0.0.1:5000", "--pt", "0"}, 2, "--port needs"},
      {{"--port", "5000", "--peer", "localhost:5000", "--pt", "0"}, 2, "--peer needs"},
      {{"--port", "5000", "--peer", "127.0.0.1", "--pt", "0"}, 2, "--peer needs"},
      {{"--port", "5000", "--peer", "127.0.0.1:5000", "--pt", "13"}, 2, "--pt needs"},
      {{"--port", "5000", "--peer", "127.0.0.1:5000", "--pt", "0", "--dtmf", "12"}, 2, "--dtmf needs --dtmf-pt"},
      {{"--port", "5000", "--peer", "127.0.0.1:5000", "--pt", "0", "--dtmf-pt", "101", "--dtmf", "5x"}, 2,
       "--dtmf takes"},
      {{"--port", "5000", "--peer", "127.0.0.1:5000", "--pt", "0", "--seconds", "0"}, 2, "--seconds needs"},
      {{"--port", "5000", "--peer", "127.0.0.1:5000", "--pt", "0", "--loud"}, 2, "unknown argument --loud"},
      {{"--port", "5000", "--peer", "127.0.0.1:5000", "--pt", "0"}, 1, "mediasession:",
       {"CEHOST_ROOT=" + imstest::device_file()}},
  };
  imstest::expect_bad_invocations("mediasession", cases);
}

}  // namespace

// sipua through kamailio as tshark decodes it from a capture on loopback: the REGISTER answered
// 401 and sent again with its digest, and the INVITE answered 407, acknowledged and sent again
// with its proxy digest, then answered by a sipp far end (through the proxy's record-route) and
// ended by BYE.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "e2e_addresses.h"
#include "kamailio_peer.h"
#include "sipua_helpers.h"
#include "test_support.h"
#include "tshark_capture.h"

namespace cehost {
bool set_own_address(std::string_view dotted);
}

namespace {

constexpr char kPassword[] = "wire-secret";
constexpr char kProxy[] = "127.0.63.1", kHandset[] = "127.0.63.2", kFarEnd[] = "127.0.63.4";

// One SIP message as tshark decoded it.
struct Decoded {
  std::string source, method, status, cseq, cseqMethod, user, realm, uri, qop, nc, cnonce, response;
};

const std::vector<std::string> kFields = {"ip.src",        "sip.Method",    "sip.Status-Code",
                                          "sip.CSeq.seq",  "sip.CSeq.method", "sip.auth.username",
                                          "sip.auth.realm", "sip.auth.uri", "sip.auth.qop",
                                          "sip.auth.nc",   "sip.auth.cnonce", "sip.auth.digest.response"};

std::vector<Decoded> decode(const imstest::TsharkCapture& capture) {
  std::vector<std::string> args = {"-Y", "sip", "-T", "fields", "-E", "separator=/t", "-E", "quote=n"};
  for (const std::string& field : kFields) args.insert(args.end(), {"-e", field});
  std::istringstream lines(capture.read({}, args));
  std::vector<Decoded> out;
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> f;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, '\t');) f.push_back(cell);
    f.resize(kFields.size());
    // The digest's quoted values come with their quotes.
    for (std::string& cell : f)
      if (cell.size() >= 2 && cell.front() == '"' && cell.back() == '"') cell = cell.substr(1, cell.size() - 2);
    out.push_back({f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10], f[11]});
  }
  return out;
}

// The index of the first message from `from` on that `match` accepts, or the number of messages.
template <typename Match>
size_t find(const std::vector<Decoded>& messages, size_t from, Match match) {
  while (from < messages.size() && !match(messages[from])) ++from;
  return from;
}

std::string listing(const std::vector<Decoded>& messages) {
  std::string text;
  for (const Decoded& m : messages)
    text += m.source + " " + (m.method.empty() ? m.status : m.method) + " CSeq " + m.cseq + " " + m.cseqMethod +
            " user " + m.user + " uri " + m.uri + "\n";
  return text;
}

// A request sent again after its challenge: the next CSeq number and the digest of user 1001 in
// the realm for `uri`.
void expect_retry(const Decoded& m, const std::string& challengedCseq, const std::string& uri) {
  EXPECT_EQ(m.cseq, std::to_string(std::stoul(challengedCseq) + 1));
  EXPECT_EQ(m.user, "1001");
  EXPECT_EQ(m.realm, "ims.example");
  EXPECT_EQ(m.uri, uri);
  EXPECT_TRUE(std::regex_match(m.response, std::regex("[0-9a-f]{32}"))) << m.response;
}

TEST(SipuaTshark, ChallengedRegisterAndCallDecodeWithTheirDigests) {
  e2e::KamailioPeer kamailio(kProxy, e2e::kDomain, {{"1001", kPassword}}, std::string("sip:") + kFarEnd + ":5060");
  std::string error;
  ASSERT_TRUE(kamailio.start(&error)) << error << kamailio.log();
  imstest::TsharkCapture capture(kHandset, imstest::test_root() + "/sip.pcapng");
  const imstest::TsharkCapture::Probe probe = [](size_t length) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);  // discard: nothing listens
    inet_pton(AF_INET, kHandset, &to.sin_addr);
    const std::string data(length, 'p');
    sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(fd);
  };
  ASSERT_TRUE(capture.capturing(probe)) << "tshark does not capture on the loopback interface";
  // Answers at once with the record-route, then takes the BYE. Started once the capture runs:
  // its time-out counts from its start, and tshark can take many seconds to start on a loaded
  // machine.
  imstest::ChildProcess far("/usr/bin/sipp", {"-sf", IMS_SOURCE_DIR "/tests/e2e/sipcore/uas_answer.xml", "-i", kFarEnd,
                                              "-p", "5060", "-m", "1", "-nostdin", "-nr", "-timeout", "60"});

  const std::string profile = imstest::test_root() + "/profile.txt";
  std::ofstream(profile) << "Number=1001\nPassword=" << kPassword << "\nAddress=" << kProxy
                         << "\nDomainName=ims.example\n";
  chmod(profile.c_str(), 0600);
  ASSERT_TRUE(cehost::set_own_address(kHandset));
  imstest::ChildProcess sipua(imstest::bin_path("sipua"),
                              {"--profile", profile, "--address", kHandset, "--port", "5060", "--wire"}, true);
  std::string out;
  ASSERT_TRUE(sipua.wait_for_output("start: 0\n", 10000, &out)) << out;
  sipua.write_input("register\n");
  sipuatest::wait_line(&sipua, &out, "event: session [0-9]+ (success|release) REGISTER 200 ");
  size_t mark = out.size();
  sipua.write_input("call sip:2002@ims.example\n");
  const std::string session = sipuatest::wait_line(&sipua, &out, "session: ([0-9]+)\n", mark);
  ASSERT_FALSE(session.empty());
  sipuatest::wait_line(&sipua, &out, "ack: session " + session + " result 0", mark);
  sipua.write_input("hangup " + session + "\n");
  sipuatest::wait_line(&sipua, &out, "event: session " + session + " success BYE 200 ", mark);
  EXPECT_EQ(far.wait(10000), 0) << far.read_available() << kamailio.log();
  sipua.write_input("quit\n");
  EXPECT_EQ(sipua.wait(10000), 0);
  capture.stop(probe);

  EXPECT_EQ(capture.read({}, {"-Y", "sip && (_ws.malformed || _ws.expert.severity >= warning)"}), "");
  const std::vector<Decoded> got = decode(capture);
  const std::string all = listing(got);

  // REGISTER, 401, REGISTER with the digest (CSeq + 1), 200.
  const size_t first = find(got, 0, [](const Decoded& m) { return m.method == "REGISTER"; });
  ASSERT_LT(first, got.size()) << all;
  EXPECT_EQ(got[first].source, kHandset);
  EXPECT_EQ(got[first].user, "") << "no credentials before the challenge";
  const std::string registerCseq = got[first].cseq;
  const size_t challenge = find(got, first, [&](const Decoded& m) { return m.status == "401"; });
  ASSERT_LT(challenge, got.size()) << all;
  EXPECT_EQ(got[challenge].cseq, registerCseq);
  EXPECT_EQ(got[challenge].realm, "ims.example");
  const size_t retry = find(got, challenge, [](const Decoded& m) { return m.method == "REGISTER"; });
  ASSERT_LT(retry, got.size()) << all;
  expect_retry(got[retry], registerCseq, "sip:ims.example");
  EXPECT_EQ(got[retry].qop, "auth");
  EXPECT_EQ(got[retry].nc, "00000001");
  EXPECT_FALSE(got[retry].cnonce.empty());
  EXPECT_LT(find(got, retry, [&](const Decoded& m) { return m.status == "200" && m.cseqMethod == "REGISTER"; }),
            got.size())
      << all;

  // INVITE, 407, ACK of the same CSeq, INVITE with the proxy digest (CSeq + 1), 200, ACK with
  // the INVITE's credentials (RFC 3261 13.2.2.4), BYE without them, 200.
  const size_t invite = find(got, retry, [](const Decoded& m) { return m.method == "INVITE"; });
  ASSERT_LT(invite, got.size()) << all;
  EXPECT_EQ(got[invite].user, "") << "no credentials before the challenge";
  const std::string inviteCseq = got[invite].cseq;
  const size_t proxyChallenge = find(got, invite, [](const Decoded& m) { return m.status == "407"; });
  ASSERT_LT(proxyChallenge, got.size()) << all;
  EXPECT_EQ(got[proxyChallenge].cseq, inviteCseq);
  const size_t ack = find(got, proxyChallenge, [](const Decoded& m) { return m.method == "ACK"; });
  ASSERT_LT(ack, got.size()) << all;
  EXPECT_EQ(got[ack].cseq, inviteCseq);
  const size_t again = find(got, proxyChallenge, [](const Decoded& m) { return m.method == "INVITE"; });
  ASSERT_LT(again, got.size()) << all;
  expect_retry(got[again], inviteCseq, "sip:2002@ims.example");
  const size_t answer = find(got, again, [](const Decoded& m) { return m.status == "200" && m.cseqMethod == "INVITE"; });
  ASSERT_LT(answer, got.size()) << all;
  const size_t answerAck = find(got, answer, [](const Decoded& m) { return m.method == "ACK"; });
  ASSERT_LT(answerAck, got.size()) << all;
  EXPECT_EQ(got[answerAck].cseq, got[again].cseq);
  EXPECT_EQ(got[answerAck].user, "1001");
  const size_t bye = find(got, answerAck, [](const Decoded& m) { return m.method == "BYE"; });
  ASSERT_LT(bye, got.size()) << all;
  EXPECT_EQ(got[bye].user, "") << "the BYE carries no credentials";
  EXPECT_LT(find(got, bye, [](const Decoded& m) { return m.status == "200" && m.cseqMethod == "BYE"; }), got.size())
      << all;
}

}  // namespace

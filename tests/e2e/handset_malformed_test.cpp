// A registered handset that lets direct peers in (imsctl on libIMS.so) gets a set of malformed
// requests from a far end's plain UDP socket: INVITEs with LF-only, CR-only and mixed line
// ends, SDP bodies that are broken in their own ways, bodies that are cut or carry NULs, names
// that resolve nowhere. After each one an OPTIONS probe goes out and its 200 is waited for: the
// handset keeps answering, and every call the set left ringing is ended by the far end.
// The address is 127.0.250.x: the handset .2, the registrar (sipp) .4, the far end .5. The time
// of each probe's answer is printed (a figure, not a bound).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "e2e_addresses.h"
#include "handset.h"
#include "sipp_peer.h"
#include "test_support.h"

namespace {

constexpr char kPassword[] = "e2e-Pw-1001";
constexpr int kAnswerWaitMs = 60000;  // a probe that gets nothing in this long is lost

// A plain UDP far end on ADDRESS:5060 that sends requests to the handset and reads what comes.
class FarEnd {
 public:
  FarEnd(const std::string& own, const std::string& handset) : own_(own) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(5060);
    inet_pton(AF_INET, own.c_str(), &addr.sin_addr);
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    to_.sin_family = AF_INET;
    to_.sin_port = htons(5060);
    inet_pton(AF_INET, handset.c_str(), &to_.sin_addr);
  }
  ~FarEnd() {
    if (fd_ >= 0) close(fd_);
  }
  bool bound() const { return bound_; }
  const std::string& own() const { return own_; }
  bool send(const std::string& text) {
    return sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_) ==
           static_cast<ssize_t>(text.size());
  }
  // The next datagram within `ms`; false when none came.
  bool receive(std::string* text, int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return false;
    char buffer[65536];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return false;
    text->assign(buffer, n);
    return true;
  }

 private:
  std::string own_;
  int fd_ = -1;
  bool bound_ = false;
  sockaddr_in to_{};
};

// The value of header `name` (first one, case-insensitive, LF or CR LF lines) in `message`.
std::string header(const std::string& message, const std::string& name) {
  std::string lower = message;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  std::string key = "\n" + name + ":";
  std::transform(key.begin(), key.end(), key.begin(), ::tolower);
  const size_t at = lower.find(key);
  if (at == std::string::npos) return "";
  size_t begin = at + key.size();
  while (begin < message.size() && message[begin] == ' ') ++begin;
  const size_t end = message.find_first_of("\r\n", begin);
  return message.substr(begin, end - begin);
}

// A request of `method` from 2002 to 1001 on the far end's address, lines ended by `eol`.
struct Request {
  std::string method = "INVITE";
  std::string callId;
  std::string branch;
  std::string eol = "\r\n";
  std::string via;                   // empty: the far end's own address
  std::string contact;               // empty: the far end's own address
  std::string extra;                 // further header lines, each ended by eol
  std::string contentType = "application/sdp";
  std::string body;
  long contentLength = -1;  // -1: the body's size
};

std::string build(const Request& r, const std::string& own) {
  const std::string& e = r.eol;
  std::string text = r.method + " sip:1001@ims.example SIP/2.0" + e;
  text += "Via: SIP/2.0/UDP " + (r.via.empty() ? own + ":5060" : r.via) + ";branch=" + r.branch + e;
  text += "From: <sip:2002@ims.example>;tag=f-" + r.callId + e;
  text += "To: <sip:1001@ims.example>" + e;
  text += "Call-ID: " + r.callId + e;
  text += "CSeq: 1 " + r.method + e;
  text += "Contact: <sip:2002@" + (r.contact.empty() ? own + ":5060" : r.contact) + ">" + e;
  text += "Max-Forwards: 70" + e;
  text += r.extra;
  if (!r.body.empty() || r.method == "INVITE") text += "Content-Type: " + r.contentType + e;
  text += "Content-Length: " + std::to_string(r.contentLength < 0 ? static_cast<long>(r.body.size()) : r.contentLength) + e;
  text += e + r.body;
  return text;
}

// An offer of PCMU from the far end, its lines ended by `eol`, with `middle` (lines already
// ended) between the connection line and the media line and `media` as the media line.
std::string sdp(const std::string& eol = "\r\n", const std::string& middle = "",
                const std::string& media = "m=audio 30000 RTP/AVP 0", const std::string& connection = "") {
  const std::string& e = eol;
  return "v=0" + e + "o=2002 1 1 IN IP4 127.0.250.5" + e + "s=-" + e +
         (connection.empty() ? "c=IN IP4 127.0.250.5" : connection) + e + "t=0 0" + e + middle + media + e +
         "a=rtpmap:0 PCMU/8000" + e;
}

// The malformed set, one request each.
std::vector<std::pair<std::string, Request>> malformed_set() {
  std::vector<std::pair<std::string, Request>> set;
  auto add = [&](const std::string& name, Request r) { set.emplace_back(name, r); };
  Request r;
  r.eol = "\n";
  r.body = sdp("\n");
  add("LF-only lines", r);
  r = Request();
  r.eol = "\r";
  r.body = sdp("\r");
  add("CR-only lines", r);
  r = Request();
  r.body = sdp("\n");
  add("LF-only SDP after CR LF headers", r);
  r = Request();
  r.eol = "\n";
  r.body = sdp("\r\n");
  add("LF-only headers before a CR LF SDP", r);
  r = Request();
  r.eol = "\n";
  r.extra = "Subject: folded\n  over two lines\n";
  r.body = sdp("\n");
  add("LF-only folded header", r);
  r = Request();
  r.body = "o=2002 1 1 IN IP4 127.0.250.5\r\ns=-\r\nc=IN IP4 127.0.250.5\r\nt=0 0\r\nm=audio 30000 RTP/AVP 0\r\n";
  add("SDP without v=", r);
  r = Request();
  r.body = sdp("\r\n", "", "m=audio abc RTP/AVP 0");
  add("SDP port not a number", r);
  r = Request();
  r.body = sdp("\r\n", "", "m=audio 99999999999 RTP/AVP 0");
  add("SDP port past 65535", r);
  r = Request();
  r.body = sdp("\r\n", "", "m=audio 0 RTP/AVP 0");
  add("SDP stream refused with port 0", r);
  {
    std::string formats;
    for (int i = 0; i < 200; ++i) formats += " " + std::to_string(i % 128);
    r = Request();
    r.body = sdp("\r\n", "", "m=audio 30000 RTP/AVP" + formats);
    add("SDP with 200 payload types", r);
  }
  r = Request();
  r.body = "v=0\r\no=2002 1 1 IN IP4 127.0.250.5\r\ns=-\r\nc=IN IP4 127.0.250.5\r\nt=0 0\r\n";
  add("SDP without a media line", r);
  r = Request();
  r.body = sdp("\r\n", "", "m=audio 30000 RTP/AVP 0", "c=IN IP4 media.far.invalid");
  add("SDP connection address that resolves nowhere", r);
  r = Request();
  r.body = sdp("\r\n", "", "m=audio 30000 RTP/AVP 0", "c=IN IP6 ::1");
  add("SDP connection in IP6", r);
  r = Request();
  r.body = sdp("\r\n", "", "m=audio 30000 RTP/AVP 0", "c=IN");
  add("SDP connection cut short", r);
  r = Request();
  r.body = sdp("\r\n", "a=rtpmap:4294967297 PCMU/8000\r\na=rtpmap:96\r\na=fmtp:\r\n", "m=audio 30000 RTP/AVP 96 4294967297");
  add("SDP payload numbers out of range", r);
  r = Request();
  r.body = sdp("\r\n") + "m=audio 30002 RTP/AVP 8\r\nm=video 30004 RTP/AVP 31\r\nm=audio 30006 RTP/AVP 0\r\n";
  add("SDP with four media lines", r);
  r = Request();
  r.body = sdp("\r\n", "", "m=audio 30000 RTP/AVP 18");
  add("SDP offering no codec of the handset", r);
  {
    std::string attributes;
    while (attributes.size() < 1400) attributes += "a=x-filler:" + std::string(40, 'z') + "\r\n";
    r = Request();
    r.body = sdp("\r\n", attributes);
    add("SDP of many attributes", r);
  }
  r = Request();
  r.body = sdp() + std::string("a=bin:\0\0\0\r\n", 11);
  add("SDP with NUL bytes", r);
  r = Request();
  r.body = sdp();
  r.contentLength = static_cast<long>(r.body.size()) - 20;
  add("Content-Length short of the body", r);
  r = Request();
  r.body = sdp();
  r.contentLength = static_cast<long>(r.body.size()) + 200;
  add("Content-Length past the body", r);
  r = Request();
  r.body = "";
  add("SDP type with no body", r);
  r = Request();
  r.contentType = "multipart/mixed;boundary=b1";
  r.body = "--b1\r\nContent-Type: application/sdp\r\n\r\n" + sdp("\n") + "--b1--\r\n";
  add("multipart body with an LF-only SDP", r);
  r = Request();
  r.via = "far.invalid:5060";
  r.contact = "far.invalid:5060";
  r.body = sdp();
  add("Via and Contact that resolve nowhere", r);
  r = Request();
  r.eol = "\n";
  r.via = "far.invalid";
  r.contact = "far.invalid";
  r.body = sdp("\n", "", "m=audio 30000 RTP/AVP 0", "c=IN IP4 media.far.invalid");
  add("LF-only with every name resolving nowhere", r);
  return set;
}

class HandsetMalformed : public ::testing::Test {
 protected:
  void TearDown() override {
    if (handset) {
      EXPECT_EQ(handset->finish(), 0) << handset->output();
      EXPECT_EQ(handset->problems(), "") << handset->output();
    }
  }
  std::unique_ptr<e2e::TestNet> net;
  std::unique_ptr<e2e::Handset> handset;
  std::unique_ptr<e2e::SippPeer> registrar;
};

TEST_F(HandsetMalformed, EveryProbeAfterAMalformedRequestIsAnswered) {
  net = std::make_unique<e2e::TestNet>(250);
  handset = std::make_unique<e2e::Handset>(net->handset());
  std::string error;
  ASSERT_TRUE(handset->prepare({{"Number", "1001"},
                                {"Password", kPassword},
                                {"Address", net->sipp()},
                                {"DomainName", e2e::kDomain},
                                {"Port", "5060"},
                                {"RegisterExpire", "600"}},
                               {}, &error))
      << error;
  ASSERT_TRUE(handset->accept_direct_peers(&error)) << error;
  registrar = std::make_unique<e2e::SippPeer>();
  ASSERT_TRUE(registrar->start("registrar.xml", net->sipp(),
                               {"-m", "1", "-set", "user", "1001", "-set", "password", kPassword, "-set", "expires",
                                "600"},
                               imstest::test_root(), &error))
      << error;
  ASSERT_TRUE(handset->start({}, &error)) << error;
  ASSERT_TRUE(handset->wait_event(5, e2e::kHangMs)) << handset->output();

  FarEnd far(net->sipp(1), net->handset());
  ASSERT_TRUE(far.bound());
  using Clock = std::chrono::steady_clock;
  std::vector<double> waits;
  std::string worst;
  double worstMs = 0;
  int sent = 0;
  // Reads until the probe `callId` is answered 200; a final answer of 300 or more to an INVITE
  // is acknowledged, a call that rings is cancelled. False when nothing answers the probe.
  auto answered = [&](const std::string& callId, std::string* said) {
    std::string message;
    while (far.receive(&message, kAnswerWaitMs)) {
      said->append(message.substr(0, message.find('\n')) + "\n");
      if (message.rfind("SIP/2.0 ", 0) != 0) continue;
      const int status = atoi(message.c_str() + 8);
      const std::string cseq = header(message, "CSeq"), id = header(message, "Call-ID");
      if (id == callId && cseq.find("OPTIONS") != std::string::npos && status == 200) return true;
      if (cseq.find("INVITE") == std::string::npos) continue;
      const std::string via = header(message, "Via");
      const size_t branchAt = via.find("branch=");
      const std::string branch = branchAt == std::string::npos ? "" : via.substr(branchAt + 7, via.find(';', branchAt) - branchAt - 7);
      // The ACK or CANCEL carries the INVITE's own Via (its sent-by and branch).
      const size_t sentBy = via.find(' ');
      Request r;
      r.callId = id;
      r.branch = branch;
      r.via = sentBy == std::string::npos ? "" : via.substr(sentBy + 1, via.find(';') - sentBy - 1);
      r.contentType = "";
      if (status >= 300) {
        // The ACK of a refused INVITE: its To carries the handset's tag.
        std::string ack = build(r, far.own());
        ack.replace(0, ack.find(' '), "ACK");
        ack.replace(ack.find("CSeq: 1 INVITE"), 14, "CSeq: 1 ACK");
        ack.replace(ack.find("To: <sip:1001@ims.example>"), 26, "To: " + header(message, "To"));
        ack.erase(ack.find("Content-Type: \r\n"), 16);
        far.send(ack);
      } else if (status == 180) {
        std::string cancel = build(r, far.own());
        cancel.replace(0, cancel.find(' '), "CANCEL");
        cancel.replace(cancel.find("CSeq: 1 INVITE"), 14, "CSeq: 1 CANCEL");
        cancel.erase(cancel.find("Content-Type: \r\n"), 16);
        far.send(cancel);
      }
    }
    return false;
  };
  // The set one request at a time with a probe after each, then three times as one burst with
  // a probe after it.
  std::vector<std::pair<std::string, std::vector<Request>>> rounds;
  for (const auto& [name, request] : malformed_set()) rounds.push_back({name, {request}});
  for (int burst = 1; burst <= 3; ++burst) {
    rounds.push_back({"burst " + std::to_string(burst), {}});
    for (const auto& [name, request] : malformed_set()) rounds.back().second.push_back(request);
  }
  for (const auto& [name, requests] : rounds) {
    SCOPED_TRACE(name);
    for (Request r : requests) {
      r.callId = "bad-" + std::to_string(++sent) + "@far";
      r.branch = "z9hG4bKbad" + std::to_string(sent);
      ASSERT_TRUE(far.send(build(r, far.own())));
    }
    Request probe;
    probe.method = "OPTIONS";
    probe.callId = "probe-" + std::to_string(sent) + "@far";
    probe.branch = "z9hG4bKprobe" + std::to_string(sent);
    probe.contentType = "";
    std::string text = build(probe, far.own());
    const Clock::time_point start = Clock::now();
    ASSERT_TRUE(far.send(text));
    std::string said;
    EXPECT_TRUE(answered(probe.callId, &said)) << "the probe got no 200; heard:\n" << said << handset->output();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    waits.push_back(ms);
    if (ms > worstMs) {
      worstMs = ms;
      worst = name;
    }
  }
  std::sort(waits.begin(), waits.end());
  printf("probe answers after %zu rounds of malformed requests: median %.1f ms, slowest %.1f ms (after \"%s\")\n",
         waits.size(), waits[waits.size() / 2], worstMs, worst.c_str());
  // Nothing was reported beyond the log-in and the calls that rang and were cancelled.
  for (int code : handset->events()) EXPECT_TRUE(code == 1 || code == 5 || code == 9 || code == 20) << code;
}

}  // namespace

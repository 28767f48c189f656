// Every message the stack sends with a body, as the far end reads it off the socket: the
// Content-Length is the number of bytes after the empty line, over UDP, over TCP (where a
// wrong length shifts the next message) and compressed (SigComp, decompressed by the far end).
// The test plays the outbound proxy and far end: an outgoing call with a reliable 183, its
// PRACK and the ACK; an incoming call answered with 183 and 200, with a re-INVITE, UPDATE and
// INFO of the stack's, a re-INVITE offering video, UPDATE and OPTIONS of the far end's and a
// REFER whose NOTIFYs report the referred call; a MESSAGE, an INVITE with an application body
// (multipart) and an OPTIONS. tshark decodes the plain variants without a malformed packet.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cehost/device.h"
#include "core_wire.h"
#include "sdpoa_fixture.h"
#include "sigcomp_compress_support.h"
#include "sipstk_request.h"
#include "sipstk_sdpoa.h"
#include "test_support.h"
#include "tshark_capture.h"
#include "uac_wire.h"

namespace {

using coretest::first_line;
using coretest::header;

enum class Carrier { Udp, Tcp, SigComp };

struct Variant {
  const char* name;
  Carrier carrier;
  int net;  // the stack on 127.0.N.2, the far end on 127.0.N.1
};

void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

// One message the stack sent, as the far end read it.
struct Sent {
  std::string text;
  bool compressed;
  size_t uncounted;  // TCP: bytes after its body that no Content-Length counted
  int link;          // TCP: the connection it came on; -1 a datagram
};

// A TCP connection of the far end's and the bytes read from it not yet split into messages.
struct Link {
  SOCKET socket;
  std::string stream;
  size_t loose;  // CR LF bytes between messages
  bool closed;   // the stack closed it
};

constexpr u_short kOwnPort = 15400, kFarPort = 15401;
constexpr char kTag[] = "+g.3gpp.csi.voip";
const std::string kIncoming = "incoming@";  // the far end's call
constexpr char kInfoBody[] = "Signal=5\r\nDuration=160\r\n";
constexpr char kMessageBody[] = "hello without a final line end";
constexpr char kAppBody[] = "<note>an application body</note>\r\n";

std::string farSdp(int version, const std::string& media = "") {
  return sdpoatest::peer_sdp(version, "0 101", "a=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n") +
         media;
}

class ContentLength : public coretest::WireStack, public ::testing::WithParamInterface<Variant> {
 protected:
  Carrier carrier = Carrier::Udp;
  std::string own, far, farHost;
  SOCKET listener = INVALID_SOCKET;
  std::vector<Link> links;  // TCP connections, accepted or opened to the stack
  int incomingLink = -1;    // the one the far end's call comes on
  sigcomptest::Endpoint comp;
  std::vector<Sent> sent;
  size_t heardTaken = 0;
  int branches = 0;

  void SetUp() override {
    const Variant& v = GetParam();
    carrier = v.carrier;
    // The far end's requests come straight to the stack (over TCP from ports of their own).
    ASSERT_TRUE(cehost::device::set_setting("sip.accept_direct", "1"));
    stepped = false;  // the call's audio starts and stops on real time
    own = "127.0." + std::to_string(v.net) + ".2";
    far = "127.0." + std::to_string(v.net) + ".1";
    farHost = far + ":" + std::to_string(kFarPort);
    start(own.c_str(), kOwnPort, far.c_str(), kFarPort);
    if (carrier == Carrier::Tcp) {
      listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
      sockaddr_in at = imstest::address(far.c_str(), kFarPort);
      ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
      ASSERT_EQ(listen(listener, 4), 0);
      u_long nonBlocking = 1;
      ioctlsocket(listener, FIONBIO, &nonBlocking);
      free(stack->proxy_uri);
      stack->proxy_uri = strdup(("sip:" + farHost + ";transport=tcp;lr").c_str());
    }
    uint16_t errPos = 0;
    ASSERT_EQ(QEL_Sdp_SetSuperSdp(0, kTag, sdpoatest::kTemplate, &errPos,
                                  static_cast<uint16_t>(strlen(sdpoatest::kTemplate))),
              0);
    SIPStack_UA_SetRequireList(stack, 0, "100rel");  // reliable provisionals, and so PRACK
    SIPStack_UA_SetSupportedList(stack, 0, "100rel");
  }

  void TearDown() override {
    coretest::WireStack::TearDown();
    sdpoatest::clear_tables();
    for (Link& link : links) closesocket(link.socket);
    if (listener != INVALID_SOCKET) closesocket(listener);
  }

  // Reads what the stack sent since the last call.
  void take() {
    pump();
    for (; heardTaken < heard.size(); ++heardTaken) {
      std::string bytes = heard[heardTaken].text;
      const bool compressed = !bytes.empty() && (static_cast<uint8_t>(bytes[0]) & 0xF8) == 0xF8;
      if (compressed) {
        const sigcomptest::Decompressed plain = comp.receive_message(std::vector<uint8_t>(bytes.begin(), bytes.end()));
        EXPECT_EQ(plain.result, 1u) << "a compressed message the far end cannot read";
        bytes = plain.text;
      }
      sent.push_back({bytes, compressed, 0, -1});
    }
    if (carrier != Carrier::Tcp) return;
    for (SOCKET fresh; (fresh = accept(listener, nullptr, nullptr)) != INVALID_SOCKET;) add_link(fresh);
    for (size_t i = 0; i < links.size(); i++) {
      char buffer[8192];
      int n = 0;
      while (!links[i].closed && (n = recv(links[i].socket, buffer, sizeof buffer, 0)) > 0)
        links[i].stream.append(buffer, static_cast<size_t>(n));
      if (n == 0) links[i].closed = true;
      split(static_cast<int>(i));
    }
  }

  int add_link(SOCKET socket) {
    u_long nonBlocking = 1;
    ioctlsocket(socket, FIONBIO, &nonBlocking);
    links.push_back({socket, "", 0, false});
    return static_cast<int>(links.size() - 1);
  }

  // Cuts a connection's bytes into messages by their Content-Length, as a peer on TCP must.
  void split(int index) {
    Link& link = links[index];
    for (;;) {
      while (link.stream.compare(0, 2, "\r\n") == 0) {
        link.stream.erase(0, 2);
        link.loose += 2;
      }
      const size_t end = link.stream.find("\r\n\r\n");
      if (end == std::string::npos) return;
      const std::string length = header(link.stream.substr(0, end + 2), "Content-Length");
      ASSERT_FALSE(length.empty()) << link.stream.substr(0, end);
      const size_t total = end + 4 + std::stoul(length);
      if (link.stream.size() < total) return;
      for (auto it = sent.rbegin(); link.loose && it != sent.rend(); ++it)
        if (it->link == index) {
          it->uncounted += link.loose;
          break;
        }
      link.loose = 0;
      sent.push_back({link.stream.substr(0, total), false, 0, index});
      link.stream.erase(0, total);
    }
  }

  // Serves the stack until the far end has read a message starting with `prefix` whose CSeq
  // names `method` (any, when empty) and whose Call-ID starts with `callId`, after `skip` others
  // (a re-sent message counts once); returns it.
  Sent wait_for(const std::string& prefix, const std::string& method = "", size_t skip = 0,
                const std::string& callId = "") {
    Sent found{"", false, 0, -1};
    run_real(5000, [&] {
      take();
      std::vector<std::string> distinct;
      for (const Sent& s : sent) {
        if (s.text.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string cseq = header(s.text, "CSeq");
        if (!method.empty() && cseq.substr(cseq.find(' ') + 1) != method) continue;
        if (header(s.text, "Call-ID").compare(0, callId.size(), callId) != 0) continue;
        if (std::find(distinct.begin(), distinct.end(), s.text) != distinct.end()) continue;
        distinct.push_back(s.text);
        if (distinct.size() == skip + 1) {
          found = s;
          return true;
        }
      }
      return false;
    });
    EXPECT_FALSE(found.text.empty()) << "no " << prefix << " " << method;
    return found;
  }

  // Sends a text to the stack over the variant's carrier (on TCP over connection `link`) and
  // waits until it is taken in.
  void to_stack(const std::string& text, int link) {
    if (carrier == Carrier::Tcp) {
      ASSERT_GE(link, 0) << "no connection for:\n" << text;
      const SOCKET s = links[link].socket;
      ASSERT_EQ(send(s, text.data(), static_cast<int>(text.size()), 0), static_cast<int>(text.size()));
      ASSERT_TRUE(imstest::eventually([] { return RVB_QueueFreeSlots(&g_sipQueue) < SIP_QUEUE_SLOTS - 1; }, 5000));
      pump();
    } else if (carrier == Carrier::SigComp) {
      const sigcomptest::Compressed bytes = comp.compress(text);
      ASSERT_EQ(bytes.result, 1u);
      deliver(std::string(bytes.bytes.begin(), bytes.bytes.end()));
    } else {
      deliver(text);
    }
    take();
  }

  std::string via() {
    const char* transport = carrier == Carrier::Tcp ? "TCP" : "UDP";
    const char* compression = carrier == Carrier::SigComp ? ";comp=sigcomp" : "";
    return "Via: SIP/2.0/" + std::string(transport) + " " + farHost + compression + ";branch=z9hG4bKfar" +
           std::to_string(++branches) + "\r\n";
  }
  std::string contact() {
    return "Contact: <sip:2002@" + farHost + (carrier == Carrier::Tcp ? ";transport=tcp" : "") +
           (carrier == Carrier::SigComp ? ";comp=sigcomp" : "") + ">\r\n";
  }

  static std::string with_body(const std::string& type, const std::string& body) {
    return "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  static std::string no_body() { return "Content-Length: 0\r\n\r\n"; }

  // The far end answers a request the stack sent, on the way it came: its Via, From, To
  // (tagged), Call-ID and CSeq, then `extra` lines and the body part.
  void answer(const Sent& request, const std::string& status, const std::string& extra = "",
              const std::string& bodyPart = no_body()) {
    to_stack(answer_text(request.text, status, extra, bodyPart), request.link);
  }
  std::string answer_text(const std::string& request, const std::string& status, const std::string& extra,
                          const std::string& bodyPart) {
    auto line = [&](const std::string& name) {
      const size_t at = request.find("\r\n" + name) + 2;
      return request.substr(at, request.find("\r\n", at) - at) + "\r\n";
    };
    std::string to = line("To: ");
    if (to.find(";tag=") == std::string::npos) to.insert(to.size() - 2, ";tag=far-" + header(request, "Call-ID").substr(0, 6));
    return "SIP/2.0 " + status + "\r\n" + line("Via: ") + line("From: ") + to + line("Call-ID: ") + line("CSeq: ") +
           extra + bodyPart;
  }

  // The far end sends a request in the incoming call's dialog (or the INVITE that opens it).
  void far_request(const std::string& method, int cseq, const std::string& toTag, const std::string& extra,
                   const std::string& bodyPart = no_body()) {
    if (carrier == Carrier::Tcp) {
      take();
      if (incomingLink < 0 || links[incomingLink].closed) connect_to_stack();
    }
    to_stack(in_call(method, cseq, toTag, extra, bodyPart), incomingLink);
  }

  // The far end's requests go on a connection of its own to the stack's TCP port; the stack
  // may close it once it has answered (RFC 3261 18.3), and the next request opens another.
  void connect_to_stack() {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in from = imstest::address(far.c_str(), 0), to = imstest::address(own.c_str(), kOwnPort);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << "the stack takes TCP";
    incomingLink = add_link(s);
  }
  std::string in_call(const std::string& method, int cseq, const std::string& toTag, const std::string& extra,
                      const std::string& bodyPart = no_body()) {
    return method + " sip:1001@" + own + ":" + std::to_string(kOwnPort) + " SIP/2.0\r\n" + via() +
           "Max-Forwards: 70\r\nFrom: <sip:2002@ims.example>;tag=far-in\r\nTo: <sip:1001@ims.example>" +
           (toTag.empty() ? "" : ";tag=" + toTag) + "\r\nCall-ID: " + kIncoming + far + "\r\nCSeq: " +
           std::to_string(cseq) + " " + method + "\r\n" + contact() + extra + bodyPart;
  }

  // An application request; a session of -1 asks for a new one. The session is returned.
  int16_t app(uint8_t type, int16_t session, uint32_t status = 0, const SipAppMsg* about = nullptr,
              const char* contentType = nullptr, const char* body = nullptr) {
    SipAppMsg request{};
    request.type = type;
    request.ua_id = 0;
    request.session_id = session;
    request.uri = const_cast<char*>("sip:2002@ims.example");
    request.flags = session >= 0 ? SIP_APPMSG_SESSION : SIP_APPMSG_REMOTE_URI | SIP_APPMSG_TO;
    request.status.value = status;
    if (about) {
      request.trans_id = about->trans_id;
      request.dialog_index = about->dialog_index;
    }
    if (body) {
      request.flags |= SIP_APPMSG_BODY;
      request.content_type = const_cast<char*>(contentType);
      request.body = const_cast<char*>(body);
      request.body_length = static_cast<uint32_t>(strlen(body));
    }
    EXPECT_EQ(SIPStack_SendRequest(stack, &request), 0) << "request type " << int(type);
    take();
    return request.session_id;
  }

  // Waits for the session's event of `type`; the events before it are dropped.
  SipAppMsg event(int16_t session, int type) {
    SipAppMsg found{};
    run_real(5000, [&] {
      take();
      SipAppMsg e{};
      while (SIPStack_GetAppEvent(stack, session, &e) == 0 && e.type) {
        if (e.type == type) {
          found = e;
          return true;
        }
        SIPStack_FreeAppEvent(&e);
        e = SipAppMsg{};
      }
      return false;
    });
    EXPECT_EQ(found.type, type) << "no event " << type << " of session " << session;
    return found;
  }

  // The stack calls out: reliable 183 with the answer, PRACK, 200, ACK; then it hangs up.
  void outgoing_call() {
    const int16_t call = app(SIPSTK_INVITE, -1);
    ASSERT_GE(call, 0);
    const Sent invite = wait_for("INVITE ");
    ASSERT_FALSE(invite.text.empty());
    const std::string dialogLines = contact();
    answer(invite, "183 Session Progress", dialogLines + "Require: 100rel\r\nRSeq: 1\r\n",
           with_body("application/sdp", farSdp(1)));
    const Sent prack = wait_for("PRACK ");
    ASSERT_FALSE(prack.text.empty());
    answer(prack, "200 OK");
    answer(invite, "200 OK", dialogLines);
    SipAppMsg ok = event(call, SIP_EVT_SUCCESS);
    app(SIPSTK_ANSWER, call, 1, &ok);
    SIPStack_FreeAppEvent(&ok);
    wait_for("ACK ");
    app(SIPSTK_BYE, call);
    answer(wait_for("BYE "), "200 OK");
  }

  // The far end calls; the stack answers with 183 and 200, then sends and takes requests in
  // the call; the far end's REFER makes it call again (that call is refused), then it hangs up.
  void incoming_call() {
    far_request("INVITE", 1, "", "", with_body("application/sdp", farSdp(1)));
    SipSession* session = nullptr;
    ASSERT_EQ(SIPStack_Session_FindByCallId(stack, &session, (kIncoming + far).c_str()), 0);
    const int16_t call = session->index;
    SipAppMsg ringing = event(call, SIP_EVT_INVITE);
    app(SIPSTK_ANSWER, call, 183, &ringing);
    wait_for("SIP/2.0 183");
    app(SIPSTK_ANSWER, call, 200, &ringing);
    SIPStack_FreeAppEvent(&ringing);
    const Sent ok = wait_for("SIP/2.0 200", "INVITE", 0, kIncoming);
    ASSERT_FALSE(ok.text.empty());
    const std::string ourTag = coretest::tag_of(header(ok.text, "To"));
    far_request("ACK", 1, ourTag, "");
    ASSERT_EQ(stack->sessions[call].call_state, static_cast<uint32_t>(SIP_CALL_CONNECTED));

    // The stack's requests in the call: re-INVITE (with its ACK), UPDATE and INFO.
    app(SIPSTK_REINVITE, call);
    answer(wait_for("INVITE ", "INVITE", 0, kIncoming), "200 OK", contact(), with_body("application/sdp", farSdp(2)));
    SipAppMsg reOk = event(call, SIP_EVT_SUCCESS);
    app(SIPSTK_ANSWER, call, 1, &reOk);
    SIPStack_FreeAppEvent(&reOk);
    wait_for("ACK ", "ACK", 0, kIncoming);
    app(SIPSTK_UPDATE, call);
    answer(wait_for("UPDATE "), "200 OK", contact(), with_body("application/sdp", farSdp(3)));
    app(SIPSTK_INFO, call, 0, nullptr, "application/dtmf-relay", kInfoBody);
    answer(wait_for("INFO "), "200 OK");

    // The far end's: a re-INVITE offering audio and video, an UPDATE, an OPTIONS.
    far_request("INVITE", 2, ourTag, "",
                with_body("application/sdp", farSdp(4, "m=video 5002 RTP/AVP 34\r\na=rtpmap:34 H263/90000\r\n")));
    wait_for("SIP/2.0 200", "INVITE", 1, kIncoming);
    far_request("ACK", 2, ourTag, "");
    far_request("UPDATE", 3, ourTag, "", with_body("application/sdp", farSdp(5)));
    wait_for("SIP/2.0 200", "UPDATE");
    far_request("OPTIONS", 4, ourTag, "Accept: application/sdp\r\n");
    wait_for("SIP/2.0 200", "OPTIONS", 0, kIncoming);
    // Outside the call an OPTIONS is answered with the capabilities, every port 0.
    std::string query = in_call("OPTIONS", 1, "", "Accept: application/sdp\r\n");
    query.replace(query.find(kIncoming), kIncoming.size(), "query@");
    if (carrier == Carrier::Tcp && links[incomingLink].closed) connect_to_stack();
    to_stack(query, incomingLink);
    wait_for("SIP/2.0 200", "OPTIONS", 0, "query@");

    // A REFER: accepted, the referred call rings and is refused, each step in a NOTIFY.
    far_request("REFER", 5, ourTag, "Refer-To: <sip:3003@ims.example>\r\n");
    SipAppMsg refer = event(call, SIP_EVT_REFER);
    app(SIPSTK_ANSWER, call, 202, &refer);
    SIPStack_FreeAppEvent(&refer);
    const Sent referred = wait_for("INVITE sip:3003@");
    ASSERT_FALSE(referred.text.empty());
    answer(referred, "180 Ringing");
    answer(wait_for("NOTIFY ", "NOTIFY", 0), "200 OK");
    answer(referred, "486 Busy Here");
    answer(wait_for("NOTIFY ", "NOTIFY", 1), "200 OK");

    app(SIPSTK_BYE, call);
    answer(wait_for("BYE ", "BYE", 0, kIncoming), "200 OK");
  }

  // Requests of sessions of their own: MESSAGE, an INVITE with an application body, OPTIONS.
  void other_requests() {
    app(SIPSTK_MESSAGE, -1, 0, nullptr, "text/plain", kMessageBody);
    answer(wait_for("MESSAGE "), "200 OK");
    SipAppMsg request{};
    int result = 1;
    char target[] = "sip:4004@ims.example", name[] = "Dee", type[] = "application/xml";
    std::string body = kAppBody;
    QEL_SipStack_ReqCall(stack, &request, &result, 0, kTag, 0, target, name, body.data(),
                         static_cast<uint32_t>(body.size()), type, 0, 1);
    ASSERT_EQ(result, 0);
    answer(wait_for("INVITE sip:4004@"), "486 Busy Here");
    app(SIPSTK_OPTIONS, -1);
    answer(wait_for("OPTIONS "), "200 OK");
    run_real(300, [&] {
      take();
      return false;
    });
  }
};

// Which messages of the run a row names, and whether they must carry a body.
struct Row {
  const char* name;
  const char* start;   // the first line starts so
  const char* cseq;    // the CSeq method
  const char* callId;  // the Call-ID starts so ("" any)
  const char* type;    // the Content-Type starts so; null: no body
};

const Row kRows[] = {
    {"INVITE", "INVITE sip:2002@ims.example ", "INVITE", "", "application/sdp"},
    {"PRACK", "PRACK ", "PRACK", "", nullptr},
    {"ACK", "ACK ", "ACK", "", nullptr},
    {"183 with the answer", "SIP/2.0 183", "INVITE", "incoming@", "application/sdp"},
    {"200 with the answer", "SIP/2.0 200", "INVITE", "incoming@", "application/sdp"},
    {"re-INVITE", "INVITE ", "INVITE", "incoming@", "application/sdp"},
    {"UPDATE", "UPDATE ", "UPDATE", "", "application/sdp"},
    {"200 to UPDATE", "SIP/2.0 200", "UPDATE", "", "application/sdp"},
    {"INFO", "INFO ", "INFO", "", "application/dtmf-relay"},
    {"OPTIONS answer", "SIP/2.0 200", "OPTIONS", "query@", "application/sdp"},
    {"NOTIFY", "NOTIFY ", "NOTIFY", "", "message/sipfrag"},
    {"BYE", "BYE ", "BYE", "", nullptr},
    {"MESSAGE", "MESSAGE ", "MESSAGE", "", "text/plain"},
    {"multipart INVITE", "INVITE sip:4004@", "INVITE", "", "multipart/mixed"},
    {"OPTIONS", "OPTIONS ", "OPTIONS", "", "application/sdp"},
};

TEST_P(ContentLength, EveryMessageCountsExactlyTheBytesAfterTheEmptyLine) {
  const std::string capturePath = imstest::test_root() + "/content-length.pcapng";
  std::unique_ptr<imstest::TsharkCapture> capture;
  imstest::TsharkCapture::Probe probe;
  if (carrier == Carrier::Udp) {
    // tshark decodes the plain datagrams (TCP is read by the far end, SigComp stays opaque).
    capture.reset(new imstest::TsharkCapture(own, capturePath));
    SOCKET prober = imstest::bound_udp(far.c_str(), 0);
    probe = [this, prober](size_t length) {
      sockaddr_in to = imstest::address(own.c_str(), 9);
      const std::string data(length, 'p');
      sendto(prober, data.data(), static_cast<int>(data.size()), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    };
    ASSERT_TRUE(capture->capturing(probe)) << "tshark does not capture on the loopback interface";
  }
  outgoing_call();
  incoming_call();
  other_requests();
  if (capture) capture->stop(probe);

  // Every message: the Content-Length counts exactly what follows the empty line.
  ASSERT_FALSE(sent.empty());
  for (const Sent& s : sent) {
    const size_t end = s.text.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << s.text;
    const std::string length = header(s.text, "Content-Length");
    EXPECT_EQ(length, std::to_string(s.text.size() - end - 4)) << first_line(s.text) << "\n" << s.text;
    EXPECT_EQ(s.uncounted, 0u) << "bytes after the body that its Content-Length left out:\n" << s.text;
  }
  for (const Link& link : links) EXPECT_EQ(link.loose + link.stream.size(), 0u) << "left: " << link.stream;

  // Each kind of message was sent, with its body; compressed where the session asked for it
  // (the far end's requests came compressed, with comp=sigcomp in their Via; its compressed
  // answers and Contact ask the same of the stack's own calls).
  for (const Row& row : kRows) {
    size_t count = 0;
    for (const Sent& s : sent) {
      const std::string cseq = header(s.text, "CSeq");
      if (s.text.compare(0, strlen(row.start), row.start) != 0 || cseq.substr(cseq.find(' ') + 1) != row.cseq ||
          header(s.text, "Call-ID").compare(0, strlen(row.callId), row.callId) != 0)
        continue;
      ++count;
      if (row.type) {
        EXPECT_EQ(header(s.text, "Content-Type").compare(0, strlen(row.type), row.type), 0) << row.name << ":\n" << s.text;
        EXPECT_NE(header(s.text, "Content-Length"), "0") << row.name;
      } else {
        EXPECT_EQ(header(s.text, "Content-Length"), "0") << row.name;
      }
    }
    EXPECT_GT(count, 0u) << "no " << row.name << " was sent";
  }
  size_t compressed = 0;
  for (const Sent& s : sent) {
    const std::string callId = header(s.text, "Call-ID");
    const bool asked = callId.compare(0, 9, "incoming@") == 0 || callId.compare(0, 6, "query@") == 0;
    if (carrier == Carrier::SigComp && asked) {
      EXPECT_TRUE(s.compressed) << first_line(s.text) << " " << callId;
    }
    compressed += s.compressed;
  }
  if (carrier != Carrier::SigComp) {
    EXPECT_EQ(compressed, 0u);
  }

  if (capture) {
    const std::vector<std::string> decode = {"-d", "udp.port==" + std::to_string(kOwnPort) + ",sip"};
    EXPECT_EQ(capture->read(decode, {"-Y", "sip && (_ws.malformed || _ws.expert.severity >= warning)"}), "");
    EXPECT_NE(capture->read(decode, {"-Y", "sip.Method == \"NOTIFY\""}), "") << "the capture holds the run";
  }
}

const Variant kVariants[] = {
    {"Udp", Carrier::Udp, 64},
    {"Tcp", Carrier::Tcp, 65},
    {"SigComp", Carrier::SigComp, 66},
};

INSTANTIATE_TEST_SUITE_P(Carriers, ContentLength, ::testing::ValuesIn(kVariants),
                         [](const ::testing::TestParamInfo<Variant>& p) { return p.param.name; });

}  // namespace

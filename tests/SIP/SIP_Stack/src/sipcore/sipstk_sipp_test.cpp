// The core against sipp on real time: a silent far end gets seven identical INVITEs and no
// CANCEL, and the application learns 2/408 at 32 s; a silent registrar gets six REGISTERs
// and the registration indication 7; a caller that cancels gets 180, 200 for the CANCEL,
// 487 for the INVITE and the session ends with its ACK; what a hostile far end sends is
// dropped or refused and leaves nothing behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core_wire.h"
#include "sipstk_request.h"
#include "test_support.h"
#include "trace_reader.h"
#include "device_helpers.h"

namespace {

using coretest::WireStack;

int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

// Datagrams the network layer dropped, by reason (it reports from its polling thread).
std::mutex g_dropLock;
std::vector<SipNwkDrop> g_drops;
void record_drop(const sockaddr_in*, int, uint32_t, SipNwkDrop reason) {
  std::lock_guard<std::mutex> hold(g_dropLock);
  g_drops.push_back(reason);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

class Sipp : public WireStack {
 protected:
  void SetUp() override {
    stepped = false;
    peerSocket = false;
  }

  std::string sipp_log(const char* name) { return imstest::test_root() + "/" + name + "_messages.log"; }

  imstest::ChildProcess* far_end(const char* scenario, const char* ip, u_short port, const std::string& log,
                                 const std::string& target = "") {
    std::vector<std::string> args = {"-sf", std::string(E2E_DIR) + "/" + scenario, "-i", ip, "-p",
                                     std::to_string(port), "-m", "1", "-nostdin", "-trace_msg",
                                     "-message_file", log};
    if (!target.empty()) args.push_back(target);
    return new imstest::ChildProcess("/usr/bin/sipp", args);
  }

  int16_t app_request(uint8_t type) {
    SipAppMsg req{};
    req.type = type;
    req.ua_id = 0;
    req.session_id = -1;
    req.uri = const_cast<char*>("sip:2002@ims.example");
    EXPECT_EQ(SIPStack_SendRequest(stack, &req), 0);
    return req.session_id;
  }
};

TEST_F(Sipp, SilentFarEndGetsSevenInvitesAndTheCallEndsWith408At32s) {
  const std::string log = sipp_log("uas");
  std::unique_ptr<imstest::ChildProcess> sipp(far_end("uas_silent.xml", "127.0.30.1", 15331, log));
  ASSERT_TRUE(imstest::listens("127.0.30.1", 15331)) << "sipp does not listen";
  start("127.0.30.2", 15330, "127.0.30.1", 15331);
  const uint32_t sent = GetTickCount();
  int16_t session = app_request(SIPSTK_INVITE);
  std::vector<std::pair<int, uint32_t>> got;
  uint32_t endedAt = 0;
  run_real(40000, [&] {
    for (auto& e : events(session)) got.push_back(e);
    if (!endedAt && sessions_in_use() == 0) endedAt = GetTickCount() - sent;
    return endedAt != 0;
  });
  EXPECT_GE(endedAt, 32000u);
  EXPECT_LE(endedAt, 33500u);
  for (auto& e : events(session)) got.push_back(e);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), std::make_pair(int(SIP_EVT_RELEASE), 408u));
  sipp->wait(10000);
  const std::string messages = read_file(log);
  EXPECT_EQ(count_of(messages, "INVITE sip:2002@ims.example SIP/2.0"), 7) << messages;
  EXPECT_EQ(count_of(messages, "CANCEL sip:"), 0);
}

TEST_F(Sipp, SilentRegistrarGetsSixRegistersAnd408) {
  const std::string log = sipp_log("registrar");
  std::unique_ptr<imstest::ChildProcess> sipp(far_end("registrar_silent.xml", "127.0.30.3", 15333, log));
  ASSERT_TRUE(imstest::listens("127.0.30.3", 15333)) << "sipp does not listen";
  start("127.0.30.4", 15332, "127.0.30.3", 15333);
  int16_t session = app_request(SIPSTK_REGISTER);
  std::vector<std::pair<int, uint32_t>> got;
  run_real(40000, [&] {
    for (auto& e : events(session)) got.push_back(e);
    return sessions_in_use() == 0;
  });
  EXPECT_EQ(sessions_in_use(), 0);
  for (auto& e : events(session)) got.push_back(e);
  // A REGISTER session's 2/408 is the registration indication 7 of the message box.
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), std::make_pair(int(SIP_EVT_RELEASE), 408u));
  sipp->wait(10000);
  EXPECT_EQ(count_of(read_file(log), "REGISTER sip:2002@ims.example SIP/2.0"), 6);
}

TEST_F(Sipp, CallerThatCancelsGets180Then200And487) {
  const std::string log = sipp_log("uac");
  start("127.0.30.6", 15334, "127.0.30.5", 15335);
  std::unique_ptr<imstest::ChildProcess> sipp(far_end("uac_cancel.xml", "127.0.30.5", 15335, log, "127.0.30.6:15334"));
  int status = -1;
  run_real(20000, [&] { return (status = sipp->wait(0)) != -1; });
  EXPECT_EQ(status, 0) << read_file(log);
  const std::string messages = read_file(log);
  size_t ringing = messages.find("SIP/2.0 180 Ringing");
  size_t cancelOk = messages.find("CSeq: 1 CANCEL", messages.find("SIP/2.0 200 OK"));
  size_t terminated = messages.find("SIP/2.0 487 Request Terminated");
  ASSERT_NE(ringing, std::string::npos);
  ASSERT_NE(cancelOk, std::string::npos);
  ASSERT_NE(terminated, std::string::npos);
  EXPECT_LT(ringing, cancelOk);
  EXPECT_LT(cancelOk, terminated);
  EXPECT_NE(messages.find("CSeq: 1 INVITE", terminated), std::string::npos);
  run_real(500, [&] { return sessions_in_use() == 0; });
  EXPECT_EQ(sessions_in_use(), 0) << "the ACK ends the session";
  EXPECT_EQ(stack->ua[0].auto_answer.code, 0);
}

// SigComp garbage, an INVITE whose Content-Length runs past its body, one with a
// 2000-character Require and a stray response with two Vias: each dropped, none answered (sipp
// fails on any unexpected message); the OPTIONS after them gets its 200. Then no session and,
// once the OPTIONS's J has run, no pending transaction are left.
TEST_F(Sipp, HostileMessagesAreDroppedAndNothingIsLeft) {
  const std::string log = sipp_log("hostile");
  start("127.0.30.8", 15336, "127.0.30.7", 15337);
  SIPStack_Nwk_SetDropObserver(record_drop);
  imstest::clear_trace();
  std::unique_ptr<imstest::ChildProcess> sipp(far_end("hostile.xml", "127.0.30.7", 15337, log, "127.0.30.8:15336"));
  int status = -1;
  run_real(20000, [&] { return (status = sipp->wait(0)) != -1; });
  EXPECT_EQ(status, 0) << read_file(log);
  {
    std::lock_guard<std::mutex> hold(g_dropLock);
    std::sort(g_drops.begin(), g_drops.end());
    EXPECT_EQ(g_drops, (std::vector<SipNwkDrop>{SIP_NWK_DROP_TOO_LONG, SIP_NWK_DROP_INCOMPLETE}));
  }
  const std::string trace = imstest::read_trace();
  EXPECT_NE(trace.find("SIP Core: SIGCOMP decompression failed"), std::string::npos);
  EXPECT_NE(trace.find("Response has no matching transaction"), std::string::npos);
  run_real(36000, [&] { return sessions_in_use() == 0 && stack->pending == nullptr; });
  SIPStack_Nwk_SetDropObserver(nullptr);
  EXPECT_EQ(sessions_in_use(), 0);
  EXPECT_EQ(stack->pending, nullptr);
  EXPECT_EQ(stack->ua[0].auto_answer.code, 0);
}

}  // namespace

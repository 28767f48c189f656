// sipua and baresip calling each other through kamailio, on real time: the call connects
// with the codec offered, the media engine is given the payload type, baresip's address and
// port and mask 7, either side hangs up, and the next call works.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "baresip_peer.h"
#include "e2e_addresses.h"
#include "kamailio_peer.h"
#include "sipua_helpers.h"
#include "test_support.h"

namespace cehost {
bool set_own_address(std::string_view dotted);
}

namespace {

constexpr char kPassword[] = "kam-secret";
constexpr char kProxy[] = "127.0.84.1", kHandset[] = "127.0.84.2", kBaresip[] = "127.0.84.4";

class SipuaBaresip : public ::testing::Test {
 protected:
  e2e::KamailioPeer kamailio{kProxy, e2e::kDomain, {{"1001", kPassword}, {"2002", kPassword}}};
  e2e::BaresipPeer baresip{e2e::BaresipSettings{kBaresip, {"2002", kPassword}, e2e::kDomain,
                                                std::string("sip:") + kProxy + ":5060;lr", "", "auto", 600}};
  std::unique_ptr<imstest::ChildProcess> sipua;
  std::string out;

  void SetUp() override {
    sipuatest::set_registry(u"MediaPort", u"25000");
    sipuatest::set_registry(u"CodecName", u"0");
    sipuatest::set_registry(u"DTMF", u"1");
    std::string error;
    ASSERT_TRUE(kamailio.start(&error)) << error << kamailio.log();
    const std::string profile = imstest::test_root() + "/profile.txt";
    std::ofstream(profile) << "Number=1001\nPassword=" << kPassword << "\nAddress=" << kProxy
                           << "\nDomainName=ims.example\n";
    chmod(profile.c_str(), 0600);
    ASSERT_TRUE(cehost::set_own_address(kHandset));
    sipua.reset(new imstest::ChildProcess(
        imstest::bin_path("sipua"),
        {"--profile", profile, "--address", kHandset, "--port", "5060", "--auto-answer", "300"}, true));
    ASSERT_TRUE(sipua->wait_for_output("start: 0\n", 10000, &out)) << out;
    sipua->write_input("register\n");
    wait_line("event: session [0-9]+ (success|release) REGISTER 200 ");
    // baresip answers by itself.
    ASSERT_TRUE(baresip.start(&error)) << error << baresip.log() << kamailio.log();
  }

  void TearDown() override {
    if (!sipua) return;
    sipua->write_input("quit\n");
    EXPECT_EQ(sipua->wait(10000), 0);
  }

  std::string wait_line(const std::string& pattern, size_t from = 0) {
    return sipuatest::wait_line(sipua.get(), &out, pattern, from);
  }

  // The media engine got G.711 as offered towards baresip's media address, all directions on.
  void expect_media(size_t from) {
    const std::string session = wait_line("media: create voice-engine port 25000 session ([0-9]+) result 0", from);
    wait_line("media: params voice-engine session " + session + " payload [08] remote 127\\.0\\.84\\.4:[0-9]+ ", from);
    wait_line("media: enable voice-engine session " + session + " mask 7 result 0", from);
  }
};

TEST_F(SipuaBaresip, CallsBothWaysAndEitherSideHangsUp) {
  // baresip calls the handset, which answers; baresip hangs up.
  size_t mark = out.size();
  ASSERT_TRUE(baresip.command("dial", "sip:1001@ims.example"));
  std::string session = wait_line("event: session ([0-9]+) incoming-call INVITE ", mark);
  EXPECT_TRUE(baresip.wait_event("CALL_ESTABLISHED", 15000)) << baresip.log() << kamailio.log();
  wait_line("event: session " + session + " success INVITE ", mark);  // the ACK
  expect_media(mark);
  ASSERT_TRUE(baresip.command("hangup"));
  EXPECT_TRUE(baresip.wait_event("CALL_CLOSED", 15000)) << baresip.log();
  wait_line("event: session " + session + " release ", mark);
  wait_line("media: release voice-engine", mark);

  // The handset calls baresip, which answers; the handset hangs up.
  mark = out.size();
  sipua->write_input("call sip:2002@ims.example\n");
  session = wait_line("session: ([0-9]+)\n", mark);
  wait_line("ack: session " + session + " result 0", mark);
  EXPECT_TRUE(baresip.wait_event("CALL_ESTABLISHED", 15000)) << baresip.log() << kamailio.log();
  expect_media(mark);
  sipua->write_input("hangup " + session + "\n");
  EXPECT_TRUE(baresip.wait_event("CALL_CLOSED", 15000)) << baresip.log();
  wait_line("media: release voice-engine", mark);

  // The next call from baresip works too; this time the handset hangs up.
  mark = out.size();
  ASSERT_TRUE(baresip.command("dial", "sip:1001@ims.example"));
  session = wait_line("event: session ([0-9]+) incoming-call INVITE ", mark);
  EXPECT_TRUE(baresip.wait_event("CALL_ESTABLISHED", 15000)) << baresip.log();
  expect_media(mark);
  wait_line("event: session " + session + " success INVITE ", mark);
  sipua->write_input("hangup " + session + "\n");
  EXPECT_TRUE(baresip.wait_event("CALL_CLOSED", 15000)) << baresip.log();
  wait_line("media: release voice-engine", mark);
}

}  // namespace

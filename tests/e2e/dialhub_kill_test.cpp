// Dialhub killed with SIGKILL in a call and started again: the new process logs in again, and
// the far end, whose call the dead process left, ends it by its own session timer with a BYE
// that the new process answers. The handset is 127.0.164.2, sipp (registrar and callee) .4.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "dialer_handset.h"
#include "e2e_addresses.h"
#include "sipp_peer.h"
#include "test_support.h"
#include "voip_registry.h"

namespace {

using e2e::DialerHandset;
using e2e::eventually;
using e2e::SippPeer;

constexpr char kPassword[] = "dialhub-Pw-1001";
constexpr const WCHAR* kVoipState = kVoipStateKey;

TEST(DialhubKill, KilledInACallItLogsInAgainAndTheFarEndsCallEnds) {
  const e2e::TestNet net(164);
  DialerHandset handset(net.handset());
  DialerHandset::Setup setup;
  setup.account = {{"Number", "1001"},          {"Password", kPassword}, {"Address", net.sipp()},
                   {"DomainName", e2e::kDomain}, {"Port", "5060"},      {"RegisterExpire", "600"}};
  std::string error;
  ASSERT_TRUE(handset.prepare(setup, &error)) << error;
  ASSERT_TRUE(handset.start_platform(&error)) << error;
  // Two registrations (one per process) and the call.
  SippPeer far;
  ASSERT_TRUE(far.start("session_timer_callee.xml", net.sipp(), {"-m", "3"}, imstest::test_root(), &error)) << error;
  auto logged_in = [&] { return handset.machine_dword(kVoipState, u"VOIP_LoginState") == 2; };

  ASSERT_TRUE(handset.start(&error)) << error;
  ASSERT_TRUE(eventually(logged_in, e2e::kHangMs)) << handset.output();
  EXPECT_EQ(handset.dial(u"2002"), 1);
  ASSERT_TRUE(eventually([&] { return handset.machine_dword(kVoipState, u"VOIP_CallState") == 3; }, e2e::kHangMs))
      << handset.output() << far.messages();

  const pid_t killed = handset.pid();
  ASSERT_EQ(kill(killed, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !handset.running(); }, e2e::kHangMs));
  EXPECT_EQ(handset.machine_dword(kVoipState, u"VOIP_CallState"), 3u) << "the dead process's call state";

  ASSERT_TRUE(handset.start(&error)) << error;
  EXPECT_NE(handset.pid(), killed);
  EXPECT_EQ(handset.machine_dword(kVoipState, u"VOIP_CallState"), 0u) << "the new process starts idle";
  // The second REGISTER, and its outcome published.
  ASSERT_TRUE(eventually([&] { return far.count_requests("REGISTER") >= 2 && logged_in(); }, e2e::kHangMs))
      << handset.output() << far.messages();
  // The far end's session timer ends its call: sipp ends once its BYE is answered.
  EXPECT_EQ(far.wait(90000), 0) << far.messages();
  EXPECT_EQ(far.count_requests("BYE"), 1u) << far.messages();
  EXPECT_EQ(handset.machine_dword(kVoipState, u"VOIP_CallState"), 0u);
  EXPECT_EQ(handset.finish(), "");
}

}  // namespace

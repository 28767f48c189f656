// The peers of the end-to-end tests checked against each other, without the handset: two
// baresips register through kamailio (digest, qop auth) and call each other, with the tone of
// each side found in what the other received; kamailio challenges the INVITE and answers 404
// for a user who is not registered. Addresses: 127.0.200.x and 127.0.201.x.
#include <gtest/gtest.h>

#include <string>

#include "baresip_peer.h"
#include "e2e_addresses.h"
#include "kamailio_peer.h"
#include "test_support.h"
#include "tone_check.h"

namespace {

using e2e::BaresipPeer;
using e2e::KamailioPeer;

// A baresip on .3 (2002, 440 Hz) and one on .4 (3003, playing the handset's 1000 Hz tone).
class Peers : public ::testing::Test {
 protected:
  explicit Peers(int n = 200) : net(n) {}
  e2e::TestNet net;
  KamailioPeer kamailio{net.kamailio(), e2e::kDomain, {{"2002", "pw-2002"}, {"3003", "pw-3003"}}};
  std::unique_ptr<BaresipPeer> a, b;

  void SetUp() override {
    std::string error;
    ASSERT_TRUE(kamailio.start(&error)) << error;
    const std::string mic = imstest::test_root() + "/handset-tone.wav";
    ASSERT_TRUE(e2e::write_wav(mic, e2e::tone(e2e::kHandsetTone, 120), &error)) << error;
    a.reset(new BaresipPeer({net.baresip(), {"2002", "pw-2002"}, e2e::kDomain, kamailio.proxy_uri(), ""}));
    b.reset(new BaresipPeer({net.host(4), {"3003", "pw-3003"}, e2e::kDomain, kamailio.proxy_uri(), mic}));
    ASSERT_TRUE(a->start(&error)) << error;
    ASSERT_TRUE(b->start(&error)) << error;
  }
};

TEST_F(Peers, TwoBaresipsCallThroughKamailioWithAudioBothWays) {
  // Each REGISTER was challenged once.
  EXPECT_EQ(kamailio.count_requests("REGISTER", net.baresip()), 2u) << kamailio.log();
  std::string error;
  ASSERT_TRUE(a->command("dial", "sip:3003@" + std::string(e2e::kDomain), &error)) << error;
  ASSERT_TRUE(a->wait_event("CALL_ESTABLISHED", e2e::kHangMs)) << a->log() << kamailio.log();
  ASSERT_TRUE(b->wait_event("CALL_ESTABLISHED", e2e::kHangMs)) << b->log();
  // The INVITE from the own domain was challenged (407) and sent again with credentials.
  EXPECT_EQ(kamailio.count_requests("INVITE", net.baresip()), 2u) << kamailio.log();
  ASSERT_TRUE(b->command("sndcode", "12#", &error)) << error;
  // The call lasts until the last digit's end has reached a and each side's recording (read
  // as it grows) holds the other side's tone for as long as the final check asks.
  EXPECT_TRUE(e2e::eventually(
      [&] {
        a->collect(100);
        return a->events_of("CALL_DTMF_END").size() >= 3 &&
               e2e::check_tone_file(a->received_wav(), e2e::kHandsetTone, e2e::kBaresipTone).found &&
               e2e::check_tone_file(b->received_wav(), e2e::kBaresipTone, e2e::kHandsetTone).found;
      },
      e2e::kHangMs))
      << a->log();
  ASSERT_TRUE(a->command("hangup", "", &error)) << error;
  ASSERT_TRUE(a->wait_event("CALL_CLOSED", e2e::kHangMs));
  ASSERT_TRUE(b->wait_event("CALL_CLOSED", e2e::kHangMs));
  std::string digits;
  for (const e2e::BaresipEvent& event : a->events_of("CALL_DTMF_START")) digits += event.param;
  EXPECT_EQ(digits, "12#");

  const std::string atA = a->received_wav(), atB = b->received_wav();
  ASSERT_FALSE(atA.empty());
  ASSERT_FALSE(atB.empty());
  const e2e::ToneVerdict heardByA = e2e::check_tone_file(atA, e2e::kHandsetTone, e2e::kBaresipTone);
  const e2e::ToneVerdict heardByB = e2e::check_tone_file(atB, e2e::kBaresipTone, e2e::kHandsetTone);
  EXPECT_TRUE(heardByA.found) << heardByA.describe(e2e::kHandsetTone);
  EXPECT_TRUE(heardByB.found) << heardByB.describe(e2e::kBaresipTone);
}

class UnknownUser : public Peers {
 protected:
  UnknownUser() : Peers(201) {}
};

TEST_F(UnknownUser, KamailioAnswers404ForAUserWhoIsNotRegistered) {
  std::string error;
  ASSERT_TRUE(a->command("dial", "sip:4004@" + std::string(e2e::kDomain), &error)) << error;
  e2e::BaresipEvent closed;
  ASSERT_TRUE(a->wait_event("CALL_CLOSED", e2e::kHangMs, &closed)) << a->log();
  EXPECT_EQ(closed.param, "404 Not Found");
}

// A peer whose main process has not ended within the grace after SIGTERM is killed with
// whatever it started: kamailio's workers outlived a main killed alone on a loaded machine.
TEST(PeerStop, AMainThatOutlastsTheGraceIsKilledWithWhatItStarted) {
  const std::string folder = e2e::make_temp_folder("peer-stop");
  ASSERT_FALSE(folder.empty());
  e2e::PeerProcess peer;
  std::string error;
  ASSERT_TRUE(peer.start("bash", {"-c", "trap '' TERM; sleep 600 & wait"}, folder + "/log", folder, &error)) << error;
  const pid_t group = peer.pid();
  ASSERT_TRUE(e2e::eventually([&] { return e2e::live_processes_in_group(group) == 2; }, e2e::kHangMs));
  peer.stop(100);
  EXPECT_TRUE(e2e::eventually([&] { return e2e::live_processes_in_group(group) == 0; }, e2e::kHangMs))
      << "a process of the peer's group still runs";
  e2e::remove_folder(folder);
}

}  // namespace

// Dialhub against scripted far ends: a call that rings and is answered (the ring-back heard,
// the talking screen, Mute and Unmute, a second start bringing the call forward, End from the
// keypad, the platform dialer opened once from the ended screen), a busy callee (the busy
// tone heard), an incoming call answered with the left soft key, and SIGTERM in a call. Each
// case has its own 127.0.N.x (N from 160): the handset on .2, sipp on .4 (registrar and far
// end) and .5.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cehost/host.h"
#include "cehost/screen.h"
#include "dialer_handset.h"
#include "e2e_addresses.h"
#include "sipp_peer.h"
#include "test_support.h"
#include "tone_check.h"
#include "dialer_window.h"

namespace {

using e2e::eventually;

using e2e::DialerHandset;
using e2e::SippPeer;

constexpr char kPassword[] = "dialhub-Pw-1001";
constexpr const WCHAR* kVoipState = kVoipStateKey;
constexpr UINT kShowCall = 2366;
constexpr UINT kDialerLogin = WM_DIALER_LOGIN;

bool wait_bar(const std::vector<std::u16string>& keys, int ms) {
  return eventually([&] { return e2e::soft_keys() == keys; }, ms);
}

bool has_bitmap(HWND window, int id) {
  cehost::screen::Frame frame;
  if (!cehost::screen::read_frame(window, &frame)) return false;
  for (const auto& item : frame.items)
    if (item.kind == cehost::screen::ItemKind::Bitmap && item.id == id) return true;
  return false;
}

DWORD user_dword(const char16_t* value) {
  DWORD read = 0xFFFFFFFFu;
  RegistryGetDWORD(HKEY_CURRENT_USER, kVoipProfileKey, value, &read);
  return read;
}

class DialhubSipp : public ::testing::Test {
 protected:
  void prepare(int n) {
    net = std::make_unique<e2e::TestNet>(n);
    handset = std::make_unique<DialerHandset>(net->handset());
    DialerHandset::Setup setup;
    setup.account = {{"Number", "1001"},        {"Password", kPassword}, {"Address", net->sipp()},
                     {"DomainName", e2e::kDomain}, {"Port", "5060"},      {"RegisterExpire", "600"}};
    std::string error;
    ASSERT_TRUE(handset->prepare(setup, &error)) << error;
    ASSERT_TRUE(handset->start_platform(&error)) << error;
  }

  SippPeer& sipp(const std::string& scenario, const std::string& address, const std::vector<std::string>& args) {
    peers.emplace_back(new SippPeer());
    std::string error;
    EXPECT_TRUE(peers.back()->start(scenario, address, args, imstest::test_root(), &error)) << error;
    return *peers.back();
  }

  void start_registered() {
    std::string error;
    ASSERT_TRUE(handset->start(&error)) << error;
    ASSERT_TRUE(eventually([&] { return handset->machine_dword(kVoipState, u"VOIP_LoginState") == 2; }, e2e::kHangMs))
        << handset->output();
  }

  // A second start, with another window in front: the dialer's call comes forward.
  void second_start_brings_call_forward() {
    HWND desktop = FindWindowW(u"DesktopExplorerWindow", nullptr);
    ASSERT_NE(desktop, 0u);
    SetForegroundWindow(desktop);
    ASSERT_EQ(GetForegroundWindow(), desktop);
    EXPECT_EQ(imstest::run_program(imstest::bin_path("Dialhub"), {}), 0);
    EXPECT_TRUE(eventually([&] { return GetForegroundWindow() == handset->window(); }, e2e::kHangMs));
  }

  void TearDown() override {
    if (handset) {
      EXPECT_EQ(handset->finish(), "");
    }
  }

  std::unique_ptr<e2e::TestNet> net;
  std::unique_ptr<DialerHandset> handset;
  std::vector<std::unique_ptr<SippPeer>> peers;
};

TEST_F(DialhubSipp, RingBackAnswerMuteAndEnd) {
  prepare(160);
  SippPeer& far = sipp("dialhub_callee.xml", net->sipp(), {"-m", "2"});
  start_registered();
  EXPECT_EQ(handset->send(kDialerLogin, 1212, 0), 1) << "registered: nothing to do";
  EXPECT_TRUE(handset->wait_log("WM_USER+22 2", e2e::kHangMs));

  EXPECT_EQ(handset->dial(u"2002"), 1);
  ASSERT_TRUE(handset->wait_text(u"2002", e2e::kHangMs)) << handset->screen_text();
  // The 180: the ring-back plays with the audio state on.
  ASSERT_TRUE(eventually([] { return user_dword(u"VoipSound") == 1 && user_dword(u"EchoCancellor") == 1; }, e2e::kHangMs));
  EXPECT_EQ(handset->machine_dword(kVoipState, u"VOIP_CallState"), 1u);
  second_start_brings_call_forward();

  ASSERT_TRUE(handset->wait_text(u"연결됨:", e2e::kHangMs)) << handset->screen_text();
  EXPECT_EQ(handset->machine_dword(kVoipState, u"VOIP_CallState"), 3u);
  second_start_brings_call_forward();
  // Other values of 2366 leave the call behind; its own bring it forward.
  HWND desktop = FindWindowW(u"DesktopExplorerWindow", nullptr);
  SetForegroundWindow(desktop);
  EXPECT_EQ(handset->send(kShowCall, 1233, 0), 0);
  EXPECT_EQ(GetForegroundWindow(), desktop);
  handset->send(kShowCall, 1233, 1221);
  EXPECT_EQ(GetForegroundWindow(), handset->window());

  // Mute and Unmute with the left soft key swap the bars.
  ASSERT_TRUE(wait_bar({u"음소거", u"메뉴"}, e2e::kHangMs));
  handset->key(VK_F1);
  EXPECT_TRUE(wait_bar({u"음소거 해제", u"메뉴"}, e2e::kHangMs));
  EXPECT_TRUE(handset->wait_log("Sip_Mute", e2e::kHangMs));
  EXPECT_TRUE(eventually([&] { return has_bitmap(handset->window(), 164); }, e2e::kHangMs)) << "the mute icon";
  handset->key(VK_F1);
  EXPECT_TRUE(wait_bar({u"음소거", u"메뉴"}, e2e::kHangMs));
  EXPECT_TRUE(handset->wait_log("Sip_UnMute", e2e::kHangMs));

  handset->mark();
  handset->press_end();
  ASSERT_TRUE(handset->wait_text(u"통화가 끝났습니다.", e2e::kHangMs)) << handset->screen_text();
  EXPECT_EQ(far.wait(e2e::kHangMs), 0) << far.messages();
  EXPECT_EQ(far.count_requests("BYE"), 1u);
  EXPECT_EQ(handset->machine_dword(kVoipState, u"VOIP_CallState"), 0u);

  // A digit on the ended screen opens the platform's phone screen with it, once.
  ASSERT_EQ(GetForegroundWindow(), handset->window());
  handset->key('1');
  EXPECT_TRUE(handset->wait_journal("MSCdial \"1\" IsImmediateDialRequestRequired", e2e::kHangMs));
  handset->key('2');
  EXPECT_TRUE(handset->wait_journal("MSCdial \"12\" IsImmediateDialRequestRequired", e2e::kHangMs));
  EXPECT_EQ(handset->journal("DesktopExplorerWindow Talk opens the phone screen").size(), 1u);

  ASSERT_EQ(handset->stop(), 0) << handset->output();
  const std::vector<int16_t> heard = e2e::read_wav(handset->speaker());
  EXPECT_GE(e2e::tone_blocks(heard, {440, 480}, {620, 1000, 350}), 40) << "the ring-back in the speaker";
}

TEST_F(DialhubSipp, BusyToneHeard) {
  prepare(161);
  SippPeer& far = sipp("uas_486.xml", net->sipp(), {"-m", "2", "-set", "expires", "600"});
  start_registered();
  EXPECT_EQ(handset->dial(u"2002"), 1);
  ASSERT_TRUE(handset->wait_text(u"통화 중 입니다..", e2e::kHangMs)) << handset->screen_text();
  EXPECT_EQ(handset->machine_dword(kVoipState, u"VOIP_CallState"), 1u);
  EXPECT_EQ(far.wait(e2e::kHangMs), 0) << far.messages();
  // The busy tone plays until the speaker holds enough of it.
  EXPECT_TRUE(eventually(
      [&] { return e2e::tone_blocks(e2e::read_wav_so_far(handset->speaker()), {480, 620}, {440, 1000, 350}) >= 25; },
      e2e::kHangMs));
  handset->press_end();
  ASSERT_TRUE(handset->wait_text(u"통화가 끝났습니다.", e2e::kHangMs)) << handset->screen_text();
  EXPECT_EQ(user_dword(u"VoipSound"), 0u) << "the busy tone's audio state ends with it";
  ASSERT_EQ(handset->stop(), 0) << handset->output();
  const std::vector<int16_t> heard = e2e::read_wav(handset->speaker());
  EXPECT_GE(e2e::tone_blocks(heard, {480, 620}, {440, 1000, 350}), 25) << "the busy tone in the speaker";
  EXPECT_EQ(e2e::tone_blocks(heard, {440, 480}, {620, 1000, 350}), 0) << "no ring-back";
}

TEST_F(DialhubSipp, IncomingAnsweredWithLeftSoftKey) {
  prepare(162);
  sipp("registrar.xml", net->sipp(),
       {"-m", "1", "-set", "user", "1001", "-set", "password", kPassword, "-set", "expires", "600"});
  start_registered();
  handset->mark();
  SippPeer& caller = sipp("dialhub_caller.xml", net->sipp(1), {net->handset() + ":5060", "-m", "1"});
  ASSERT_TRUE(handset->wait_text(u"2002", e2e::kHangMs)) << handset->screen_text();
  EXPECT_EQ(handset->machine_dword(kVoipState, u"VOIP_CallState"), 2u);
  EXPECT_TRUE(wait_bar({u"응답", u"무시"}, e2e::kHangMs)) << handset->screen_text();
  EXPECT_TRUE(handset->wait_journal("PlaySoundScript", e2e::kHangMs)) << "it rings";
  second_start_brings_call_forward();
  handset->key(VK_F1);
  ASSERT_TRUE(handset->wait_text(u"연결됨:", e2e::kHangMs)) << handset->screen_text();
  EXPECT_EQ(handset->machine_dword(kVoipState, u"VOIP_CallState"), 3u);
  EXPECT_TRUE(handset->wait_journal("StopEventSounds", e2e::kHangMs)) << "the ring stops";
  // The caller hangs up 2 s after the answer.
  ASSERT_TRUE(handset->wait_text(u"통화가 끝났습니다.", e2e::kHangMs)) << handset->screen_text();
  EXPECT_EQ(caller.wait(e2e::kHangMs), 0) << caller.messages();
}

// SIGTERM in a call ends the dialer as a close does: the window's end stops and joins the
// call's threads (voice, animation, ticks, stack) before the objects they use go. Exit 0, no
// sanitizer finding, nothing of it left running.
TEST_F(DialhubSipp, SigtermInACallEndsItAsACloseDoes) {
  prepare(163);
  sipp("uas_answer.xml", net->sipp(), {"-m", "2", "-set", "expires", "600"});
  start_registered();
  EXPECT_EQ(handset->dial(u"2002"), 1);
  ASSERT_TRUE(handset->wait_text(u"연결됨:", e2e::kHangMs)) << handset->screen_text();
  EXPECT_EQ(handset->machine_dword(kVoipState, u"VOIP_CallState"), 3u);
  EXPECT_EQ(handset->end_by_signal(SIGTERM, e2e::kHangMs), "");
  EXPECT_EQ(handset->machine_dword(kVoipState, u"Handle"), 0u) << "the window's end ran, as at a close";
}

}  // namespace

// The voice-engine adapter over the real engine: a call with a second engine (veloop in a
// child process with a device of its own), hold-style disable and release, repeated calls,
// and the packet time-out reaching the application's handler on a stepped clock.
#include "ve_adapter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <cehost/host.h>
#include <cehost/voiceengine_kit.h>
#include <cehost/wave.h>
#include <windows.h>

#include "audio_quality.h"
#include "proc_counts.h"
#include "peer_engine.h"
#include "packet_timeouts.h"
#include "speech_clip.h"
#include "test_support.h"
#include "device_helpers.h"
#include "thread_marks.h"
#include "wav_file.h"
#include "voip_registry.h"

namespace cehost {
bool set_own_address(std::string_view dotted);
}

namespace {

const WCHAR* const kVoip = kVoipProfileKey;

DWORD read_dword(const char16_t* value) {
  DWORD v = 0xDEAD;
  RegistryGetDWORD(HKEY_CURRENT_USER, kVoip, value, &v);
  return v;
}

VeChannelStats stats() {
  VeChannelStats s{};
  cehost::voiceengine_stats(0, &s);
  return s;
}

std::string path_of(const std::string& name) { return imstest::test_root() + "/" + name; }

using imstest::free_port_pair;
using imstest::PeerEngine;

class VeAdapterEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    VeAdapter_SetEngine(VoiceEngineKit_Get());
    VeAdapter_Close();
    Media_SetVadMode(2);
    mediatest::count_packet_timeouts();
  }
  void TearDown() override {
    VeAdapter_ReleaseSession();
    VeAdapter_Close();
    cehost::clock_set_rate(1.0);
    cehost::voiceengine_set_external_audio(false);  // the next test's calls use the wave device
  }
  void start_call(int localPort, const char* peer, int peerPort, uint32_t mask) {
    MediaSessionId id = 0;
    ASSERT_EQ(VeAdapter_Init(), 1);
    ASSERT_EQ(VeAdapter_CreateSession(1, static_cast<uint16_t>(localPort), &id), 0);
    ASSERT_EQ(VeAdapter_SetSessionParams(id, 0, peer, static_cast<uint16_t>(peerPort), 0, 0, 101), 0);
    ASSERT_EQ(VeAdapter_EnableSession(id, mask), 0);
  }
};

TEST_F(VeAdapterEngine, CallWithASecondEngineThenDisableAndRelease) {
  const char* kOwn = "127.0.13.90";
  const char* kPeer = "127.0.13.91";
  ASSERT_TRUE(cehost::set_own_address(kOwn));
  const std::vector<int16_t> ours = imstest::speech_clip(4, 41, 0.1);
  const std::vector<int16_t> theirs = imstest::speech_clip(6, 43, 0.1);
  imstest::write_wav(path_of("ours.wav"), ours);
  imstest::write_wav(path_of("theirs.wav"), theirs);
  std::ofstream(path_of("audio")) << "backend file\ninput ours.wav\noutput heard.wav\n";
  const int port = free_port_pair(kOwn), peerPort = free_port_pair(kPeer);
  ASSERT_NE(port, 0);
  ASSERT_NE(peerPort, 0);
  PeerEngine peer(kPeer, peerPort, kOwn, port, 6, {"--in", path_of("theirs.wav"), "--out", path_of("peer-heard.wav")});
  ASSERT_TRUE(peer.started());

  start_call(port, kPeer, peerPort, 7);
  EXPECT_EQ(read_dword(u"VoipSound"), 1u);
  EXPECT_EQ(read_dword(u"EchoCancellor"), 1u);
  HANDLE waveOut = 0;
  ASSERT_EQ(VoiceEngineKit_Get()->GIPS_PPC_VE_GetWaveOutHandle(&waveOut), 1);
  ASSERT_NE(waveOut, HANDLE(0));
  // Three seconds of the call each way, however long the machine takes: the audio compared
  // below lies within them.
  EXPECT_TRUE(imstest::eventually([] {
    const VeChannelStats s = stats();
    return s.packetsReceived >= 150 && s.packetsSent >= 150;
  }));
  ASSERT_EQ(VeAdapter_DisableSession(VE_MEDIA_SESSION_ID, 36), 0);
  EXPECT_EQ(VeAdapter_Directions(), 0u);
  ASSERT_EQ(VeAdapter_ReleaseSession(), 0);
  EXPECT_EQ(read_dword(u"VoipSound"), 0u);
  EXPECT_EQ(read_dword(u"EchoCancellor"), 0u);
  const uint32_t sent = stats().packetsSent;

  const std::string report = peer.report(15000);
  EXPECT_EQ(stats().packetsSent, sent);  // no RTP after the disable, up to the peer's end
  EXPECT_NE(report.find("rtcp bye received: 1\n"), std::string::npos) << report;
  const size_t at = report.find("packets received: ");
  ASSERT_NE(at, std::string::npos) << report;
  EXPECT_LE(std::stoul(report.substr(at + 18)), sent) << report;

  // The engine's playout stream was told to start, on its own handle.
  std::ifstream journal(cehost::wave_journal_path());
  const std::string lines((std::istreambuf_iterator<char>(journal)), std::istreambuf_iterator<char>());
  char routed[64];
  snprintf(routed, sizeof routed, "0x%08x 1017 0 0", static_cast<unsigned>(waveOut));
  EXPECT_NE(lines.find(routed), std::string::npos) << lines;

  // Audio crossed both ways: our first two seconds are in the peer's output, and a second
  // and a half of the peer's clip, from when our call had surely started, in ours.
  const std::vector<int16_t> oursStart(ours.begin(), ours.begin() + 16000);
  const std::vector<int16_t> theirsMiddle(theirs.begin() + 8000, theirs.begin() + 20000);
  for (const auto& [clip, heard] : {std::make_pair(&oursStart, std::string("peer-heard.wav")),
                                    std::make_pair(&theirsMiddle, std::string("heard.wav"))}) {
    SCOPED_TRACE(heard);
    const std::vector<int16_t> out = imstest::read_wav(path_of(heard));
    const quality::Alignment a = quality::align(*clip, out, -8000, 16000);
    ASSERT_TRUE(a.found);
    // Our side plays louder (the adapter's playout scaling): the envelope is compared. Dropouts
    // where a starved machine delivered packets late lower it (0.81 seen at a load of 60 on 8
    // cores); audio that is not this clip stays far below.
    EXPECT_GT(quality::envelope_correlation(*clip, out, a.lag), 0.7);
  }
}

TEST_F(VeAdapterEngine, RepeatedCallsLeaveNoThreadOrDescriptor) {
  const char* kOwn = "127.0.13.92";
  const char* kPeer = "127.0.13.93";
  ASSERT_TRUE(cehost::set_own_address(kOwn));
  const int port = free_port_pair(kOwn), peerPort = free_port_pair(kPeer);
  ASSERT_NE(port, 0);
  ASSERT_NE(peerPort, 0);
  imstest::write_wav(path_of("theirs.wav"), imstest::speech_clip(2, 47));
  PeerEngine peer(kPeer, peerPort, kOwn, port, 30, {"--in", path_of("theirs.wav"), "--out", path_of("peer-heard.wav")});
  ASSERT_TRUE(peer.started());
  start_call(port, kPeer, peerPort, 7);
  VeAdapter_DisableSession(VE_MEDIA_SESSION_ID, 36);
  VeAdapter_ReleaseSession();
  const int threads = imstest::settled_thread_count();
  const int descriptors = imstest::open_descriptors();
  for (int cycle = 0; cycle < 20; ++cycle) {
    SCOPED_TRACE(cycle);
    start_call(port, kPeer, peerPort, 7);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    VeAdapter_DisableSession(VE_MEDIA_SESSION_ID, 36);
    VeAdapter_ReleaseSession();
  }
  EXPECT_GT(stats().packetsReceived, 0u);
  EXPECT_EQ(imstest::settled_thread_count(), threads);
  EXPECT_EQ(imstest::open_descriptors(), descriptors);
}

// Nothing arrives: one hang-up per time-out period of device time, none after release.
TEST_F(VeAdapterEngine, PacketTimeOutHangsUpThroughTheAdapter) {
  const char* kOwn = "127.0.13.94";
  ASSERT_TRUE(cehost::set_own_address(kOwn));
  const int port = free_port_pair(kOwn);
  ASSERT_NE(port, 0);
  cehost::clock_set_rate(1e-9);  // the clock moves only when the test steps it
  // The engine hands its observer over when sending starts: the call sends, to no one.
  cehost::voiceengine_set_external_audio(true);
  // The period counts from the call's start, whenever the watchdog gets to its wait (the
  // start wakes it).
  start_call(port, "127.0.13.95", port, 7);
  const uint32_t before = mediatest::packet_timeouts().load();
  auto count_after = [&](uint32_t ms) {
    // The watchdog's wait is relative to the clock when it begins: the clock is stepped only
    // once the watchdog waits on its wake event (a step before would move the end of that wait
    // too). A released session has no watchdog left to wait for.
    if (HANDLE wake = cehost::voiceengine_watchdog_event()) {
      EXPECT_TRUE(imstest::waits_on(wake));
    }
    cehost::clock_advance(ms);
    // The watchdog hands a time-out to the handler before it waits again: once it went round
    // at the new time, every report of that step has come.
    if (HANDLE wake = cehost::voiceengine_watchdog_event()) {
      EXPECT_TRUE(imstest::woken_round(wake));
    }
    return mediatest::packet_timeouts().load() - before;
  };
  EXPECT_EQ(count_after(299999), 0u);
  EXPECT_EQ(count_after(1), 1u);
  EXPECT_EQ(count_after(299999), 1u);
  EXPECT_EQ(count_after(1), 2u);
  VeAdapter_DisableSession(VE_MEDIA_SESSION_ID, 36);
  VeAdapter_ReleaseSession();
  EXPECT_EQ(count_after(600000), 2u);
}

}  // namespace

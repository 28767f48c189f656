/*
 * Carries one call from configuration to result. run_engine points the device's audio at files if
 * asked, initialises the engine, applies the settings through set_up, then starts receiving,
 * playout, sending and RTCP in that order before sleeping out the call's length. Meanwhile the
 * engine hands received digits to Observer as trace lines, and send_digits spends part of the same
 * time budget. Once the engine is closed, report prints the counters, and the return value depends
 * on whether packets arrived.
 */
#include "veloop_engine.h"

#include <time.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include <windows.h>
#include <cehost/host.h>
#include <cehost/voiceengine_kit.h>
#include <cehost/wave.h>
#include <voiceengine.h>
#include <winsock2.h>

#include "audio_quality.h"

namespace veloop {

namespace {

// A character's position is its event number: '5' is at 5, '*' at 10, 'A' at 12, so the order must
// not change.
constexpr char kEvents[] = "0123456789*#ABCD";
constexpr DWORD kFirstDigitMs = 1000;
constexpr DWORD kDigitEveryMs = 300;
constexpr DWORD kRetryMs = 20;

// Collects the received events the engine traces ("DTMF 5").
class Observer final : public GipsVoiceEngineObserver {
 public:
  void OnError(int, int) override {}
  // Only six-character lines starting with "DTMF " count, so "DTMF 5" appends '5' and other traces
  // are ignored. The lock lets a trace arrive on another thread while digits() copies the string.
  void OnTrace(const WCHAR* text) override {
    const std::string line = cehost::to_utf8(text);
    if (line.size() != 6 || line.compare(0, 5, "DTMF ") != 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    digits_ += line[5];
  }
  std::string digits() {
    std::lock_guard<std::mutex> lock(mutex_);
    return digits_;
  }

 private:
  std::mutex mutex_;
  std::string digits_;
};

double monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

// Returns false in every case, so a caller can print and fail in one expression, as in `call ||
// fail(...)`.
bool fail(const char* what) {
  fprintf(stderr, "veloop: the engine refused %s\n", what);
  return false;
}

// Stops at the first refusal, so standard error names a single setting. One codec record serves
// both sending and receiving, so run.alaw decides both directions.
bool set_up(GipsPocketPcVoiceEngine* e, const EngineRun& run) {
  const VeCodecRecord codec = cehost::voiceengine_g711_codec(run.alaw);
  const std::u16string peer = cehost::to_utf16(run.peerAddress);
  const std::u16string cname = cehost::to_utf16("veloop@" + cehost::own_address());
  if (!e->GIPS_PPC_VE_SetSendCodec(&codec, 0) || !e->GIPS_PPC_VE_SetRecPayloadType(&codec, 0)) return fail("the codec");
  if (!e->GIPS_PPC_VE_SetDTMFPayloadType(101, 0)) return fail("the DTMF payload type");
  if (!e->GIPS_PPC_VE_SetDestinationIp(peer.c_str(), 0)) return fail("the peer's address");
  if (!e->GIPS_PPC_VE_SetDestinationUdpPort(run.peerPort, 0, 0)) return fail("the peer's port");
  if (!e->GIPS_PPC_VE_SetReceivingUdpPort(run.port, 0, 0, 0)) return fail("the local port");
  if (!e->GIPS_PPC_VE_SetRTCPCNAME(cname.c_str(), 0)) return fail("the RTCP name");
  if (!e->GIPS_PPC_VE_SetVADStatus(run.vad ? 1 : 0)) return fail("voice activity detection");
  if (!e->GIPS_PPC_VE_SetECStatus(run.ec ? 1 : 0)) return fail("echo control");
  if (!e->GIPS_PPC_VE_SetNRStatus(run.ns ? 1 : 0, 0)) return fail("noise suppression");
  if (!e->GIPS_PPC_VE_SetAGCStatus(run.agc ? 1 : 0)) return fail("gain control");
  cehost::voiceengine_set_concealment(run.plc);
  return true;
}

// Sends the digits one after another, each retried while the previous one still runs.
void send_digits(GipsPocketPcVoiceEngine* e, const EngineRun& run, DWORD* elapsed) {
  // elapsed adds up the sleeps so that run_engine can take them off the call's length: three
  // digits accepted at once cost 1000 + 3 * 300 = 1900 ms, leaving 3100 ms of a five-second call.
  Sleep(kFirstDigitMs);
  *elapsed += kFirstDigitMs;
  for (char digit : run.dtmf) {
    // A refused digit is tried 50 times at 20 ms intervals, about one second, before the loop
    // moves on.
    for (int tries = 0; tries < 50 && !e->GIPS_PPC_VE_SendDTMF(dtmf_event(digit), run.inband ? 1 : 0, 0); ++tries) {
      Sleep(kRetryMs);
      *elapsed += kRetryMs;
    }
    Sleep(kDigitEveryMs);
    *elapsed += kDigitEveryMs;
  }
}

// "ready", then a line of standard input; false when the input ended first.
bool wait_for_start() {
  printf("ready\n");
  // Standard output is fully buffered on a pipe, so without the flush a parent waiting for "ready"
  // would not see it while fgets blocks here.
  fflush(stdout);
  char line[64];
  if (fgets(line, sizeof line, stdin)) return true;
  fprintf(stderr, "veloop: standard input ended before the call started\n");
  return false;
}

void report(const EngineRun& run, const std::string& received) {
  VeChannelStats s{};
  cehost::voiceengine_stats(0, &s);
  printf("local: %s:%d\n", cehost::own_address().c_str(), run.port);
  printf("peer: %s:%d\n", run.peerAddress.c_str(), run.peerPort);
  printf("packets sent: %u\n", s.packetsSent);
  printf("packets received: %u\n", s.packetsReceived);
  printf("packets lost: %d\n", s.packetsLost);
  // Jitter is counted in ticks of G.711's 8 kHz clock, eight to the millisecond: 160 prints as
  // 20.00 ms.
  printf("jitter: %.2f ms\n", s.jitter / 8.0);
  printf("late discards: %u\n", s.lateDiscards);
  printf("concealed frames: %u\n", s.concealedFrames);
  printf("bad datagrams: %u\n", s.badPackets);
  printf("rtcp sent: %u\n", s.rtcpSent);
  printf("rtcp received: %u\n", s.rtcpReceived);
  printf("rtcp bye received: %u\n", s.byeReceived);
  // The fraction is in 256ths, so 64 prints as 25.0%.
  printf("peer reports lost: %d (%.1f%%)\n", s.peerCumulativeLost, s.peerFractionLost * 100.0 / 256);
  if (s.roundTripMs >= 0) {
    printf("round trip: %d ms\n", s.roundTripMs);
  } else {
    printf("round trip: none\n");
  }
  printf("dtmf received: %s\n", received.c_str());
  // These digits are decoded from the recorded playout audio, independently of the traced events
  // above. The line is left out when the file cannot be read.
  if (!run.out.empty()) {
    quality::Samples played;
    std::string error;
    if (quality::read_wav(run.out, &played, &error)) printf("dtmf heard: %s\n", quality::dtmf_digits(played).c_str());
  }
  fflush(stdout);
}

}  // namespace

int dtmf_event(char digit) {
  // strchr also matches the terminating zero, so without the check a zero character would yield 16
  // instead of -1.
  const char* at = digit ? strchr(kEvents, digit) : nullptr;
  return at ? static_cast<int>(at - kEvents) : -1;
}

int run_engine(const EngineRun& run) {
  cehost::clock_set_rate(run.rate);
  if (!run.in.empty() || !run.out.empty()) cehost::wave_override_files(run.in, run.out);
  if (cehost::own_address().empty()) {
    fprintf(stderr, "veloop: the device %s has no address (its file `network` names none)\n", cehost::root().c_str());
    return 1;
  }
  GipsPocketPcVoiceEngine* e = VoiceEngineKit_Get();
  // The engine holds a pointer to this local, so it is detached with SetObserver(nullptr) before
  // the function returns.
  Observer observer;
  if (!e->GIPS_PPC_VE_Init(0, 0, 0)) {
    fail("to start");
    return 1;
  }
  e->GIPS_PPC_VE_SetObserver(&observer);
  bool ok = set_up(e, run);
  if (ok) {
    // Each `ok = ok && ...` step is skipped once an earlier one has failed, so only the first
    // failure is printed and control still reaches the shutdown below.
    ok = e->GIPS_PPC_VE_StartReceiving(0) || fail("to receive (is the port free?)");
    ok = ok && (!run.waitStart || wait_for_start());
    // The device's clock starts with its first stream, playout's here: the moment in real
    // time of device sample 0 lets a second engine's output be set against this input.
    const double before = monotonic_ms();
    ok = ok && (e->GIPS_PPC_VE_StartPlayOut(0) || fail("to play out (see the device's `audio` file)"));
    if (ok) {
      // The midpoint of the times before and after the call is at most half its duration off: 1000
      // and 1004 give 1002, within 2 ms.
      printf("device start: %.3f\n", (before + monotonic_ms()) / 2);
      fflush(stdout);
    }
    ok = ok && (e->GIPS_PPC_VE_StartSend(0) || fail("to send"));
    ok = ok && (e->GIPS_PPC_VE_EnableRTCP(1, 0) || fail("RTCP"));
  }
  if (ok) {
    DWORD elapsed = 0;
    if (!run.dtmf.empty()) send_digits(e, run, &elapsed);
    const DWORD total = run.seconds * 1000;
    // Both values are unsigned, so the test keeps total - elapsed from wrapping into a huge sleep
    // when the digits outlast the call.
    if (elapsed < total) Sleep(total - elapsed);
  }
  // Reached after success and after a failed setup or start alike, so an initialised engine is
  // closed on both paths.
  e->GIPS_PPC_VE_StopSend(0);
  e->GIPS_PPC_VE_StopPlayOut(0);
  e->GIPS_PPC_VE_StopReceiving(0);
  e->GIPS_PPC_VE_Close();
  e->GIPS_PPC_VE_SetObserver(nullptr);
  if (!ok) return 1;
  report(run, observer.digits());
  VeChannelStats s{};
  cehost::voiceengine_stats(0, &s);
  if (s.packetsReceived == 0) {
    fprintf(stderr, "veloop: nothing arrived from %s:%d\n", run.peerAddress.c_str(), run.peerPort);
    return 1;
  }
  return 0;
}

}  // namespace veloop

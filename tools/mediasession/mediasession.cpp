// mediasession: one session of the media manager's own RTP path on the device, with the
// services around it that the SIP stack would run: the event rings, the network layer and
// its polling thread, the timer service on window timer 128 and a scheduler loop.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>

#include <windows.h>
#include <winsock2.h>

#include "cehost/host.h"
#include "dtmf_codec.h"
#include "media_channel.h"
#include "media_mngr.h"
#include "qel_platform.h"
#include "sipstk_msgq.h"
#include "sipstk_nwk.h"
#include "sipstk_queue.h"
#include "sipstk_timer.h"
#include "tool_common.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr unsigned long kMaxSeconds = 3600;
constexpr uint32_t kBandwidth = 64;
constexpr uint16_t kOwnerId = 1;
constexpr uint32_t kKeyDownMs = 120;
constexpr uint32_t kKeyGapMs = 300;

const char kUsage[] =
    "usage: mediasession --port P --peer B:Q --pt 0|8|97 [--dtmf-pt T] [--dtmf DIGITS]\n"
    "                    [--seconds N]\n"
    "\n"
    "Runs one session of the media manager's own RTP path on the device of $CEHOST_ROOT:\n"
    "RTP on port P and RTCP on P + 1 of the device's own address, sent to B:Q and B:Q+1.\n"
    "Audio is captured from and played to the device's wave backend (the `audio` file).\n"
    "  --port P        local RTP port (1024 to 65534; an odd port is lowered by one)\n"
    "  --peer B:Q      the far end: IPv4 address and RTP port\n"
    "  --pt 0|8|97     payload type: 0 PCMU, 8 PCMA (G.711 path), 97 AMR (RTCP and events\n"
    "                  only: this path has no AMR codec)\n"
    "  --dtmf-pt T     the RFC 2833 telephone-event payload type (96 to 127)\n"
    "  --dtmf DIGITS   keys to send as telephone events after the first second\n"
    "                  (0-9, *, #, A-D); needs --dtmf-pt\n"
    "  --seconds N     how long the session runs (1 to 3600, default 10)\n"
    "Each second prints: rtp-sent, rtp-received, lost, jitter (ms), rtcp-received and the\n"
    "type of the last RTCP packet received.\n"
    "Exit status: 0 done, 1 failed (the session could not start), 2 bad usage.\n";

struct Options {
  unsigned long port = 0;
  std::string peerAddress;
  unsigned long peerPort = 0;
  long payloadType = -1;
  long dtmfPayloadType = -1;
  std::string digits;
  unsigned long seconds = 10;
  bool help = false, version = false;
};

std::atomic<bool> g_stop{false};

void on_signal(int) { g_stop = true; }

bool parse_number(const std::string& text, unsigned long low, unsigned long high, unsigned long* out) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  *out = strtoul(text.c_str(), nullptr, 10);
  return *out >= low && *out <= high;
}

bool parse_peer(const std::string& text, Options* o) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  o->peerAddress = text.substr(0, colon);
  in_addr parsed{};
  parsed.s_addr = inet_addr(o->peerAddress.c_str());
  if (parsed.s_addr == INADDR_NONE || o->peerAddress.find_first_not_of("0123456789.") != std::string::npos)
    return false;
  return parse_number(text.substr(colon + 1), 1, 65534, &o->peerPort);
}

int key_of(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit == '*') return 10;
  if (digit == '#') return 11;
  if (digit >= 'A' && digit <= 'D') return 12 + (digit - 'A');
  return -1;
}

// Parses the command line; an empty result means it is fine, else the error to print.
std::string parse(int argc, char** argv, Options* o) {
  bool portGiven = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string v;
    auto value = [&]() -> bool {
      if (i + 1 >= argc) return false;
      v = argv[++i];
      return true;
    };
    unsigned long n = 0;
    if (arg == "--help" || arg == "-h") {
      o->help = true;
    } else if (arg == "--version") {
      o->version = true;
    } else if (arg == "--port") {
      if (!value() || !parse_number(v, 1024, 65534, &o->port)) return "--port needs a port from 1024 to 65534";
      portGiven = true;
    } else if (arg == "--peer") {
      if (!value() || !parse_peer(v, o)) return "--peer needs ADDRESS:PORT (IPv4, port 1 to 65534)";
    } else if (arg == "--pt") {
      if (!value() || !parse_number(v, 0, 97, &n) || (n != 0 && n != 8 && n != 97)) return "--pt needs 0, 8 or 97";
      o->payloadType = static_cast<long>(n);
    } else if (arg == "--dtmf-pt") {
      if (!value() || !parse_number(v, 96, 127, &n)) return "--dtmf-pt needs a payload type from 96 to 127";
      o->dtmfPayloadType = static_cast<long>(n);
    } else if (arg == "--dtmf") {
      if (!value() || v.empty()) return "--dtmf needs digits";
      for (char digit : v)
        if (key_of(digit) < 0) return "--dtmf takes only 0-9, *, # and A-D";
      o->digits = v;
    } else if (arg == "--seconds") {
      if (!value() || !parse_number(v, 1, kMaxSeconds, &o->seconds)) return "--seconds needs 1 to 3600";
    } else {
      return "unknown argument " + arg;
    }
  }
  if (o->help || o->version) return "";
  if (!portGiven) return "--port is required";
  if (o->peerAddress.empty()) return "--peer is required";
  if (o->payloadType < 0) return "--pt is required";
  if (!o->digits.empty() && o->dtmfPayloadType < 0) return "--dtmf needs --dtmf-pt";
  return "";
}

// --- the services around the session -----------------------------------------------------

LRESULT CALLBACK timer_proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_TIMER && wParam == SIPSTACK_OS_TIMER_ID) {
    SIPStack_Timer_ISR();
    return 0;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

// The dialer's UI thread: its window carries the timer service's window timer.
class TimerThread {
 public:
  bool start() {
    thread_ = std::thread([this] { run(); });
    while (state_.load() == 0) Sleep(1);
    return state_.load() == 1;
  }
  void stop() {
    if (!thread_.joinable()) return;
    if (hwnd_) PostMessageW(hwnd_, WM_CLOSE, 0, 0);
    thread_.join();
  }

 private:
  void run() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = [](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
      if (message == WM_CLOSE) {
        DestroyWindow(hwnd);
        PostQuitMessage(0);
        return 0;
      }
      return timer_proc(hwnd, message, wParam, lParam);
    };
    wc.lpszClassName = u"MediaSessionTimer";
    RegisterClassW(&wc);
    hwnd_ = CreateWindowExW(0, u"MediaSessionTimer", u"", 0, 0, 0, 0, 0, 0, 0, 0, nullptr);
    if (!hwnd_) {
      state_ = 2;
      return;
    }
    qel_set_wnd_handle(hwnd_);
    state_ = 1;
    MSG msg;
    while (GetMessageW(&msg, 0, 0, 0) > 0) DispatchMessageW(&msg);
  }
  std::thread thread_;
  std::atomic<int> state_{0};
  HWND hwnd_ = 0;
};

// The scheduler's share: timer requests from the SIP ring, media-ring entries to their
// handlers, until a shutdown entry.
void scheduler_loop() {
  g_schedulerThreadId = GetCurrentThreadId();
  for (;;) {
    int kind = qel_sched_events_wait();
    SipQueueMsg entry{};
    if (kind == SCHED_EVENT_SIP && RVB_DeQMessage(&entry, &g_sipQueue, SCHED_EVENT_SIP) == 1) {
      if (entry.type == SIP_TIMER_REQUEST) SIPStack_Timer_PollRequestQueue(SIPStack_MM_GetTimerCtx());
      free(entry.data);
      free(entry.aux);
      if (entry.type == RVB_SHUTDOWN) return;
    } else if (kind == SCHED_EVENT_MEDIA && RVB_DeQMessage(&entry, &g_mediaQueue, SCHED_EVENT_MEDIA) == 1) {
      switch (entry.type) {
        case 0: MediaMngrHandleRTPSendEvent(entry.data, entry.length); break;
        case 1: MediaMngrHandleRTPRecvEvent(entry.data, entry.length); break;
        case 2: MediaMngrHandleRTCPRecvEvent(entry.data, entry.length); break;
        default: free(entry.data); break;
      }
      free(entry.aux);
    } else if (kind < 0) {
      return;
    }
  }
}

struct Figures {
  uint32_t sent, received, lost, jitter, rtcp;
  uint8_t lastType;
};

Figures read_figures(uint16_t id) {
  MediaLockGuard guard;
  const MediaSession& s = g_mediaMngr.sessions[id];
  Figures f{};
  if (!s.in_use) return f;
  f.sent = s.rtp_send->packet_count;
  const RtpContext* r = s.rtp_recv;
  f.received = r->packet_count;
  if (r->packet_count) {
    uint32_t expected = static_cast<uint32_t>(r->cycles) * 65536u + r->last_sequence - r->base_sequence + 1;
    f.lost = expected > r->packet_count ? expected - r->packet_count : 0;
  }
  f.jitter = r->jitter;
  f.rtcp = s.rtcp_received;
  f.lastType = s.rtcp_recv->packet_type;
  return f;
}

void send_keys(const std::string& digits) {
  for (char digit : digits) {
    if (g_stop) return;
    MediaMngr_SendDTMF(DTMF_KEY_DOWN, key_of(digit), 0);
    Sleep(kKeyDownMs);
    MediaMngr_SendDTMF(DTMF_KEY_UP, key_of(digit), 0);
    Sleep(kKeyGapMs);
  }
}

// What a media manager error means, for the person who runs the session.
std::string error_words(int code, const Options& o) {
  const std::string own = cehost::own_address();
  const std::string where = (own.empty() ? std::string("the own address") : own) + ":" + std::to_string(o.port & ~1ul);
  switch (code) {
    case MEDIA_ERR_POOL: return "no frames left in the media pools";
    case MEDIA_ERR_NO_SESSION: return "no free media session (ten are in use)";
    case MEDIA_ERR_NOT_IN_USE: return "the session is not in use";
    case MEDIA_ERR_CODEC: case RVB_MEDIAE_CODEC_NOT_SET: return "no codec for payload type " + std::to_string(o.payloadType);
    case MEDIA_ERR_OPEN: return "the wave device could not be opened (see the audio file of the device)";
    case MEDIA_ERR_NOT_ACTIVE: return "the session is not active";
    case MEDIA_ERR_MEMORY: return "out of memory";
    case MEDIA_ERR_INIT_RTP:
    case MEDIA_ERR_INIT_RTCP:
      if (own.empty()) return "the device has no own address (an \"address\" line in " + cehost::root() + "/network)";
      return std::string("the ") + (code == MEDIA_ERR_INIT_RTP ? "RTP" : "RTCP") + " socket on " + where +
             (code == MEDIA_ERR_INIT_RTP ? "" : " + 1") + " could not be opened (the port is taken?)";
    default: return "error " + std::to_string(code);
  }
}

int run(const Options& o) {
  memset(&g_sipQueue, 0, sizeof g_sipQueue);
  memset(&g_mediaQueue, 0, sizeof g_mediaQueue);
  if (qel_sched_events_create() != 0) {
    fprintf(stderr, "mediasession: the stack's events are held by another process of the device\n");
    return kExitFailed;
  }
  SIPStack_MM_MsgQCreate(&g_sipMmMsgQueue);
  int rc = kExitOk;
  TimerThread timers;
  std::thread scheduler;
  bool nwk = SIPStack_Nwk_Init(SIPStack_MM_GetNwkCtx()) == 0;
  if (!nwk || SIPStack_Timer_Sys_Init(SIPStack_MM_GetTimerCtx()) != 0 || !timers.start()) {
    fprintf(stderr, "mediasession: the network layer or the timer service did not start\n");
    rc = kExitFailed;
  } else {
    scheduler = std::thread(scheduler_loop);
    uint16_t id = 0;
    if (MediaMngr_Init() != 0 ||
        QEL_MediaMngr_CreateSession(kOwnerId, static_cast<uint16_t>(o.port), &id, kBandwidth) != 0) {
      fprintf(stderr, "mediasession: no session on port %lu: %s\n", o.port, error_words(MediaMngr_LastError(), o).c_str());
      rc = kExitFailed;
    } else if (MediaMngr_SetSessionParams(id, static_cast<uint16_t>(o.payloadType), o.peerAddress.c_str(),
                                          static_cast<uint16_t>(o.peerPort), 0, 0,
                                          static_cast<int8_t>(o.dtmfPayloadType)) != 0 ||
               (RVB_Init_Dec_RingBuff(), MediaMngr_EnableSession(id, MEDIA_MASK_RECEIVE | MEDIA_MASK_SEND |
                                                                         MEDIA_MASK_RTCP)) != 0) {
      fprintf(stderr, "mediasession: the session did not start: %s\n", error_words(MediaMngr_LastError(), o).c_str());
      rc = kExitFailed;
    } else {
      printf("session %u on port %lu, peer %s:%lu, payload type %ld\n", id, o.port & ~1ul, o.peerAddress.c_str(),
             o.peerPort, o.payloadType);
      fflush(stdout);
      std::thread keys;
      for (unsigned long second = 1; second <= o.seconds && !g_stop; ++second) {
        for (int tenth = 0; tenth < 10 && !g_stop; ++tenth) Sleep(100);
        if (second == 1 && !o.digits.empty()) keys = std::thread(send_keys, o.digits);
        Figures f = read_figures(id);
        printf("%lu s: rtp-sent %u rtp-received %u lost %u jitter %u rtcp-received %u last-rtcp %u\n", second,
               f.sent, f.received, f.lost, f.jitter, f.rtcp, f.lastType);
        fflush(stdout);
      }
      g_stop = true;
      if (keys.joinable()) keys.join();
      MediaMngr_DisableSession(id, MEDIA_MASK_ALL_ENABLED | MEDIA_MASK_RTCP);
      MediaMngr_ReleaseSession(id);
    }
    MediaMngr_Shutdown();
    RVB_EnQMessage(RVB_SHUTDOWN, nullptr, 0, nullptr);
    scheduler.join();
  }
  timers.stop();
  SIPStack_Timer_Sys_Release(SIPStack_MM_GetTimerCtx());
  if (nwk) SIPStack_Nwk_Release(SIPStack_MM_GetNwkCtx());
  RVB_FlushQueue(&g_sipQueue);
  RVB_FlushQueue(&g_mediaQueue);
  SIPStack_MM_MsgQDestroy(&g_sipMmMsgQueue);
  qel_sched_events_close();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::string error = parse(argc, argv, &o);
  if (!error.empty()) {
    fprintf(stderr, "mediasession: %s; see mediasession --help\n", error.c_str());
    return kExitUsage;
  }
  if (o.help) {
    fputs(kUsage, stdout);
    return kExitOk;
  }
  if (o.version) {
    tool::print_version("mediasession");
    return kExitOk;
  }
  if (!tool::device_ready("mediasession")) return kExitFailed;
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  return run(o);
}

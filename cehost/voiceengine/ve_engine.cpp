// The process's voice engine: the operation table over channel 0, the network thread
// (RTP/RTCP receive and the report timer), the packet time-out watchdog, and the wave
// streams that capture the microphone while sending and play out while receiving.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <cehost/host.h>
#include <cehost/voiceengine_kit.h>
#include <voiceengine.h>
#include <windows.h>

#include "ve_channel.h"
#include "ve_wave.h"

namespace ve {

namespace {

constexpr int kChannel = 0;
constexpr int kPollMs = 20;  // real-time cadence at which the report timer is looked at

bool is_channel(int channel) { return channel == kChannel; }

bool codec_is_alaw(const VeCodecRecord* codec) {
  return codec->plname[0] == u'P' && codec->plname[1] == u'C' && codec->plname[2] == u'M' &&
         codec->plname[3] == u'A' && codec->plname[4] == 0;
}

bool codec_is_g711(const VeCodecRecord* codec) {
  static constexpr char16_t kPcmu[] = u"PCMU";
  bool pcmu = true;
  for (int i = 0; i < 5; ++i) pcmu = pcmu && codec->plname[i] == kPcmu[i];
  return (pcmu || codec_is_alaw(codec)) && codec->plfreq == 8000 && codec->pacsize == 20;
}

class Engine final : public GipsPocketPcVoiceEngine {
 public:
  int GIPS_PPC_VE_Init(int, int, int) override {
    std::lock_guard<std::mutex> control(control_);
    std::lock_guard<std::mutex> lock(mutex_);
    initialised_ = true;
    return 1;
  }

  int GIPS_PPC_VE_Close() override {
    std::lock_guard<std::mutex> control(control_);
    capture_.close();
    playout_.close();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      Outbox ignored;
      channel_->shut(ignored);
      initialised_ = false;
    }
    stop_threads();
    return 1;
  }

  int GIPS_PPC_VE_SetObserver(GipsVoiceEngineObserver* observer) override {
    std::lock_guard<std::mutex> lock(mutex_);
    observer_ = observer;
    return 1;
  }

  int GIPS_PPC_VE_SetSendCodec(const VeCodecRecord* codec, int channel) override {
    if (!codec || !is_channel(channel) || !codec_is_g711(codec)) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    return initialised_ && channel_->set_send_codec(codec->pltype, codec_is_alaw(codec));
  }

  int GIPS_PPC_VE_SetRecPayloadType(const VeCodecRecord* codec, int channel) override {
    if (!codec || !is_channel(channel) || !codec_is_g711(codec)) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    return initialised_ && channel_->set_receive_codec(codec->pltype, codec_is_alaw(codec));
  }

  int GIPS_PPC_VE_SetDTMFPayloadType(int payloadType, int channel) override {
    if (!is_channel(channel) || payloadType < 96 || payloadType > 127) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialised_) return 0;
    channel_->set_dtmf_payload_type(payloadType);
    return 1;
  }

  int GIPS_PPC_VE_SetDestinationIp(const WCHAR* address, int channel) override {
    if (!address || !is_channel(channel)) return 0;
    const std::string dotted = cehost::to_utf8(address);
    std::lock_guard<std::mutex> lock(mutex_);
    return initialised_ && channel_->set_destination(dotted);
  }

  int GIPS_PPC_VE_SetDestinationUdpPort(int port, int channel, int rtcpPort) override {
    if (!is_channel(channel) || port <= 0 || port > 65535 || rtcpPort < 0 || rtcpPort > 65535) return 0;
    if (rtcpPort == 0 && port == 65535) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialised_) return 0;
    channel_->set_destination_ports(port, rtcpPort);
    return 1;
  }

  int GIPS_PPC_VE_SetReceivingUdpPort(int port, int channel, int, int) override {
    // The RTCP socket takes port + 1.
    if (!is_channel(channel) || port <= 0 || port > 65534) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialised_ || channel_->open()) return 0;
    channel_->set_receive_port(port);
    return 1;
  }

  int GIPS_PPC_VE_StartSend(int channel) override {
    if (!is_channel(channel)) return 0;
    std::lock_guard<std::mutex> control(control_);
    bool external, opened;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const bool wasOpen = channel_->open();
      if (!initialised_ || !channel_->start_send()) return 0;
      external = externalAudio_;
      opened = !wasOpen;
    }
    if (!external && !capture_.is_open() && !capture_.open(&Engine::capture_pump, this, 0)) {
      stop_channel([](Channel& c, Outbox& out) { c.stop_send(out); });
      return 0;
    }
    start_threads(opened);
    return 1;
  }

  int GIPS_PPC_VE_StopSend(int channel) override {
    if (!is_channel(channel)) return 0;
    std::lock_guard<std::mutex> control(control_);
    capture_.close();
    return stop_channel([](Channel& c, Outbox& out) { c.stop_send(out); });
  }

  int GIPS_PPC_VE_StartReceiving(int channel) override {
    if (!is_channel(channel)) return 0;
    std::lock_guard<std::mutex> control(control_);
    bool started, opened;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const bool wasOpen = channel_->open();
      started = initialised_ && channel_->start_receive();
      opened = !wasOpen;
    }
    if (started) start_threads(opened);
    return started;
  }

  int GIPS_PPC_VE_StopReceiving(int channel) override {
    if (!is_channel(channel)) return 0;
    std::lock_guard<std::mutex> control(control_);
    playout_.close();
    return stop_channel([](Channel& c, Outbox& out) { c.stop_receive(out); });
  }

  int GIPS_PPC_VE_StartPlayOut(int channel) override {
    if (!is_channel(channel)) return 0;
    std::lock_guard<std::mutex> control(control_);
    bool external;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!initialised_ || !channel_->receiving() || !channel_->start_playout()) return 0;
      external = externalAudio_;
    }
    if (!external && !playout_.is_open() && !playout_.open(&Engine::playout_pump, this, volume_)) {
      std::lock_guard<std::mutex> lock(mutex_);
      channel_->stop_playout();
      return 0;
    }
    return 1;
  }

  int GIPS_PPC_VE_StopPlayOut(int channel) override {
    if (!is_channel(channel)) return 0;
    std::lock_guard<std::mutex> control(control_);
    playout_.close();
    std::lock_guard<std::mutex> lock(mutex_);
    channel_->stop_playout();
    return 1;
  }

  int GIPS_PPC_VE_MuteRecord() override { return set_flag([](Channel& c) { c.set_record_muted(true); }); }
  int GIPS_PPC_VE_UnMuteRecord() override { return set_flag([](Channel& c) { c.set_record_muted(false); }); }
  int GIPS_PPC_VE_MutePlayOut() override { return set_flag([](Channel& c) { c.set_playout_muted(true); }); }
  int GIPS_PPC_VE_UnMutePlayOut() override {
    return set_flag([](Channel& c) { c.set_playout_muted(false); });
  }

  int GIPS_PPC_VE_SetWaveOutVolume(int volume) override {
    if (volume < 0 || volume > 0xffff) return 0;
    std::lock_guard<std::mutex> control(control_);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!initialised_) return 0;
    }
    volume_ = static_cast<uint32_t>(volume);
    playout_.set_volume(volume_);
    return 1;
  }

  // The playout stream's handle; 0 while playout is off or runs in memory.
  int GIPS_PPC_VE_GetWaveOutHandle(HANDLE* handle) override {
    if (!handle) return 0;
    std::lock_guard<std::mutex> control(control_);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!initialised_) return 0;
    }
    *handle = playout_.handle();
    return 1;
  }

  int GIPS_PPC_VE_EnableRTCP(int on, int channel) override {
    if (!is_channel(channel) || on < 0 || on > 1) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    Outbox ignored;
    const bool done = initialised_ && channel_->enable_rtcp(on == 1, ignored);
    wake_network();
    return done;
  }

  int GIPS_PPC_VE_SetRTCPCNAME(const WCHAR* name, int channel) override {
    if (!name || !is_channel(channel)) return 0;
    const std::string cname = cehost::to_utf8(name);
    if (cname.empty() || cname.size() > kCnameMax) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialised_) return 0;
    channel_->set_cname(cname);
    return 1;
  }

  int GIPS_PPC_VE_SetPacketTimeout(int enable, int seconds, int channel) override {
    if (!is_channel(channel) || enable < 0 || enable > 1 || seconds < 1 || seconds > 3600) return 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!initialised_) return 0;
      channel_->set_timeout(enable == 1, seconds);
    }
    wake_watchdog_if_sooner();
    return 1;
  }

  int GIPS_PPC_VE_SetDTMFFeedbackStatus(int on, int channel) override {
    if (!is_channel(channel) || on < 0 || on > 1) return 0;
    return set_flag([on](Channel& c) { c.set_feedback(on == 1); });
  }

  int GIPS_PPC_VE_SendDTMF(int eventNumber, int inBand, int channel) override {
    if (!is_channel(channel) || inBand < 0 || inBand > 1) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    return initialised_ && channel_->send_dtmf(eventNumber, inBand == 1);
  }

  int GIPS_PPC_VE_SetVADStatus(int on) override {
    if (on < 0 || on > 1) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    // Taken by the encoder when sending next starts.
    if (!initialised_ || !channel_->send_apm().set_vad(on == 1)) return 0;
    channel_->set_vad(on == 1);
    return 1;
  }

  int GIPS_PPC_VE_SetVADType(int type) override {
    return apm_call(0, [type](Apm& apm) { return apm.set_vad_type(type); });
  }
  int GIPS_PPC_VE_SetNRStatus(int on, int side) override {
    if (on < 0 || on > 1) return 0;
    return apm_call(side, [on](Apm& apm) { return apm.set_ns(on == 1); });
  }
  int GIPS_PPC_VE_SetNRPolicy(int policy, int side) override {
    return apm_call(side, [policy](Apm& apm) { return apm.set_ns_policy(policy); });
  }
  int GIPS_PPC_VE_SetECStatus(int on) override {
    if (on < 0 || on > 1) return 0;
    return apm_call(0, [on](Apm& apm) { return apm.set_ec(on == 1); });
  }
  int GIPS_PPC_VE_SetECType(int type) override {
    return apm_call(0, [type](Apm& apm) { return apm.set_ec_type(type); });
  }
  int GIPS_PPC_VE_SetECAttenuation(int attenuation) override {
    // Kept for the interface; the canceller sets its own suppression.
    if (attenuation < 1 || attenuation > 31) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialised_) return 0;
    ecAttenuation_ = attenuation;
    return 1;
  }
  int GIPS_PPC_VE_SetAGCStatus(int on) override {
    if (on < 0 || on > 1) return 0;
    return apm_call(0, [on](Apm& apm) { return apm.set_agc(on == 1); });
  }
  int GIPS_PPC_VE_SetPlayOutScaling(float scaling) override {
    if (!(scaling >= 0.0f && scaling <= 10.0f)) return 0;
    return set_flag([scaling](Channel& c) { c.set_scaling(scaling); });
  }

  // Kit services.
  bool stats(int channel, VeChannelStats* out) {
    if (!is_channel(channel) || !out) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    channel_->stats(out);
    return true;
  }
  HANDLE watchdog_event() {
    std::lock_guard<std::mutex> lock(control_);
    return watchdogWake_;
  }
  void set_external_audio(bool external) {
    std::lock_guard<std::mutex> lock(mutex_);
    externalAudio_ = external;
  }
  // A closed engine back to its settings at the process's start (tests of one process).
  bool reset_for_tests() {
    std::lock_guard<std::mutex> control(control_);
    std::lock_guard<std::mutex> lock(mutex_);
    if (initialised_ || running_) return false;
    channel_ = std::make_unique<Channel>();
    ecAttenuation_ = 16;
    volume_ = 0xFFFF;
    return true;
  }
  void set_concealment(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    channel_->set_concealment(on);
  }
  bool capture(const int16_t* samples, int count) {
    if (!samples || count != Channel::kTickSamples) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    channel_->capture(samples);
    return true;
  }
  bool playout(int16_t* samples, int count) {
    if (!samples || count != Channel::kTickSamples) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    channel_->playout(samples);
    return true;
  }
  void receive(const uint8_t* data, size_t length, bool rtcp) {
    Outbox out;
    GipsVoiceEngineObserver* observer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (rtcp) {
        channel_->receive_rtcp(data, length, nullptr);
      } else {
        channel_->receive_rtp(data, length, nullptr, out);
      }
      observer = observer_;
    }
    deliver(observer, out);
  }

 private:
  template <typename F>
  int set_flag(F apply) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialised_) return 0;
    apply(*channel_);
    return 1;
  }

  template <typename F>
  int apm_call(int side, F apply) {
    if (side < 0 || side > 1) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialised_) return 0;
    return apply(side == 0 ? channel_->send_apm() : channel_->playout_apm()) ? 1 : 0;
  }

  // Called with control_ held; the direction's wave stream is already closed.
  template <typename F>
  int stop_channel(F stop) {
    bool closed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!initialised_) return 0;
      Outbox ignored;
      stop(*channel_, ignored);
      closed = !channel_->open();
    }
    // The threads stay for the next call and end at Close: joining them at every hang-up
    // and making them again at every answer cost a call a millisecond or more on a busy
    // machine. The network thread is woken to let go of the sockets. The watchdog is left
    // asleep: when its wait ends it finds nothing armed and waits without a time-out, and a
    // start before then wakes it for the new period.
    if (closed) park_network();
    return 1;
  }

  // Called with control_ held. A socket closed while the network thread polls it stays bound
  // until that poll returns: the thread is woken and waited for until it is past its poll, so
  // a next start can bind the same ports at once.
  void park_network() {
    if (!running_ || std::this_thread::get_id() == network_.get_id()) return;
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t asked = ++parkAsked_;
    wake_network();
    parked_.wait(lock, [&] { return parkSeen_ >= asked || stopping_; });
  }

  // Wave callbacks, on the device's audio thread.
  static void capture_pump(void* context, int16_t* samples) {
    static_cast<Engine*>(context)->capture(samples, Channel::kTickSamples);
  }
  static void playout_pump(void* context, int16_t* samples) {
    static_cast<Engine*>(context)->playout(samples, Channel::kTickSamples);
  }

  static void deliver(GipsVoiceEngineObserver* observer, const Outbox& out) {
    if (!observer) return;
    for (int i = 0; i < out.traceCount; ++i) {
      const std::u16string text = cehost::to_utf16(out.traces[i]);
      observer->OnTrace(text.c_str());
    }
    if (out.errorCode) observer->OnError(out.errorCode, kChannel);
  }

  void wake_network() {
    if (wakeFd_ >= 0) {
      const uint64_t one = 1;
      (void)!write(wakeFd_, &one, sizeof one);
    }
  }

  void wake_watchdog() {
    if (watchdogWake_) SetEvent(watchdogWake_);
  }

  // Wakes the watchdog when the packet time-out now falls before the end of the wait it
  // sleeps in (it sleeps to the deadline it last found, or without a time-out); a later or
  // no deadline it finds itself when that wait ends.
  void wake_watchdog_if_sooner() {
    bool sooner;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sooner = channel_->watchdog_deadline() < watchdogUntil_;
    }
    if (sooner) wake_watchdog();
  }

  // Called with control_ held and mutex_ not held. Threads already there are woken when
  // there is something new for them: the network thread for sockets opened by this start,
  // the watchdog for a sooner time-out.
  void start_threads(bool opened) {
    if (running_) {
      if (opened) wake_network();
      wake_watchdog_if_sooner();
      return;
    }
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    watchdogWake_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    stopping_ = false;
    running_ = true;
    network_ = std::thread([this] { network_loop(); });
    watchdog_ = std::thread([this] { watchdog_loop(); });
  }

  // Called with control_ held and mutex_ not held.
  void stop_threads() {
    if (!running_) return;
    // An observer that stops the channel from inside a callback cannot join its own
    // thread: the threads then end at the next Close.
    const std::thread::id self = std::this_thread::get_id();
    if (self == network_.get_id() || self == watchdog_.get_id()) return;
    stopping_ = true;
    wake_network();
    wake_watchdog();
    network_.join();
    watchdog_.join();
    running_ = false;
    if (wakeFd_ >= 0) close(wakeFd_);
    wakeFd_ = -1;
    CloseHandle(watchdogWake_);
    watchdogWake_ = 0;
  }

  void network_loop() {
    cehost::name_thread("ve-network");
    uint8_t datagram[2048];
    while (!stopping_) {
      pollfd fds[3] = {{wakeFd_, POLLIN, 0}, {-1, POLLIN, 0}, {-1, POLLIN, 0}};
      {
        std::lock_guard<std::mutex> lock(mutex_);
        fds[1].fd = channel_->rtp_socket();
        fds[2].fd = channel_->rtcp_socket();
      }
      // Between calls there is nothing to read or report: the next start wakes the thread.
      const int ready = poll(fds, 3, fds[1].fd >= 0 ? kPollMs : -1);
      // The wake-up is taken before the answer to the park requests made so far: one made
      // after that answer keeps its wake-up for the next poll. (Taken after, it could swallow
      // a wake-up that came meanwhile, and the thread then polled the closed channel for ever
      // while the stop waited for its answer.)
      if (ready > 0 && (fds[0].revents & POLLIN)) {
        uint64_t count;
        (void)!read(wakeFd_, &count, sizeof count);
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        parkSeen_ = parkAsked_;
      }
      parked_.notify_all();
      if (stopping_) break;
      for (int i = 1; i < 3; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & POLLIN)) continue;
        for (int n = 0; n < 64; ++n) {
          ssize_t got;
          sockaddr_in source{};
          socklen_t sourceLength = sizeof source;
          {
            // A stop may have closed the socket since the poll: it is read only while it is
            // still the channel's, and never while it is being closed.
            std::lock_guard<std::mutex> lock(mutex_);
            if (fds[i].fd != channel_->rtp_socket() && fds[i].fd != channel_->rtcp_socket()) break;
            got = recvfrom(fds[i].fd, datagram, sizeof datagram, MSG_DONTWAIT | MSG_TRUNC,
                           reinterpret_cast<sockaddr*>(&source), &sourceLength);
          }
          if (got < 0) break;
          // A datagram larger than the buffer is dropped whole, never read cut.
          if (static_cast<size_t>(got) > sizeof datagram) continue;
          const Endpoint from{source.sin_addr.s_addr, ntohs(source.sin_port)};
          receive_on(fds[i].fd, datagram, static_cast<size_t>(got), from);
        }
      }
      std::lock_guard<std::mutex> lock(mutex_);
      channel_->rtcp_due(cehost::clock_ms());
    }
  }

  // The socket may have been closed and its number reused since the poll: the datagram is
  // taken only if the socket is still the channel's.
  void receive_on(int fd, const uint8_t* data, size_t length, const Endpoint& from) {
    Outbox out;
    GipsVoiceEngineObserver* observer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (fd == channel_->rtp_socket()) {
        channel_->receive_rtp(data, length, &from, out);
      } else if (fd == channel_->rtcp_socket()) {
        channel_->receive_rtcp(data, length, &from);
      }
      observer = observer_;
    }
    deliver(observer, out);
  }

  void watchdog_loop() {
    cehost::name_thread("ve-watchdog");
    while (!stopping_) {
      Outbox out;
      GipsVoiceEngineObserver* observer;
      uint64_t wait;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        const uint64_t now = cehost::clock_ms();
        wait = channel_->watchdog(now, out);
        watchdogUntil_ = wait >= INFINITE ? UINT64_MAX : now + wait;
        observer = observer_;
      }
      deliver(observer, out);
      const DWORD ms = wait >= INFINITE ? INFINITE : static_cast<DWORD>(wait);
      WaitForSingleObject(watchdogWake_, ms);
    }
  }

  std::mutex control_;  // orders start and stop operations; held while threads are joined
  std::mutex mutex_;    // the channel and the settings
  bool initialised_ = false;
  bool externalAudio_ = false;
  int ecAttenuation_ = 16;
  uint32_t volume_ = 0xFFFF;  // under control_
  WaveStream capture_{false};  // opened and closed under control_, never under mutex_
  WaveStream playout_{true};
  GipsVoiceEngineObserver* observer_ = nullptr;
  std::unique_ptr<Channel> channel_ = std::make_unique<Channel>();  // under mutex_

  bool running_ = false;
  std::atomic<bool> stopping_{false};
  uint64_t watchdogUntil_ = UINT64_MAX;  // under mutex_: the end of the watchdog's wait
  uint64_t parkAsked_ = 0;  // under mutex_: wake-ups after a close, and those the network
  uint64_t parkSeen_ = 0;   // thread answered after leaving its poll
  std::condition_variable parked_;
  int wakeFd_ = -1;
  HANDLE watchdogWake_ = 0;
  std::thread network_;
  std::thread watchdog_;
};

// The engine lives as long as the process; it is never destroyed, so no thread of it can
// outlive its object at exit.
Engine& engine() {
  static Engine* instance = new Engine();
  return *instance;
}

}  // namespace

}  // namespace ve

GipsPocketPcVoiceEngine* VoiceEngineKit_Get() { return &ve::engine(); }

namespace cehost {

bool voiceengine_stats(int channel, VeChannelStats* out) { return ve::engine().stats(channel, out); }
HANDLE voiceengine_watchdog_event() { return ve::engine().watchdog_event(); }
void voiceengine_set_external_audio(bool external) { ve::engine().set_external_audio(external); }
void voiceengine_set_concealment(bool on) { ve::engine().set_concealment(on); }
bool voiceengine_reset_for_tests() { return ve::engine().reset_for_tests(); }
bool voiceengine_capture(const int16_t* samples, int count) { return ve::engine().capture(samples, count); }
bool voiceengine_playout(int16_t* samples, int count) { return ve::engine().playout(samples, count); }
void voiceengine_receive(const uint8_t* data, size_t length, bool rtcp) {
  ve::engine().receive(data, length, rtcp);
}

}  // namespace cehost

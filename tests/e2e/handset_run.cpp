// The main job of scripts/run: kamailio and baresip on loopback, and the handset (imsctl on
// libIMS.so) registers, dials baresip, sends DTMF during 5 s of audio, hangs up and
// de-initialises. Each step and event is printed as it happens; a wait ends as soon as the
// failure that decides it arrives. The evidence of the run stays in the folder given: the
// device folder (its registry removed: it held the run's password), the speaker and
// microphone WAVs, what baresip received, the peers' logs and a capture of the SIP and RTP.
// The run ends with a summary: the SIP ladder, the RTP of each direction and the tones.
// SIGINT and SIGTERM end the handset and the peers and remove their folders.
//
//   handset_run --evidence DIR [--wrong-password]      (CEHOST_ROOT: the device folder)
//
// Exit status: 0 every step worked, 1 a step failed, 2 bad usage, 128 + the signal.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "baresip_peer.h"
#include "handset.h"
#include "kamailio_peer.h"
#include "tone_check.h"
#include "wire_summary.h"

namespace {

constexpr char kDomain[] = "ims.example";
const std::string kNet = "127.0.77.";
constexpr unsigned kBaresipPort = 5062;

volatile sig_atomic_t g_signal = 0;
void on_signal(int signal) {
  if (!g_signal) g_signal = signal;
}

std::string random_password() {
  static const char kChars[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::string out;
  FILE* random = fopen("/dev/urandom", "rb");
  for (int i = 0; random && i < 16; ++i) out += kChars[static_cast<unsigned>(fgetc(random)) % (sizeof kChars - 1)];
  if (random) fclose(random);
  return out;
}

double seconds_since(long long startMs) { return static_cast<double>(e2e::monotonic_ms() - startMs) / 1000; }

enum class Wait { Done, Failed, TimedOut, Stopped };

class Run {
 public:
  Run(std::string evidence, std::string root, bool wrongPassword)
      : evidence_(std::move(evidence)), root_(std::move(root)), wrongPassword_(wrongPassword) {}

  int run() {
    printf("== kamailio on %s1:5060, handset 1001 on %s2, baresip 2002 on %s3:%u (domain %s)\n", kNet.c_str(),
           kNet.c_str(), kNet.c_str(), kBaresipPort, kDomain);
    const std::vector<std::pair<const char*, std::function<bool()>>> steps = {
        {"kamailio starts", [this] { return start_kamailio(); }},
        {"baresip registers", [this] { return start_baresip(); }},
        {"the handset is set up", [this] { return start_handset(); }},
        // The waits are long for a loaded machine: an event that decides one the other way
        // ends it at once.
        {"the handset starts", [this] { return handset_event("the handset starts", 1, {2}, 20000); }},
        {"the handset registers",
         [this] { return handset_event("the handset registers", 5, {2, 6, 25, 26, 27, 28}, 20000); }},
        {"the handset calls baresip", [this] { return call(); }},
        {"the call carries audio and DTMF", [this] { return talk(); }},
        {"the handset hangs up", [this] { return hang_up(); }},
    };
    size_t done = 0;
    while (done < steps.size() && steps[done].second()) done++;
    if (done < steps.size() && !g_signal) {
      std::string rest;
      for (size_t i = done + 1; i < steps.size(); i++) rest += std::string(rest.empty() ? "" : ", ") + steps[i].first;
      if (!rest.empty()) printf("not run, as it follows from the failure above: %s\n", rest.c_str());
    }
    end_handset();
    if (!g_signal && callCarried_) check_call();
    end_peers();
    summary();
    keep_evidence();
    if (g_signal) {
      printf("== stopped by %s: the handset and the peers are ended\n", g_signal == SIGINT ? "SIGINT" : "SIGTERM");
      return 128 + g_signal;
    }
    if (failures_.empty()) {
      printf("== every step worked\n");
      return 0;
    }
    printf("== result: FAILED\n");
    for (const std::string& failure : failures_) printf("%s\n", failure.c_str());
    return 1;
  }

 private:
  std::string file(const std::string& name) const { return evidence_ + "/" + name; }

  void step(const std::string& text) { printf("-- %s (%.1f s)\n", text.c_str(), seconds_since(start_)); }

  // A failure, printed as it happens; the first one is the cause of the run's failure.
  bool fail(const std::string& what) {
    const std::string line = (failures_.empty() ? "FAILED: " : "FAILED (another): ") + what;
    printf("%s\n", line.c_str());
    failures_.push_back(line);
    return false;
  }

  // Prints what imsctl and baresip said since the last time.
  void pump() {
    if (handset_) {
      const std::vector<e2e::ImsctlLine> all = handset_->lines();
      // The last line may still be being written; it is printed once it is whole.
      const std::string out = handset_->output();
      const size_t whole = !out.empty() && out.back() == '\n' ? all.size() : (all.empty() ? 0 : all.size() - 1);
      for (; printed_ < whole; printed_++) printf("handset  %s\n", all[printed_].text.c_str());
      lines_.assign(all.begin(), all.begin() + static_cast<long>(whole));
    }
    if (baresip_) {
      baresip_->collect(1);
      const std::vector<e2e::BaresipEvent>& events = baresip_->events();
      for (; baresipPrinted_ < events.size(); baresipPrinted_++) {
        const e2e::BaresipEvent& event = events[baresipPrinted_];
        if (event.type != "CALL_RTCP") printf("baresip  %s %s\n", event.type.c_str(), event.param.c_str());
      }
    }
    fflush(stdout);
  }

  // Pumps until `done`, or `failed` gives the reason that decides the wait the other way, or
  // `ms` pass, or a signal comes.
  Wait wait_until(const std::function<bool()>& done, const std::function<bool(std::string*)>& failed, int ms,
                  std::string* reason) {
    const long long end = e2e::monotonic_ms() + ms;
    for (;;) {
      pump();
      if (g_signal) return Wait::Stopped;
      if (done()) return Wait::Done;
      if (failed && failed(reason)) return Wait::Failed;
      if (e2e::monotonic_ms() >= end) return Wait::TimedOut;
      usleep(20000);
    }
  }

  // The first event line of imsctl with one of `codes`, or null.
  const e2e::ImsctlLine* event_line(std::initializer_list<int> codes) const {
    for (const e2e::ImsctlLine& line : lines_)
      for (int code : codes)
        if (line.event == code) return &line;
    return nullptr;
  }

  // Why imsctl will not give the event: it ended, or an event of `against` came.
  std::function<bool(std::string*)> decided_by(std::set<int> against) {
    return [this, against](std::string* reason) {
      for (const e2e::ImsctlLine& line : lines_) {
        if (!against.count(line.event)) continue;
        *reason = line.text.substr(line.text.find("event "));
        return true;
      }
      if (handset_->running()) return false;
      pump();
      *reason = "imsctl ended (exit status " + std::to_string(handset_->exit_status()) + ")";
      return true;
    };
  }

  bool handset_event(const std::string& what, int code, std::set<int> against, int ms) {
    std::string reason;
    switch (wait_until([&] { return event_line({code}) != nullptr; }, decided_by(against), ms, &reason)) {
      case Wait::Done: step(what); return true;
      case Wait::Failed: return fail(what + ": " + reason);
      case Wait::TimedOut:
        return fail(what + ": no event " + std::to_string(code) + " within " + std::to_string(ms / 1000) + " s");
      case Wait::Stopped: return false;
    }
    return false;
  }

  bool start_kamailio() {
    kamailio_.reset(new e2e::KamailioPeer(kNet + "1", kDomain, {{"1001", password_}, {"2002", baresipPassword_}}));
    kamailio_->keep_log_at(file("kamailio.log"));
    std::string error;
    if (!kamailio_->start(&error)) return fail("kamailio did not start: " + first_line(error) + " (see kamailio.log)");
    step("kamailio answers on " + kamailio_->address() + ":5060");
    return true;
  }

  bool start_baresip() {
    e2e::BaresipSettings settings{kNet + "3", {"2002", baresipPassword_}, kDomain, kamailio_->proxy_uri(), ""};
    settings.log = file("baresip.log");
    settings.recordings = file("baresip-received");
    baresip_.reset(new e2e::BaresipPeer(settings));
    std::string error;
    if (!baresip_->start(&error)) return fail("baresip did not start: " + first_line(error) + " (see baresip.log)");
    step("baresip 2002 registered");
    start_capture();
    return true;
  }

  // dumpcap (tshark's capture engine) captures the run's addresses into capture.pcap; a run
  // without it still runs.
  void start_capture() {
    std::string error;
    if (!capture_.start("dumpcap", {"-i", "lo", "-f", "net " + kNet + "0/24", "-w", file("capture.pcap"), "-P", "-q"},
                       file("dumpcap.log"), evidence_, &error)) {
      printf("-- no capture: %s\n", error.c_str());
      return;
    }
    for (int waited = 0; waited < 5000; waited += 50) {
      std::error_code ignored;
      if (std::filesystem::file_size(file("capture.pcap"), ignored) > 0 && !ignored) {
        capturing_ = true;
        step("dumpcap captures SIP and RTP into capture.pcap");
        return;
      }
      if (!capture_.running()) break;
      usleep(50000);
    }
    capture_.stop();
    printf("-- no capture: dumpcap could not capture on lo (it needs root or capture rights; see dumpcap.log)\n");
  }

  bool start_handset() {
    handset_.reset(new e2e::Handset(kNet + "2", root_));
    std::string error;
    const std::string mic = file("handset-mic.wav");
    const std::string handsetPassword = wrongPassword_ ? random_password() : password_;
    const e2e::Values account = {{"Number", "1001"},          {"Password", handsetPassword},
                                 {"Address", "proxy." + std::string(kDomain)}, {"DomainName", kDomain},
                                 {"Port", "5060"},            {"RegisterExpire", "600"},
                                 {"DTMF", "1"}};
    if (!handset_->prepare(account, {kNet + "1 proxy." + kDomain + " " + kDomain}, &error))
      return fail("the handset's account: " + first_line(error));
    std::string shown;
    for (const auto& [name, value] : account) shown += name + " = " + (name == "Password" ? "****" : value) + "\n";
    e2e::write_file(file("account.txt"), shown, nullptr);
    if (!e2e::write_wav(mic, e2e::tone(e2e::kHandsetTone, 60), &error)) return fail(error);
    if (!handset_->start({"--wire", "--mic", mic, "--speaker", file("handset-speaker.wav")}, &error))
      return fail("imsctl: " + error);
    step(std::string("the handset is set up") + (wrongPassword_ ? " with a wrong password" : ""));
    return true;
  }

  bool call() {
    handset_->send("dial 2002");
    if (!handset_event("baresip answers", 14, {15, 16, 17, 18, 19, 20}, 20000)) return false;
    std::string reason;
    const Wait established = wait_until(
        [&] { return !baresip_->events_of("CALL_ESTABLISHED").empty(); },
        [&](std::string* why) {
          if (baresip_->events_of("CALL_CLOSED").empty()) return false;
          *why = "baresip closed the call: " + baresip_->events_of("CALL_CLOSED").front().param;
          return true;
        },
        5000, &reason);
    if (established == Wait::Stopped) return false;
    if (established != Wait::Done)
      return fail("baresip did not establish the call: " + (reason.empty() ? "no CALL_ESTABLISHED in 5 s" : reason));
    callCarried_ = true;
    step("the call is up");
    return true;
  }

  // 1 s of audio, the keys, 4 s more; the call must stay up. Each side's tone must then be
  // found for 2 s in a row in what the other received.
  bool talk() {
    std::string reason;
    const auto ended = decided_by({15, 17, 18, 19, 20});
    Wait w = wait_until([] { return false; }, ended, 1000, &reason);
    if (w == Wait::TimedOut) {
      handset_->send("dtmf 1234567890*#");
      w = wait_until([] { return false; }, ended, 4000, &reason);
    }
    if (w == Wait::Stopped) return false;
    if (w == Wait::Failed) return fail("the call ended early: " + reason);
    step("5 s of audio with the keys 1234567890*#");
    return true;
  }

  bool hang_up() {
    handset_->send("hangup");
    if (!handset_event("the call ends", 18, {}, 10000)) return false;
    std::string reason;
    const Wait closed = wait_until([&] { return !baresip_->events_of("CALL_CLOSED").empty(); }, nullptr, 5000, &reason);
    if (closed == Wait::Stopped) return false;
    if (closed != Wait::Done) return fail("baresip did not see the call end");
    step("baresip saw the call end");
    return true;
  }

  // imsctl ends: after quit it de-initialises; after a signal it ends the call and logs out first.
  void end_handset() {
    if (!handset_ || !handset_->running()) return;
    const int status = g_signal ? handset_->stop() : handset_->finish(5000);
    pump();
    if (!g_signal && status != 0) fail("imsctl did not end cleanly (exit status " + std::to_string(status) + ")");
  }

  void check_call() {
    std::string digits;
    for (const e2e::BaresipEvent& event : baresip_->events_of("CALL_DTMF_START")) digits += event.param;
    if (digits != "1234567890*#") fail("baresip got the digits \"" + digits + "\", not \"1234567890*#\"");
    atHandset_ = e2e::check_tone_file(file("handset-speaker.wav"), e2e::kBaresipTone, e2e::kHandsetTone);
    atBaresip_ = e2e::check_tone_file(baresip_->received_wav(), e2e::kHandsetTone, e2e::kBaresipTone);
    tonesChecked_ = true;
    if (!atHandset_.found) fail("the handset did not hear baresip: " + atHandset_.describe(e2e::kBaresipTone));
    if (!atBaresip_.found) fail("baresip did not hear the handset: " + atBaresip_.describe(e2e::kHandsetTone));
  }

  // The peers end and their folders (which hold the passwords) go; their logs stay. baresip
  // ends first, as it logs out at the registrar; then kamailio and the capture side by side.
  void end_peers() {
    if (baresip_) baresip_->stop();
    std::vector<std::thread> ending;
    if (kamailio_) ending.emplace_back([this] { kamailio_->stop(); });
    if (capture_.running()) {
      ending.emplace_back([this] {
        usleep(100000);  // the last packets reach the file
        capture_.stop();
      });
    }
    for (std::thread& thread : ending) thread.join();
  }

  void summary() {
    std::vector<std::string> out = {"== summary"};
    const e2e::PartyNames names = {{kNet + "1", "kamailio"}, {kNet + "2", "handset"}, {kNet + "3", "baresip"}};
    std::vector<e2e::WirePacket> packets;
    std::string error;
    if (capturing_ && !e2e::read_capture(file("capture.pcap"), &packets, &error)) {
      out.push_back("capture: " + error);
      capturing_ = false;
    }
    // baresip sends its media from the address it advertises, which may be another of the
    // machine's: the only other party, it is named so.
    for (e2e::WirePacket& p : packets) {
      if (!p.rtp) continue;
      if (!names.count(p.from)) p.from = kNet + "3";
      if (!names.count(p.to)) p.to = kNet + "3";
    }
    const std::vector<std::string> ladder = e2e::sip_ladder(packets, names);
    if (!ladder.empty()) {
      out.push_back("SIP ladder (seconds from the first message):");
      for (const std::string& line : ladder) out.push_back("  " + line);
    } else if (!capturing_) {
      out.push_back("SIP ladder: no capture; the handset's own view is in the \"wire:\" lines above");
    }
    if (capturing_) {
      const std::vector<e2e::RtpDirection> rtp = e2e::rtp_directions(packets, names);
      if (rtp.empty()) out.push_back("RTP: none on the wire");
      for (const e2e::RtpDirection& d : rtp)
        out.push_back("RTP " + d.from + " -> " + d.to + ": sent " + std::to_string(d.sent) + ", received " +
                      std::to_string(d.received) + ", lost " + std::to_string(d.lost));
    } else {
      out.push_back("RTP: not captured");
    }
    if (tonesChecked_) {
      out.push_back("tone baresip -> handset: " + atHandset_.describe(e2e::kBaresipTone));
      out.push_back("tone handset -> baresip: " + atBaresip_.describe(e2e::kHandsetTone));
    } else {
      out.push_back("tones: not checked (no call)");
    }
    std::string text;
    for (const std::string& line : out) {
      printf("%s\n", line.c_str());
      text += line + "\n";
    }
    e2e::write_file(file("summary.txt"), text, nullptr);
    fflush(stdout);
  }

  // What stays of the run: imsctl's output beside the other logs, and the device folder without
  // its registry, which held the password (account.txt shows the account, the password masked).
  void keep_evidence() {
    if (handset_) {
      std::error_code ignored;
      std::filesystem::remove(root_ + "/imsctl-tool.log", ignored);
      std::filesystem::copy_file(root_ + "/imsctl.log", file("imsctl.log"),
                                 std::filesystem::copy_options::overwrite_existing, ignored);
    }
    std::error_code ignored;
    std::filesystem::remove_all(root_ + "/registry", ignored);
  }

  static std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

  const std::string evidence_, root_;
  const bool wrongPassword_;
  const std::string password_ = random_password(), baresipPassword_ = random_password();
  const long long start_ = e2e::monotonic_ms();
  std::unique_ptr<e2e::KamailioPeer> kamailio_;
  std::unique_ptr<e2e::BaresipPeer> baresip_;
  std::unique_ptr<e2e::Handset> handset_;
  e2e::PeerProcess capture_;
  bool capturing_ = false, callCarried_ = false, tonesChecked_ = false;
  e2e::ToneVerdict atHandset_, atBaresip_;
  std::vector<e2e::ImsctlLine> lines_;
  size_t printed_ = 0, baresipPrinted_ = 0;
  std::vector<std::string> failures_;
};

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string evidence;
  bool wrongPassword = false;
  for (int i = 1; i < argc; i++) {
    const std::string arg = argv[i];
    if (arg == "--evidence" && i + 1 < argc) {
      evidence = argv[++i];
    } else if (arg == "--wrong-password") {
      wrongPassword = true;
    } else {
      fprintf(stderr, "handset_run: unknown argument %s (scripts/run runs it: see scripts/run --help)\n", arg.c_str());
      return 2;
    }
  }
  const char* root = getenv("CEHOST_ROOT");
  if (evidence.empty() || !root || !*root) {
    fprintf(stderr, "handset_run: --evidence DIR and CEHOST_ROOT are needed (scripts/run gives them)\n");
    return 2;
  }
  struct sigaction handler {};
  handler.sa_handler = on_signal;
  sigaction(SIGINT, &handler, nullptr);
  sigaction(SIGTERM, &handler, nullptr);
  mkdir(root, 0700);
  return Run(evidence, root, wrongPassword).run();
}

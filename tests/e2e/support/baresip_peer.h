// baresip as the far user agent of the tests: config and account written per test from the
// templates of tests/e2e/baresip, driven through its control port (ctrl_tcp: JSON in
// netstrings), its events kept in order, what it received recorded as dump-*-dec.wav.
#pragma once
#include <string>
#include <vector>

#include "kamailio_peer.h"
#include "peer_process.h"

namespace e2e {

struct BaresipEvent {
  std::string type;       // CALL_ESTABLISHED, CALL_DTMF_START, CALL_CLOSED, REGISTER_OK, ...
  std::string param;      // the digit of a DTMF event, the reason of CALL_CLOSED, ...
  std::string peeruri;
  std::string direction;  // "incoming" or "outgoing"
  long long at = 0;       // monotonic ms when it was read
};

struct BaresipSettings {
  std::string address;    // SIP on address:5062, control on address:4444
  SipUser user;
  std::string domain;
  std::string proxy;      // the outbound proxy, e.g. "sip:127.0.N.1:5060;lr"
  std::string mic;        // a WAV; none: a 440 Hz tone of two minutes is made
  std::string answermode = "auto";
  unsigned regint = 600;
  std::string log = "";    // where its log goes (kept after the stop); none: its own folder
  std::string recordings = "";  // a folder for what it receives (kept); none: its own folder
  // A tone generated as it goes (ausine, 440 Hz) instead of a WAV played, and nothing recorded
  // (no sndfile): baresip at its leanest, to compare what a call costs.
  bool generatedTone = false;
};

class BaresipPeer {
 public:
  explicit BaresipPeer(BaresipSettings settings);
  ~BaresipPeer();
  BaresipPeer(const BaresipPeer&) = delete;
  BaresipPeer& operator=(const BaresipPeer&) = delete;

  // Starts baresip and connects to its control port; waits until it registered when asked.
  bool start(std::string* error, bool waitRegistered = true);
  void stop();
  // Sends a command and waits for its answer; false with *error (baresip's text) when refused.
  // *data gets the answer's text.
  bool command(const std::string& name, const std::string& params = "", std::string* error = nullptr,
               std::string* data = nullptr);
  // Waits until its account is registered.
  bool wait_registered(int ms);
  // Waits up to `ms` for an event of `type` after the last one waited for; *event gets it.
  bool wait_event(const std::string& type, int ms, BaresipEvent* event = nullptr);
  // Reads what arrived within `ms` without waiting for anything in particular.
  void collect(int ms);
  const std::vector<BaresipEvent>& events() const { return events_; }
  // The events of one type, in order.
  std::vector<BaresipEvent> events_of(const std::string& type) const;
  // The newest recording of what baresip received, empty when there is none.
  std::string received_wav() const;
  std::string log() const { return process_.log(); }
  const std::string& folder() const { return folder_; }
  const BaresipSettings& settings() const { return settings_; }
  pid_t pid() const { return process_.pid(); }

 private:
  bool read_for(int ms);  // reads what arrives within ms; false when the connection closed
  void take_messages();

  BaresipSettings settings_;
  std::string folder_, snd_;
  PeerProcess process_;
  int control_ = -1;
  std::string pending_;   // bytes of the control connection not yet parsed
  std::vector<BaresipEvent> events_;
  std::vector<std::string> responses_;
  size_t cursor_ = 0;     // events before it were waited for
  unsigned token_ = 0;
};

// Minimal JSON reading for baresip's flat messages: the text value of "key", unescaped, or
// the literal (true, false, a number) when it is not a text; empty when absent.
std::string json_value(const std::string& json, const std::string& key);
// A JSON text literal of `text`, quotes included.
std::string json_text(const std::string& text);

}  // namespace e2e

// The handset with its real dialer: a device folder (this test's CEHOST_ROOT) with the
// programs mapped, the network, the account, Wi-Fi, the language and the file audio backend
// (a 1000 Hz microphone and a speaker WAV); the platform's windows (`cehost-shell
// platform`) and Dialhub, each a process of its own. The test reads what the dialer shows
// and writes (registry, screen model, journals, debug log) and drives it as the other
// programs do: window messages, injected keys, Talk and End as the keypad hands them over.
#pragma once
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "handset.h"
#include "peer_process.h"
#include "windows.h"

namespace e2e {

class DialerHandset {
 public:
  // The device folder is the test's CEHOST_ROOT; the handset's own address `ownAddress`.
  explicit DialerHandset(std::string ownAddress = "127.0.0.2");
  ~DialerHandset();
  DialerHandset(const DialerHandset&) = delete;
  DialerHandset& operator=(const DialerHandset&) = delete;

  struct Setup {
    std::vector<std::pair<std::string, std::string>> account;  // none: no account imported
    std::vector<std::string> hosts;
    bool wifi = true;          // Wifi 0x10, else 0
    unsigned language = 1042;  // the user-interface language
    bool audio = true;         // the file backend: microphone 1000 Hz, speaker WAV
  };
  // The account of the end-to-end tests: 1001 with `password` at `server` (an address or a
  // name of the hosts table) for ims.example, RegisterExpire 60 (a refresh every 45 s),
  // MediaPort 25000 and DTMF events on.
  static Values standard_account(const std::string& server, const std::string& password);
  // Writes the device's settings and maps the programs (`cehost-shell map --defaults`).
  bool prepare(const Setup& setup, std::string* error);
  bool start_platform(std::string* error);
  // Starts Dialhub and waits until its window is published in Handle.
  bool start(std::string* error);
  // WM_CLOSE, then waits up to `ms` for the process to end: its exit status, -1 when it did
  // not end (it is killed then). The default is a bound only a hang reaches (an ASan build on a
  // loaded machine takes seconds); last_stop_ms tells how long it took.
  int stop(int ms = 30000);
  // Ends Dialhub with `signal` (SIGTERM, SIGINT) as the host's shutdown does: empty when it
  // exited with 0, reported no sanitizer finding and left no process behind; else what went
  // wrong, with its output.
  std::string end_by_signal(int signal, int ms = 6000);
  // How long the last stop took, in ms.
  long long last_stop_ms() const { return lastStopMs_; }
  bool running();
  pid_t pid() const { return dialer_.pid(); }
  pid_t platform_pid() const { return platform_.pid(); }
  HWND window() const { return window_; }
  // Dialhub's output so far (standard output and error), and a sanitizer's or runtime
  // error's lines in it.
  std::string output() const { return dialer_.log(); }
  std::string problems() const;
  // Ends a running dialer (WM_CLOSE); empty when it ended with 0 and no problem was
  // reported, else what went wrong with its output.
  std::string finish();

  // A dial request as the dial-parser plug-in makes it: the window's result.
  LRESULT dial(const std::u16string& number);
  // WM_COPYDATA with a block of its own making.
  LRESULT copy_data(WPARAM wParam, ULONG_PTR length, const std::vector<char16_t>& chars, DWORD bytes);
  LRESULT send(UINT message, WPARAM wParam, LPARAM lParam);
  bool post(UINT message, WPARAM wParam, LPARAM lParam);
  // Talk and End as the keypad hands them to the dialer (1124, lParam 8908).
  void press_talk();
  void press_end();
  // Types the number on the platform's phone screen and presses Talk (`cehost-shell dial`):
  // the dial-parser plug-in hands it to the dialer. True when the tool did so.
  bool dial_on_phone(const std::string& number);
  // Runs a tool of the build to its end (cehost-shell, cehost-reg, ...): its exit status.
  int tool(const std::string& program, const std::vector<std::string>& args, std::string* out = nullptr) const;
  // Types digits, '*' and '#' as the handset's keys, each pressed and released and taken by
  // its window, `gapMs` apart (a person's pace).
  void type_keys(const std::string& keys, int gapMs);
  // Injects a key (pressed and released) and waits until its window took it.
  void key(BYTE vk);

  // The screen model as `cehost-screen text` reads it: one item a line.
  std::string screen_text() const;
  // Waits until some item of the screen holds `text`.
  bool wait_text(const std::u16string& text, int ms) const;
  // The dialer's window's own items (text runs).
  std::vector<std::u16string> dialer_texts() const;

  DWORD machine_dword(const char16_t* key, const char16_t* value) const;
  DWORD user_dword(const char16_t* key, const char16_t* value) const;
  void set_machine_dword(const char16_t* key, const char16_t* value, DWORD data);
  // The platform call log's records, newest first: "record OID 0xPROPID=value ...".
  std::vector<std::string> call_log() const;
  std::vector<std::string> debug_log() const;
  bool wait_log(const std::string& line, int ms) const;
  // Journal lines (device journal) that hold `needle`, after the cursor; mark() moves it.
  std::vector<std::string> journal(const std::string& needle) const;
  void mark();
  bool wait_journal(const std::string& needle, int ms) const;
  std::string input_journal() const;

  const std::string& root() const { return root_; }
  std::string speaker() const { return root_ + "/speaker.wav"; }

 private:
  std::string own_, root_;
  PeerProcess platform_, dialer_;
  HWND window_ = 0;
  int64_t journalMark_ = 0;
  long long lastStopMs_ = 0;
};

// The texts of the soft-key bar on the screen now.
std::vector<std::u16string> soft_keys();

}  // namespace e2e

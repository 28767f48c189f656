// One run of imsctl. The main thread is the UI thread: it owns the window whose timer 128
// drives the library's SIP timers, and every call of the interface except QelIms_Init (its
// own thread) and the log-in inside the callback runs there, handed over by the command
// thread with SendMessage.
#include "imsctl_session.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "cehost/host.h"
#include "imsctl_account.h"
#include "imsctl_output.h"
#include "imsctl_wire.h"

namespace {

constexpr UINT kRunOnUi = WM_APP + 1;       // lParam: the std::function<void()> to run
constexpr UINT kRingbackStart = WM_APP + 2;
constexpr UINT kRingbackStop = WM_APP + 3;
constexpr UINT kAnswerLater = WM_APP + 4;   // wParam: delay in ms
constexpr UINT kAnswerCancel = WM_APP + 5;
constexpr UINT_PTR kSipTimerId = 128;       // the library's one window timer
constexpr UINT_PTR kAnswerTimerId = 2;
constexpr int kDtmfPressMs = 100;
constexpr int kStartOutcomeMs = 10000;      // how long the exit waits for the start's outcome
constexpr int kCallEndMs = 2000;            // how long the exit waits for a call to end
constexpr int kLogoutMs = 3000;             // and for the registrar to drop the binding

// Dialer events of the interface by code.
enum : unsigned int {
  kInitSuccess = 1, kInitFailure = 2, kDeinitSuccess = 3, kRegisterSuccess = 5, kRegisterFailure = 6,
  kDeregisterSuccess = 7, kDeregisterFailure = 8, kIncomingCall = 9, kCallAccepted = 14, kCallRejected = 15,
  kAlreadyInCall = 16, kCallFailed = 17, kCallEnd = 18, kCallCancelled = 19, kCancel200Ok = 20, kAckReceived = 22,
  kRinging180 = 24, kInvalidServer = 26, kInvalidUser = 27, kInvalidPassword = 28, kRinging183 = 29
};

const ImsLibrary* g_library = nullptr;
SessionOptions g_options;
HWND g_window = 0;

// Every event the callback got, in order; a wait looks past the event the previous wait
// matched, so an event that came before its wait began is not missed.
std::mutex g_eventLock;
std::condition_variable g_eventArrived;
std::vector<unsigned int> g_events;
std::vector<std::string> g_texts;  // each event as its line shows it, for a wait that it ends
size_t g_cursor = 0;
// Whether the interface is started: set when QelIms_Init returns 1, cleared by the start's
// failure, the de-initialisation's report or a QelIms_DeInit that returns 1.
std::atomic<bool> g_started{false};
// Whether the registrar holds our binding, and whether a call is in progress (placed or
// ringing in, not yet ended), as the events tell; the exit undoes both.
bool g_loggedIn = false, g_inCall = false, g_ringingIn = false;  // under g_eventLock
// The signal a stop was asked for (0: none), and the descriptor that tells a reader of it.
std::atomic<int> g_stopSignal{0};
int g_stopPipe[2] = {-1, -1};

void print_call(const std::string& call, int result) { output_line("call " + call + " = " + std::to_string(result)); }

void login_from_registry() {
  std::string number, password;
  imsctl_account_login(&number, &password);
  const int result = g_library->Login(number.c_str(), password.c_str());
  print_call("QelIms_login(" + output_quoted(number.c_str()) + ", " + (password.empty() ? "\"\"" : "\"****\"") + ")",
             result);
}

// The state the events leave, under g_eventLock.
void track_locked(unsigned int event) {
  switch (event) {
    case kInitFailure: case kDeinitSuccess:
      g_started = false;
      g_loggedIn = g_inCall = g_ringingIn = false;
      break;
    case kRegisterSuccess: g_loggedIn = true; break;
    case kRegisterFailure: case kDeregisterSuccess: case kDeregisterFailure: case kInvalidServer: case kInvalidUser:
    case kInvalidPassword:
      g_loggedIn = false;
      break;
    case kIncomingCall: g_inCall = g_ringingIn = true; break;
    case kCallAccepted: case kAckReceived: g_ringingIn = false; break;
    case kCallRejected: case kCallFailed: case kCallEnd: case kCallCancelled: case kCancel200Ok:
      g_inCall = g_ringingIn = false;
      break;
    default:
      break;
  }
}

// An event line; an event that ends a call, a log-in or a start carries what caused it.
std::string event_text(unsigned int event, const char* data) {
  std::string line = std::to_string(event) + " " + command_event_name(event);
  if (data) line += " " + output_quoted(data);
  const std::string reason = wire_reason(event);
  if (!reason.empty()) line += " (" + reason + ")";
  return line;
}

int on_event(unsigned int event, const char* data) {
  const std::string text = event_text(event, data);
  output_line("event " + text);
  {
    std::lock_guard<std::mutex> guard(g_eventLock);
    g_events.push_back(event);
    g_texts.push_back(text);
    track_locked(event);
  }
  g_eventArrived.notify_all();
  switch (event) {
    case kInitSuccess:
      // As the dialer does: log in at once, from inside the callback.
      if (g_options.login) login_from_registry();
      break;
    case kIncomingCall:
      if (g_options.answerAfterMs >= 0) PostMessageW(g_window, kAnswerLater, static_cast<WPARAM>(g_options.answerAfterMs), 0);
      break;
    case kRinging180:
      if (!g_options.ringback.empty()) PostMessageW(g_window, kRingbackStart, 0, 0);
      break;
    case kCallRejected: case kAlreadyInCall: case kCallFailed: case kCallEnd: case kCancel200Ok:
    case kDeinitSuccess:
      PostMessageW(g_window, kAnswerCancel, 0, 0);
      if (!g_options.ringback.empty()) PostMessageW(g_window, kRingbackStop, 0, 0);
      break;
    case kCallAccepted: case kAckReceived: case kRinging183:
      if (!g_options.ringback.empty()) PostMessageW(g_window, kRingbackStop, 0, 0);
      break;
    default:
      break;
  }
  return 1;
}

// A ringing call was answered, or turned down (then it is over for the dialer: no event
// follows).
void answered_or_turned_down(bool turnedDown) {
  std::lock_guard<std::mutex> guard(g_eventLock);
  if (!g_ringingIn) return;
  g_ringingIn = false;
  if (turnedDown) g_inCall = false;
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  static bool ringing = false;
  switch (message) {
    case kRunOnUi:
      (*reinterpret_cast<const std::function<void()>*>(lParam))();
      return 0;
    case WM_TIMER:
      if (wParam == kSipTimerId) {
        g_library->Timer();
      } else if (wParam == kAnswerTimerId) {
        KillTimer(hwnd, kAnswerTimerId);
        print_call("QelIms_AcceptVoipCall()", g_library->AcceptVoipCall());
        answered_or_turned_down(false);
      }
      return 0;
    case kRingbackStart:
      if (!ringing) {
        const std::u16string path = cehost::to_utf16(g_options.ringback);
        const int result = g_library->PlayPcm(reinterpret_cast<const WCHAR*>(path.c_str()));
        print_call("QelIms_PlayPcm(" + output_quoted(g_options.ringback.c_str()) + ")", result);
        ringing = result == 1;
      }
      return 0;
    case kRingbackStop:
      if (ringing) {
        print_call("QelIms_StopPcm()", g_library->StopPcm());
        ringing = false;
      }
      return 0;
    case kAnswerLater:
      SetTimer(hwnd, kAnswerTimerId, static_cast<UINT>(wParam), nullptr);
      return 0;
    case kAnswerCancel:
      KillTimer(hwnd, kAnswerTimerId);
      return 0;
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

// Runs `work` on the UI thread and waits for it.
void on_ui(const std::function<void()>& work) {
  SendMessageW(g_window, kRunOnUi, 0, reinterpret_cast<LPARAM>(&work));
}

void ui_call(const std::string& call, int (*function)(void)) {
  on_ui([&] { print_call(call, function()); });
}

bool stopping() { return g_stopSignal.load() != 0; }

enum class WaitOutcome { Seen, TimedOut, Ended, Stopped };

// Waits up to `ms` for `event` past the cursor; the cursor moves past the event found, or past
// the one that decided the other way (*endedBy gets its line). A stop ends the wait too.
WaitOutcome wait_event(unsigned int event, int ms, std::string* endedBy) {
  std::unique_lock<std::mutex> guard(g_eventLock);
  WaitOutcome outcome = WaitOutcome::TimedOut;
  g_eventArrived.wait_for(guard, std::chrono::milliseconds(ms), [&] {
    for (size_t i = g_cursor; i < g_events.size(); i++) {
      if (g_events[i] != event && !command_wait_ended_by(event, g_events[i])) continue;
      g_cursor = i + 1;
      outcome = g_events[i] == event ? WaitOutcome::Seen : WaitOutcome::Ended;
      if (outcome == WaitOutcome::Ended) *endedBy = g_texts[i];
      return true;
    }
    if (stopping()) outcome = WaitOutcome::Stopped;
    return stopping();
  });
  return outcome;
}

// Sleeps up to `ms`; false when a stop came first.
bool pause_for(int ms) {
  std::unique_lock<std::mutex> guard(g_eventLock);
  return !g_eventArrived.wait_for(guard, std::chrono::milliseconds(ms), [] { return stopping(); });
}

// Waits up to `ms` for one of `events` after position `from`.
bool wait_since(size_t from, std::initializer_list<unsigned int> events, int ms) {
  std::unique_lock<std::mutex> guard(g_eventLock);
  return g_eventArrived.wait_for(guard, std::chrono::milliseconds(ms), [&] {
    for (size_t i = from; i < g_events.size(); i++)
      for (unsigned int e : events)
        if (g_events[i] == e) return true;
    return false;
  });
}

size_t event_count() {
  std::lock_guard<std::mutex> guard(g_eventLock);
  return g_events.size();
}

// Whether `event` or `other` came after position `from`.
bool seen_since(size_t from, unsigned int event, unsigned int other) {
  for (size_t i = from; i < g_events.size(); i++)
    if (g_events[i] == event || g_events[i] == other) return true;
  return false;
}

class CommandRunner {
 public:
  ~CommandRunner() { join_init(); }

  // Runs one command; false when the run ends here (*status set).
  bool run(const Command& c, int* status) {
    const ImsLibrary& lib = *g_library;
    switch (c.kind) {
      case CommandKind::Init: start_init(); break;
      case CommandKind::Login: on_ui(login_from_registry); break;
      case CommandKind::Logout: ui_call("QelIms_logout()", lib.Logout); break;
      case CommandKind::DeInit:
        on_ui([&] {
          const int result = lib.DeInit();
          print_call("QelIms_DeInit()", result);
          if (result == 1) g_started = false;
        });
        break;
      case CommandKind::Dial:
      case CommandKind::Call:
        on_ui([&] {
          const char* text = c.hasText ? c.text.c_str() : nullptr;
          const int result = lib.StartVoipCall(text);
          print_call("QelIms_StartVoipCall(" + output_quoted(text) + ")", result);
          if (result == 1) {
            std::lock_guard<std::mutex> guard(g_eventLock);
            g_inCall = true;
          }
        });
        break;
      case CommandKind::Answer:
        ui_call("QelIms_AcceptVoipCall()", lib.AcceptVoipCall);
        answered_or_turned_down(false);
        break;
      case CommandKind::Reject:
        ui_call("QelIms_RejectVoipCall()", lib.RejectVoipCall);
        answered_or_turned_down(true);
        break;
      case CommandKind::Ignore:
        ui_call("QelIms_IgnoreVoipCall()", lib.IgnoreVoipCall);
        answered_or_turned_down(true);
        break;
      case CommandKind::Hangup: ui_call("QelIms_StopVoipCall()", lib.StopVoipCall); break;
      case CommandKind::Mute: ui_call("QelIms_MuteVoice()", lib.MuteVoice); break;
      case CommandKind::Unmute: ui_call("QelIms_UnMuteVoice()", lib.UnMuteVoice); break;
      case CommandKind::Dtmf: send_dtmf(c.text); break;
      case CommandKind::Tone:
        if (!c.hasText) {
          ui_call("QelIms_StopPcm()", lib.StopPcm);
          break;
        }
        on_ui([&] {
          const std::u16string path = cehost::to_utf16(c.text);
          print_call("QelIms_PlayPcm(" + output_quoted(c.text.c_str()) + ")",
                     lib.PlayPcm(reinterpret_cast<const WCHAR*>(path.c_str())));
        });
        break;
      case CommandKind::Wait: {
        std::string endedBy;
        const WaitOutcome outcome = wait_event(static_cast<unsigned int>(c.event), c.number, &endedBy);
        if (outcome == WaitOutcome::Stopped) return false;
        const std::string what = "wait " + std::to_string(c.event) + " " +
                                 command_event_name(static_cast<unsigned int>(c.event));
        if (outcome == WaitOutcome::Seen) {
          output_line(what + " seen");
          break;
        }
        output_line(what + (outcome == WaitOutcome::Ended ? " ended by event " + endedBy : " timed out"));
        *status = 1;
        return false;
      }
      case CommandKind::Sleep:
        if (!pause_for(c.number)) return false;
        break;
      case CommandKind::Help: fputs(kCommandList, stdout); fflush(stdout); break;
      case CommandKind::Quit: return false;
    }
    return true;
  }

  // Ends what is still going, after the start under way has had its outcome: a call in
  // progress, the registration (so the registrar drops the binding), the start itself.
  void finish() {
    join_init();
    if (!g_started.load()) return;
    {
      std::unique_lock<std::mutex> guard(g_eventLock);
      g_eventArrived.wait_for(guard, std::chrono::milliseconds(kStartOutcomeMs),
                              [&] { return seen_since(initEvents_, kInitSuccess, kInitFailure); });
    }
    if (!g_started.load()) return;
    bool inCall, loggedIn, ringingIn;
    {
      std::lock_guard<std::mutex> guard(g_eventLock);
      inCall = g_inCall;
      loggedIn = g_loggedIn;
      ringingIn = g_ringingIn;
    }
    if (inCall) {
      const size_t from = event_count();
      if (ringingIn)
        ui_call("QelIms_RejectVoipCall()", g_library->RejectVoipCall);
      else
        ui_call("QelIms_StopVoipCall()", g_library->StopVoipCall);
      wait_since(from, {kCallRejected, kCallFailed, kCallEnd, kCallCancelled, kCancel200Ok}, kCallEndMs);
    }
    if (loggedIn) {
      const size_t from = event_count();
      ui_call("QelIms_logout()", g_library->Logout);
      wait_since(from, {kDeregisterSuccess, kDeregisterFailure}, kLogoutMs);
    }
    on_ui([] {
      const int result = g_library->DeInit();
      print_call("QelIms_DeInit()", result);
      if (result == 1) g_started = false;
    });
  }

 private:
  void join_init() {
    if (init_.joinable()) init_.join();
  }

  // As the dialer does: the callback is registered on the UI thread, then QelIms_Init runs
  // on a thread of its own.
  void start_init() {
    on_ui([] { print_call("QelIms_RegisterCallback(callback)", g_library->RegisterCallback(on_event)); });
    join_init();
    {
      std::lock_guard<std::mutex> guard(g_eventLock);
      initEvents_ = g_events.size();
    }
    init_ = std::thread([this] {
      output_name_thread("init");
      const int result = g_library->Init();
      if (result == 1) {
        // The start's failure may have been reported before QelIms_Init returned.
        std::lock_guard<std::mutex> guard(g_eventLock);
        if (!seen_since(initEvents_, kInitFailure, kDeinitSuccess)) g_started = true;
      }
      print_call("QelIms_Init()", result);
    });
  }

  // Each key: pressed (257), released (258) 100 ms later; 100 ms between keys. A stop comes
  // between keys, never between a press and its release.
  void send_dtmf(const std::string& keys) {
    for (size_t i = 0; i < keys.size(); i++) {
      if (i > 0 && !pause_for(kDtmfPressMs)) return;
      const int digit = command_dtmf_digit(keys[i]);
      for (int state : {257, 258}) {
        if (state == 258) std::this_thread::sleep_for(std::chrono::milliseconds(kDtmfPressMs));
        on_ui([&] {
          print_call("QelIms_SendDTMF(" + std::to_string(digit) + ", " + std::to_string(state) + ")",
                     g_library->SendDTMF(digit, state));
        });
      }
    }
  }

  std::thread init_;
  size_t initEvents_ = 0;  // events before the last start, so its outcome is told apart
};

}  // namespace

void session_stop(int signal) {
  int expected = 0;
  if (!g_stopSignal.compare_exchange_strong(expected, signal)) return;
  if (session_stop_fd() >= 0) {
    const char byte = 1;
    ssize_t written = write(g_stopPipe[1], &byte, 1);
    (void)written;
  }
  {
    std::lock_guard<std::mutex> guard(g_eventLock);  // a waiter is either before its check or asleep
  }
  g_eventArrived.notify_all();
}

int session_stop_fd() {
  static std::once_flag made;
  std::call_once(made, [] {
    if (pipe2(g_stopPipe, O_CLOEXEC) != 0) g_stopPipe[0] = g_stopPipe[1] = -1;
  });
  return g_stopPipe[0];
}

int session_run(const ImsLibrary& library, const SessionOptions& options, const CommandSource& source) {
  g_library = &library;
  g_options = options;
  output_name_thread("ui");
  session_stop_fd();
  wire_start(options.wire);

  static const char16_t kClass[] = u"ImsctlWindow";
  WNDCLASSW wc{};
  wc.lpfnWndProc = window_proc;
  wc.lpszClassName = reinterpret_cast<LPCWSTR>(kClass);
  RegisterClassW(&wc);
  g_window = CreateWindowExW(0, reinterpret_cast<LPCWSTR>(kClass), reinterpret_cast<LPCWSTR>(kClass), 0, 0, 0, 0, 0,
                             0, 0, 0, nullptr);
  if (!g_window) {
    fprintf(stderr, "imsctl: cannot create the window\n");
    return 2;
  }
  char version[64] = {};
  library.GetBuildVersion(version, sizeof version);
  output_line(std::string("version ") + version);
  print_call("QelIms_SetTimerHandle(window)", library.SetTimerHandle(g_window));

  std::atomic<int> status{0};
  std::thread commands([&] {
    output_name_thread("cmd");
    CommandRunner runner;
    int result = 0;
    for (;;) {
      Command command;
      std::string error;
      if (!source(&command, &error)) {
        if (!error.empty()) {
          fprintf(stderr, "imsctl: %s\n", error.c_str());
          result = 2;
        }
        break;
      }
      if (!runner.run(command, &result)) break;
    }
    runner.finish();
    status = result;
    PostMessageW(g_window, WM_CLOSE, 0, 0);
  });

  MSG message;
  while (GetMessageW(&message, 0, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  commands.join();
  wire_stop();
  g_window = 0;
  return stopping() ? 128 + g_stopSignal.load() : status.load();
}

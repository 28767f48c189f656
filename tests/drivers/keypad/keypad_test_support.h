// Helpers of the keypad's in-process tests: windows of a given class, a counter of the pulses
// of named events, and the key thread's wait for the dialer.
#pragma once
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cehost/device.h"
#include "cehost/host.h"
#include "device_helpers.h"
#include "stepped_clock.h"
#include "windows.h"

namespace keypadtest {

inline LRESULT CALLBACK plain_window_proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

// A visible window of the class `cls` (registered on first use).
inline HWND make_window(const char16_t* cls) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = plain_window_proc;
  wc.lpszClassName = cls;
  RegisterClassW(&wc);
  return CreateWindowExW(0, cls, cls, WS_VISIBLE, 0, 0, 320, 240, 0, 0, 0, nullptr);
}

// The key thread's line when it gives up on a dialer that did not answer WM_DIALER_KEY 1.
constexpr char kDialerGivenUp[] = "did not answer WM_DIALER_KEY 1 within 2 s";

// The device time from the key thread's WM_DIALER_KEY 1 to its giving up on the dialer, by the
// stamps of its own journal lines after `mark`; -1 when either line is missing.
inline int64_t dialer_send_wait_ms(int64_t mark) {
  int64_t sent = -1, gaveUp = -1;
  std::vector<cehost::device::JournalLine> lines;
  for (int64_t seq = mark;; seq = lines.back().seq) {
    lines.clear();
    if (!cehost::device::journal_after(seq, 1000, &lines) || lines.empty()) break;
    for (const auto& line : lines) {
      if (line.text.find("keypad: WM_DIALER_KEY 1 to the dialer") != std::string::npos) sent = static_cast<int64_t>(line.time);
      if (line.text.find(kDialerGivenUp) != std::string::npos) gaveUp = static_cast<int64_t>(line.time);
    }
  }
  return sent < 0 || gaveUp < 0 ? -1 : gaveUp - sent;
}

using Pulses = std::map<std::string, int>;

// A pulse frees only the threads waiting at that moment, so each name has a thread of its own
// that waits on its event again as soon as it has counted.

class PulseCounter {
 public:
  explicit PulseCounter(const std::vector<std::u16string>& names) {
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    for (const std::u16string& name : names) {
      auto watch = std::make_unique<Watch>();
      watch->name = cehost::to_utf8(name);
      watch->event = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
      watch->stop = stop_;
      watch->thread = CreateThread(nullptr, 0, run, watch.get(), 0, nullptr);
      watches_.push_back(std::move(watch));
    }
  }
  ~PulseCounter() {
    SetEvent(stop_);
    for (auto& watch : watches_) {
      WaitForSingleObject(watch->thread, INFINITE);
      CloseHandle(watch->thread);
      CloseHandle(watch->event);
    }
    CloseHandle(stop_);
  }
  PulseCounter(const PulseCounter&) = delete;
  PulseCounter& operator=(const PulseCounter&) = delete;

  // Whether every watcher waits on its event now (so the next pulse is seen) and has counted
  // every pulse it was woken for: a thread woken by a pulse still counts among the event's
  // waiters until it runs, but it is no longer asleep. Waits until so or a hang ends.
  bool armed() const {
    return imstest::eventually(
        [&] {
          for (const auto& watch : watches_) {
            const long tid = watch->tid.load();
            if (cehost::waiting_threads(watch->event) != 1 || tid == 0 || !imstest::thread_waits(getpid(), tid))
              return false;
          }
          return true;
        },
        imstest::kHangMs);
  }
  // The pulses counted so far, by name (names without a pulse left out).
  Pulses counts() const {
    Pulses out;
    for (const auto& watch : watches_)
      if (const int n = watch->count.load()) out[watch->name] = n;
    return out;
  }
  // Waits (until a hang ends) for the counts to become `expected`, then returns them and starts
  // again from zero with every watcher waiting.
  Pulses take(const Pulses& expected) {
    imstest::eventually([&] { return counts() == expected; }, imstest::kHangMs);
    return take();
  }
  // The counts now, started again from zero with every watcher waiting.
  Pulses take() {
    armed();
    const Pulses got = counts();
    for (auto& watch : watches_) watch->count.store(0);
    return got;
  }

 private:
  struct Watch {
    std::string name;
    HANDLE event = 0, stop = 0, thread = 0;
    std::atomic<int> count{0};
    std::atomic<long> tid{0};
  };
  static DWORD WINAPI run(LPVOID param) {
    Watch* watch = static_cast<Watch*>(param);
    watch->tid.store(static_cast<long>(gettid()));
    HANDLE handles[2] = {watch->stop, watch->event};
    while (WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) watch->count.fetch_add(1);
    return 0;
  }
  HANDLE stop_ = 0;
  std::vector<std::unique_ptr<Watch>> watches_;
};

// Every KPD event of the driver.
inline std::vector<std::u16string> kpd_event_names() {
  std::vector<std::u16string> names;
  for (const char16_t* key : {u"VTKey", u"Back", u"Home", u"End", u"BrowserKey", u"MailKey", u"Hotkey", u"Profile",
                              u"Talk", u"Star", u"Pound"}) {
    names.push_back(u"KPD/" + std::u16string(key) + u"Down");
    names.push_back(u"KPD/" + std::u16string(key) + u"Up");
  }
  for (const char16_t* name : {u"KPD/StarLongPress", u"KPD/TalkLongPress", u"KPD/PoundLongPress"}) names.push_back(name);
  return names;
}

}  // namespace keypadtest

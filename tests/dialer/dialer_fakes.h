// Recording fakes of the call manager's collaborators: every call they take is one line of
// a shared journal, in order, so a test can compare what a state did with a table.
#pragma once
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cehost/host.h"
#include "ivoip_call_log.h"
#include "ivoip_call_view.h"
#include "ivoip_contact_finder.h"
#include "ivoip_ring_tone.h"
#include "ivoip_stack_adapter.h"
#include "ivoip_tick_source.h"

namespace dialertest {

class Journal {
 public:
  void add(const std::string& line) {
    std::lock_guard<std::mutex> guard(lock_);
    lines_.push_back(line);
    lastAt_[line] = cehost::clock_ms();
  }
  // The device time `line` last came at (kept across take), 0 when it never came: with the
  // clock stepped, a call made before a step shows the time before it.
  uint64_t last_at(const std::string& line) const {
    std::lock_guard<std::mutex> guard(lock_);
    const auto it = lastAt_.find(line);
    return it == lastAt_.end() ? 0 : it->second;
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::string> out;
    out.swap(lines_);
    return out;
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> guard(lock_);
    return lines_;
  }
  size_t count(const std::string& line) const {
    std::lock_guard<std::mutex> guard(lock_);
    size_t n = 0;
    for (const std::string& l : lines_) n += l == line;
    return n;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
  std::map<std::string, uint64_t> lastAt_;
};

inline std::string utf8(const std::u16string& text) { return cehost::to_utf8(text); }

// A date and time `ms` after 2007-10-15 09:50:00 UTC.
inline SYSTEMTIME time_at(DWORD ms) {
  SYSTEMTIME base{2007, 10, 1, 15, 9, 50, 0, 0};
  FILETIME ft;
  SystemTimeToFileTime(&base, &ft);
  uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime) + uint64_t{ms} * 10000;
  ft.dwLowDateTime = static_cast<DWORD>(ticks);
  ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  SYSTEMTIME out;
  FileTimeToSystemTime(&ft, &out);
  return out;
}

inline uint64_t filetime_at(DWORD ms) {
  SYSTEMTIME st = time_at(ms);
  FILETIME ft;
  SystemTimeToFileTime(&st, &ft);
  return static_cast<uint64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime;
}

// The view: screens, keys and tones journaled; the tick and the time follow `tick`.
class FakeView : public IVoipCallView {
 public:
  explicit FakeView(Journal* journal) : j_(journal) {}
  std::atomic<DWORD> tick{1000};
  std::atomic<bool> dialerForeground{true};

  void ShowIncoming() override { j_->add("view.ShowIncoming"); }
  void ShowDialing() override { j_->add("view.ShowDialing"); }
  void ShowTalking() override { j_->add("view.ShowTalking"); }
  void ShowDisconnect() override { j_->add("view.ShowDisconnect"); }
  void ShowDialingFail() override { j_->add("view.ShowDialingFail"); }
  void ShowInit() override { j_->add("view.ShowInit"); }
  void ShowUserBusy() override { j_->add("view.ShowUserBusy"); }
  DWORD GetTick() override { return tick.load(); }
  void BringWindowForward(HWND) override { j_->add("view.BringWindowForward"); }
  BOOL IsDialerForeground() override { return dialerForeground.load(); }
  void BringDialerForward() override { j_->add("view.BringDialerForward"); }
  SYSTEMTIME GetCurrentTime() override { return time_at(tick.load()); }
  void PressHomeKey(BOOL up) override { j_->add("view.PressHomeKey " + std::to_string(up)); }
  void PressTalkKey(BOOL up) override { j_->add("view.PressTalkKey " + std::to_string(up)); }
  void PressEndKey(BOOL up) override { j_->add("view.PressEndKey " + std::to_string(up)); }
  void PlayRingBack() override { j_->add("view.PlayRingBack"); }
  void StopTone() override { j_->add("view.StopTone"); }
  void PlayBusy() override { j_->add("view.PlayBusy"); }
  void OpenPlatformDialer(int key) override { j_->add("view.OpenPlatformDialer " + std::to_string(key)); }
  void KeepAudioOnNextToneStop() override { j_->add("view.KeepAudioOnNextToneStop"); }
  void ReleaseVibeRingTone() override { j_->add("view.ReleaseVibeRingTone"); }
  void SetVibeRingTone() override { j_->add("view.SetVibeRingTone"); }
  void BacklightOn() override { j_->add("view.BacklightOn"); }
  void BacklightRelease() override { j_->add("view.BacklightRelease"); }

 private:
  Journal* j_;
};

class FakeRingTone : public IVoipRingTone {
 public:
  explicit FakeRingTone(Journal* journal) : j_(journal) {}
  void Play(const std::u16string& file) override { j_->add("ring.Play " + utf8(file)); }
  void Stop() override { j_->add("ring.Stop"); }
  DWORD GetStoredValue() override { return 0; }

 private:
  Journal* j_;
};

// The adapter as the states see it. With failDialInside, Sip_Dial reports the failure at
// once, inside the call, as the stack does for a call it cannot place.
class FakeAdapter : public IVoipStackAdapter {
 public:
  explicit FakeAdapter(Journal* journal) : j_(journal) {}
  bool failDialInside = false;
  int Sip_Init() override { return note("adapter.Sip_Init"); }
  int Sip_Login() override { return note("adapter.Sip_Login"); }
  int Sip_DeInit() override { return note("adapter.Sip_DeInit"); }
  int Sip_Dial(const std::u16string& number) override {
    note("adapter.Sip_Dial " + utf8(number));
    if (failDialInside) OnStackEvent(VoipCallEvent{STACK_EVENT_DIAL_FAILED, 0, u""});
    return 1;
  }
  int Sip_Accept() override { return note("adapter.Sip_Accept"); }
  int Sip_Reject() override { return note("adapter.Sip_Reject"); }
  int Sip_Ignore() override { return note("adapter.Sip_Ignore"); }
  int Sip_Hangup() override { return note("adapter.Sip_Hangup"); }
  int Sip_Mute() override { return note("adapter.Sip_Mute"); }
  int Sip_UnMute() override { return note("adapter.Sip_UnMute"); }
  BOOL IsRegistered() override { return TRUE; }
  int SendDTMF(int digit, int up) override {
    return note("adapter.SendDTMF " + std::to_string(digit) + " " + std::to_string(up));
  }
  BOOL GetPendingFlag() override { return FALSE; }
  void SetPendingFlag(BOOL) override {}

 private:
  int note(const std::string& line) {
    j_->add(line);
    return 1;
  }
  Journal* j_;
};

// The call log: each record as "log.KIND name|number|start|end" (times in ms after the
// fake view's base; a missed call has one time).
class FakeCallLog : public IVoipCallLog {
 public:
  explicit FakeCallLog(Journal* journal) : j_(journal) {}
  std::atomic<int> records{0};
  int Open() override {
    j_->add("log.Open");
    return 1;
  }
  int Close() override {
    j_->add("log.Close");
    return 1;
  }
  HRESULT AddOutgoing(const std::u16string& name, const std::u16string& number, const SYSTEMTIME& start,
                      const SYSTEMTIME& end) override {
    return add("log.AddOutgoing " + utf8(name) + "|" + utf8(number) + "|" + ms(start) + "|" + ms(end));
  }
  HRESULT AddMissedCall(const std::u16string& name, const std::u16string& number, const SYSTEMTIME& time) override {
    return add("log.AddMissedCall " + utf8(name) + "|" + utf8(number) + "|" + ms(time));
  }
  HRESULT AddMissed(const std::u16string& name, const std::u16string& number, const SYSTEMTIME& time) override {
    return add("log.AddMissed " + utf8(name) + "|" + utf8(number) + "|" + ms(time));
  }
  HRESULT AddMissedCall(LPCWSTR name, LPCWSTR number, const SYSTEMTIME* time) override {
    return AddMissed(name, number, *time);
  }
  HRESULT AddReceived(const std::u16string& name, const std::u16string& number, const SYSTEMTIME& start,
                      const SYSTEMTIME& end) override {
    return add("log.AddReceived " + utf8(name) + "|" + utf8(number) + "|" + ms(start) + "|" + ms(end));
  }
  int Show(int kind) override {
    j_->add("log.Show " + std::to_string(kind));
    return 1;
  }

 private:
  static std::string ms(const SYSTEMTIME& t) {
    FILETIME ft;
    SystemTimeToFileTime(&t, &ft);
    uint64_t ticks = static_cast<uint64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime;
    return std::to_string((ticks - filetime_at(0)) / 10000);
  }
  HRESULT add(const std::string& line) {
    j_->add(line);
    ++records;
    return S_OK;
  }
  Journal* j_;
};

class FakeTicks : public IVoipTickSource {
 public:
  explicit FakeTicks(Journal* journal) : j_(journal) {}
  std::atomic<bool> running{false};
  void StartTicks() override {
    running = true;
    j_->add("ticks.Start");
  }
  void StopTicks() override {
    running = false;
    j_->add("ticks.Stop");
  }

 private:
  Journal* j_;
};

// Contacts by number.
class FakeFinder : public IVoipContactFinder {
 public:
  struct Entry {
    std::u16string first, last, ringTone;
  };
  std::map<std::u16string, Entry> contacts;
  std::unique_ptr<VoipContactInfo> Lookup(const std::u16string& number) override {
    auto info = std::make_unique<VoipContactInfo>(number);
    auto it = contacts.find(number);
    if (it != contacts.end()) {
      info->found = true;
      info->firstName = it->second.first;
      info->lastName = it->second.last;
      info->ringToneFile = it->second.ringTone;
    }
    return info;
  }
};

}  // namespace dialertest

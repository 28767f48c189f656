// The call view: shows and hides the dialer's window with the right soft-key bar, paints the
// call screens, publishes VOIP_CallState, plays the ring-back and busy tones through IMS with
// the audio-state values the device manager follows, presses the platform's own keys, holds
// the backlight, makes the home screen's key 113 lead back to the dialer during a call, and
// runs the ended screen's time-out and the platform dialer's opening.
//
// The screens and tones run on the thread that drives the call state machine (under the
// dialer's global section); painting runs on the UI thread and the animation thread, one at
// a time under the paint lock. The flags the painter reads are atomics.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "call_screen_painter.h"
#include "ims_api.h"
#include "ivoip_contact_finder.h"
#include "ivoip_call_view.h"
#include "windows.h"

class VoipCallMgr;

// The five call bars.
enum VoipBar : int { BAR_INCOMING = 0, BAR_DIALING, BAR_ENDED, BAR_TALKING, BAR_TALKING_MUTED, BAR_COUNT };

// Steps of 500 ms of the ended screen's time-out.
constexpr int kDisconnectSteps = 13;
constexpr DWORD kDisconnectStepMs = 500;
// How long the dialer-opening thread waits for the platform's phone screen to come forward.
constexpr DWORD kPhoneScreenWaitMs = 1000;
// How long a message to the media player may take.
constexpr UINT kPlayerMessageMs = 500;

class VoipCallView : public IVoipCallView {
 public:
  // Makes the key Software\Tarvell\VOIP of the local machine.
  explicit VoipCallView(const ImsApi& ims);
  // Stops the threads and frees the bars and screen resources.
  ~VoipCallView() override;
  VoipCallView(const VoipCallView&) = delete;
  VoipCallView& operator=(const VoipCallView&) = delete;

  // The dialer's window and the call manager whose call the screens show; before any screen.
  void Attach(HWND window, VoipCallMgr* callMgr);
  // Makes the five call bars (hidden) from the English or the Korean menus; false when one
  // is missing (its key then does nothing).
  bool CreateBars(bool english);
  void DestroyBars();
  HWND Bar(VoipBar bar) const { return m_bars[bar]; }
  // Shows the bar and hides the other call bars; with `foreground` the bar (and the dialer)
  // come to the foreground.
  void ShowBar(VoipBar bar, bool foreground);

  // Loads the bitmaps, the font and the texts of the language; false when one is missing.
  bool LoadScreenResources(bool english);
  // Frees them; the painters must have stopped.
  void FreeScreenResources();
  // Paints the current screen on `dc` (nothing on the blank screen).
  void Paint(HDC dc);
  int ScreenState() const { return m_screenState.load(); }
  bool MuteMark() const { return m_muteMark.load(); }
  void SetMuteMark(bool muted);
  // The weak-signal tone played during this talking screen ("Weak WIFI").
  void SetWeakToneFlag(bool weak) { m_weakTone.store(weak); }
  bool ToneFlag() const { return m_toneFlag.load(); }

  // Stops and joins the ended screen's time-out and the dialer-opening thread; later starts
  // do nothing.
  void StopThreads();

  void ShowIncoming() override;
  void ShowDialing() override;
  void ShowTalking() override;
  void ShowDisconnect() override;
  void ShowDialingFail() override;
  void ShowInit() override;
  void ShowUserBusy() override;
  DWORD GetTick() override { return GetTickCount(); }
  void BringWindowForward(HWND window) override;
  BOOL IsDialerForeground() override;
  void BringDialerForward() override;
  SYSTEMTIME GetCurrentTime() override;
  void PressHomeKey(BOOL up) override;
  void PressTalkKey(BOOL up) override;
  void PressEndKey(BOOL up) override;
  void PlayRingBack() override;
  void StopTone() override;
  void PlayBusy() override;
  void OpenPlatformDialer(int key) override;
  void KeepAudioOnNextToneStop() override { m_keepAudio.store(true); }
  void ReleaseVibeRingTone() override;
  void SetVibeRingTone() override;
  void BacklightOn() override;
  void BacklightRelease() override;

 private:
  void SetScreen(int screenState, DWORD callState, const char16_t* name);
  void ShowCallWindow(VoipBar bar);
  void ShowCallStart(int screenState, DWORD callState, VoipBar bar, const char16_t* name);
  void Repaint();
  void SetHomeKey(bool on);
  void PausePlayer();
  void ResumePlayer();
  void PlayTone(const WCHAR* file);
  void WriteAudioState(bool on);
  void StartDisconnectTimeout();
  void DisconnectTimeoutBody();
  void DialerOpeningBody();
  static DWORD WINAPI DisconnectTimeoutProc(LPVOID self);
  static DWORD WINAPI DialerOpeningProc(LPVOID self);

  const ImsApi m_ims;
  HWND m_window = 0;
  VoipCallMgr* m_callMgr = nullptr;
  HWND m_bars[BAR_COUNT] = {};
  bool m_english = false;

  std::atomic<int> m_screenState{SCREEN_NONE};
  std::atomic<bool> m_toneFlag{false};
  std::atomic<bool> m_muteMark{false};
  std::atomic<bool> m_keepAudio{false};
  std::atomic<bool> m_playerPaused{false};
  std::atomic<bool> m_platformDialerAllowed{false};
  std::atomic<bool> m_weakTone{false};

  // Used only by the thread that drives the state machine:
  bool m_vibeRingToneSet = false;
  std::u16string m_savedRingTone;
  HANDLE m_backlight = 0;

  // The painter and what it shows, under m_paintLock.
  std::mutex m_paintLock;
  CallScreenPainter m_painter;
  // The contact whose picture the painter keeps scaled: it stays alive as long as that.
  std::shared_ptr<const VoipContactInfo> m_paintedContact;

  // The view's threads, under m_threadLock.
  std::mutex m_threadLock;
  HANDLE m_stopThreads = 0;  // set when the view stops
  bool m_stopped = false;
  HANDLE m_disconnectThread = 0;
  bool m_disconnectRunning = false;
  int m_disconnectCount = 0;
  HANDLE m_openingThread = 0;
  int m_replayKey = 0;
};

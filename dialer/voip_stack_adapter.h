// The dialer's only caller of the IMS dialer interface for initialisation, log-in, calls,
// mute and DTMF, and the callback through which IMS reports every event.
//
// The callback returns at once: the waits between attempts (3 s after a failed start, 1 s
// after a de-initialisation before a wanted re-initialisation, and the back-off after a
// failed registration) run on the adapter's retry thread, on the platform clock. No lock of
// the dialer is held across QelIms_Init, QelIms_DeInit or a wait.
#pragma once
#include <atomic>
#include <mutex>
#include <string>

#include "ims_api.h"
#include "ivoip_stack_adapter.h"

// The number an incoming call shows when the caller sends none.
constexpr char16_t kNoCallerNumber[] = u"발신자 번호없음";
// The longest caller text taken from the stack, in bytes.
constexpr size_t kMaxCallerBytes = 255;

constexpr DWORD kInitRetryMs = 3000;
constexpr DWORD kReInitDelayMs = 1000;
constexpr DWORD kRegisterRetryFirstMs = 5000;
constexpr DWORD kRegisterRetryMaxMs = 300000;
// While a registration retry waits for a call to end, how often it looks.
constexpr DWORD kCallEndPollMs = 500;

class VoipQelIMSStackAdapter : public IVoipStackAdapter {
 public:
  // Ends a cellular or video call before a VoIP call is placed or answered: 1 when it ended
  // one through the telephony library.
  using HangupCellularFn = int (*)();

  // Keeps the table and writes nothing: Start does that. The newest adapter is the one the
  // stack callback reaches.
  explicit VoipQelIMSStackAdapter(const ImsApi& ims, HangupCellularFn hangupCellular = nullptr);
  // Stops and joins the retry and initialisation threads; a callback arriving meanwhile
  // only returns.
  ~VoipQelIMSStackAdapter() override;
  VoipQelIMSStackAdapter(const VoipQelIMSStackAdapter&) = delete;
  VoipQelIMSStackAdapter& operator=(const VoipQelIMSStackAdapter&) = delete;

  // Publishes ims_dll_version, dialer_version and VOIP_LoginState = 0, and registers the
  // callback, so a dial before the stack starts hears its failure.
  void Start();

  int Sip_Init() override;
  int Sip_Login() override;
  // Also cancels a retry that waits.
  int Sip_DeInit() override;
  int Sip_Dial(const std::u16string& number) override;
  int Sip_Accept() override;
  int Sip_Reject() override;
  int Sip_Ignore() override;
  int Sip_Hangup() override;
  int Sip_Mute() override;
  int Sip_UnMute() override;
  BOOL IsRegistered() override { return m_registered.load(); }
  int SendDTMF(int digit, int up) override;
  BOOL GetPendingFlag() override { return m_pending.load(); }
  void SetPendingFlag(BOOL value) override { m_pending.store(value != 0); }

  // Asks for a new initialisation once the de-initialisation under way has finished.
  void SetReInitWanted(bool wanted) { m_reInitWanted.store(wanted); }
  bool ReInitWanted() const { return m_reInitWanted.load(); }
  bool InitRunning() const { return m_initRunning.load(); }
  // From a start handed to IMS until IMS reports how it went (or refused it).
  bool StartUnderWay() const { return m_startUnderWay.load(); }
  // Stops and joins the retry thread; no retry is taken after it returns.
  void StopRetries();
  // Joins the initialisation thread of the last start (it ends once QelIms_Init returns).
  void JoinInitThread();
  // From now on the stack callback only returns (a callback under way finishes first).
  void DetachCallback();
  bool DeInitPending() const { return m_deInitPending.load(); }
  // The wait before the next registration retry.
  DWORD RegisterRetryDelay() const;
  // Whether a retry waits on the retry thread.
  bool RetryWaiting() const;
  // Whether the retry thread is about to sleep, or sleeps, until a retry's time: a clock stepped
  // before then would move the end of that sleep too.
  bool RetryInTimedWait() const;
  // How many timed sleeps the retry thread has begun: a later count tells that it woke and
  // looked again.
  uint32_t RetryTimedWaits() const;
  // The event the retry thread sleeps on (null before the first retry): with the above, tells
  // that thread's sleep has begun.
  HANDLE RetryWakeEvent() const;

  // One event of the stack, under the global section.
  void HandleStackEvent(unsigned int code, const char* data);

 private:
  enum class Retry { None, Init, ReInit, Register };

  void Schedule(Retry retry, DWORD delayMs);
  void CancelRetry();
  bool CallInProgress() const;
  // Whether a log-off came after the retry of that generation was taken.
  bool LoggedOffSince(uint32_t generation) const;
  void RunRetry(Retry retry, uint32_t generation);
  void DeInit();
  void InitThreadBody();
  void RetryThreadBody();
  static DWORD WINAPI InitThreadProc(LPVOID self);
  static DWORD WINAPI RetryThreadProc(LPVOID self);

  const ImsApi m_ims;
  const HangupCellularFn m_hangupCellular;

  std::atomic<bool> m_pending{false};
  std::atomic<bool> m_registered{false};
  std::atomic<bool> m_initRunning{false};
  std::atomic<bool> m_startUnderWay{false};
  std::atomic<bool> m_deInitPending{false};
  std::atomic<bool> m_reInitWanted{false};
  std::atomic<bool> m_lastKeyWasUp{true};

  std::mutex m_initLock;
  HANDLE m_initThread = 0;  // under m_initLock

  mutable std::mutex m_retryLock;
  // Under m_retryLock:
  HANDLE m_retryThread = 0;
  HANDLE m_retryWake = 0;
  bool m_retryStop = false;
  Retry m_retry = Retry::None;
  DWORD m_retryDue = 0;
  bool m_retryTimedWait = false;
  uint32_t m_retryTimedWaits = 0;
  uint32_t m_retriesArmed = 0;  // moves at every Schedule
  bool m_retryHeldByCall = false;  // the due registration retry waits for the call's end
  DWORD m_registerDelay = kRegisterRetryFirstMs;
  uint32_t m_generation = 0;  // moves at every log-off: a retry under way then stops
};

// The callback registered with IMS: hands the event to the current adapter under the
// global section; 1.
int SipStackCallback(unsigned int event, const char* data);

// The dialer's call logic: one manager holding the current call state, its collaborators
// (view, ring tone, stack adapter, call log and record, contact finder, tick source), the
// contact of the last lookup and the DTMF digits typed during the call.
//
// Every event goes to the current state synchronously on the sender's thread, and every
// contact lookup runs, under the dialer's global section, so events of the UI thread and of
// the stack never interleave and the contacts are read by one lookup at a time; state
// changes also take the manager's own section (global section first). Queries may be made
// from any thread.
#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "ivoip_call_log.h"
#include "ivoip_call_view.h"
#include "ivoip_contact_finder.h"
#include "ivoip_ring_tone.h"
#include "ivoip_stack_adapter.h"
#include "ivoip_tick_source.h"
#include "voip_call_record.h"
#include "voip_states.h"

// How long a dial asked for during a talking call waits for the hung-up call's release.
constexpr DWORD kPendingDialWaitMs = 2000;
// How long the ended screen stays.
constexpr DWORD kEndedScreenMs = 5000;

class VoipCallMgr {
 public:
  // The collaborators must outlive the manager; the finder and the tick source may be null
  // (no lookups; no ticks). Starts in st_Init without running its entry.
  VoipCallMgr(IVoipRingTone* ringTone, IVoipCallView* view, IVoipCallLog* callLog,
              IVoipStackAdapter* stackAdapter, IVoipContactFinder* contactFinder,
              IVoipTickSource* tickSource);
  virtual ~VoipCallMgr();
  VoipCallMgr(const VoipCallMgr&) = delete;
  VoipCallMgr& operator=(const VoipCallMgr&) = delete;

  // Looks the number up and sends DEF_DIAL_EVENT with it: 1.
  int Dial(const std::u16string& number);
  // Looks the number up and sends DEF_INCOMING_EVENT with it: 1.
  int OnIncoming(const std::u16string& number);
  // A dial request (from another program): during a talking call the call is hung up
  // first and the number dialled once the stack has released it, or kPendingDialWaitMs
  // after the hang-up, whichever comes first; otherwise dialled at once.
  void RequestDial(const std::u16string& number);
  // A dialer key: sends DEF_KEY_EVENT_DOWN / _UP and returns true; another key: false.
  bool OnKeyDown(int32_t key);
  bool OnKeyUp(int32_t key);
  int Answer();
  int Ignore();
  int Hangup();
  int OnReceiverAccept();
  // The stack released the call; a dial waiting for that goes out now.
  int OnReceiverDisconnect();
  int OnDialFail();
  int OnDialRejected();
  int OnRinging180();
  // One tick of the tick source.
  virtual void OnTimerTick();

  // Sends the event to the current state: 1 handled, 0 not.
  int SendEvent(const VoipCallEvent& event);
  // Runs Exit of the current state, makes `next` current and runs its Entry(argument).
  void ChangeState(VoipCallState* next, const VoipCallEvent* argument);

  int GetStateId() const;
  // How many state changes have run. Read inside an entry (the manager's section is held), it
  // tells whether a call the entry made changed the state nested on this thread.
  unsigned StateChanges() const { return m_stateChanges; }
  bool IsTalking() const { return GetStateId() == VOIP_STATE_TALKING; }
  // The last lookup's result (null before the first).
  std::shared_ptr<const VoipContactInfo> Contact() const;
  // The last lookup's number; empty before the first.
  std::u16string ContactNumber() const;
  std::u16string DialBuffer() const;
  // Milliseconds of the call: to now while it runs, else to its stop.
  DWORD CallDuration() const;
  // Whether a dial waits for a hung-up call's release.
  bool HasPendingDial() const;

  IVoipCallView* View() const { return m_view; }
  IVoipStackAdapter* StackAdapter() const { return m_stackAdapter; }
  IVoipRingTone* RingTone() const { return m_ringTone; }

  // For the states.
  st_Init* InitState() { return &m_stInit; }
  ST_DIALING* DialingState() { return &m_stDialing; }
  st_Incoming* IncomingState() { return &m_stIncoming; }
  st_Talking* TalkingState() { return &m_stTalking; }
  st_UserBusy* UserBusyState() { return &m_stUserBusy; }
  st_Disconnect* DisconnectState() { return &m_stDisconnect; }
  void StartTiming();
  void StopTiming();
  void ResetTiming();
  // A digit, star or pound key: its DTMF digit to the stack; on key-up also its character
  // into the dial buffer.
  void AppendDtmfKey(int32_t key, int up);
  void DeleteLastDigit();
  void ClearDialBuffer();
  // Rings with the contact's ring tone, or the profile's when there is none.
  void PlayContactRingTone();
  // The contact's display name; empty when there is no contact.
  std::u16string ContactDisplayName() const;
  // The call record, made with the call log on first use.
  VoipCallRecord& CallRecord();
  // Writes the record to the call log (once per call) and, with `discard`, lets it go.
  void FlushCallRecord(bool discard);
  void StartTicks();
  void StopTicks();

 private:
  void SetContact(std::unique_ptr<VoipContactInfo> contact);
  std::unique_ptr<VoipContactInfo> LookUp(const std::u16string& number);
  int DialLocked(std::unique_ptr<VoipContactInfo> contact, const std::u16string& number);
  void DialPending();
  void DropPendingDial();

  IVoipRingTone* m_ringTone;
  IVoipCallView* m_view;
  IVoipCallLog* m_callLog;
  IVoipStackAdapter* m_stackAdapter;
  IVoipContactFinder* m_contactFinder;
  IVoipTickSource* m_tickSource;

  st_Init m_stInit;
  ST_DIALING m_stDialing;
  st_Incoming m_stIncoming;
  st_Talking m_stTalking;
  st_UserBusy m_stUserBusy;
  st_Disconnect m_stDisconnect;
  std::atomic<VoipCallState*> m_current;

  CRITICAL_SECTION m_crit;
  int m_critDepth = 0;  // under m_crit
  unsigned m_stateChanges = 0;  // under m_crit

  // Under the global section (changed only by events):
  std::unique_ptr<VoipCallRecord> m_callRecord;
  bool m_hasPendingDial = false;
  std::u16string m_pendingDial;
  DWORD m_pendingDialTick = 0;

  // What other threads read (the painter): under m_dataLock.
  mutable std::mutex m_dataLock;
  bool m_timingRunning = false;
  DWORD m_startTick = 0;
  DWORD m_stopTick = 0;
  std::shared_ptr<const VoipContactInfo> m_contact;
  std::u16string m_dialBuffer;
};

#include "voip_call_mgr.h"

#include "debug_log.h"
#include "global_section.h"

VoipCallMgr::VoipCallMgr(IVoipRingTone* ringTone, IVoipCallView* view, IVoipCallLog* callLog,
                         IVoipStackAdapter* stackAdapter, IVoipContactFinder* contactFinder,
                         IVoipTickSource* tickSource)
    : m_ringTone(ringTone),
      m_view(view),
      m_callLog(callLog),
      m_stackAdapter(stackAdapter),
      m_contactFinder(contactFinder),
      m_tickSource(tickSource),
      m_current(&m_stInit) {
  VoipCallState* states[] = {&m_stInit, &m_stDialing, &m_stIncoming, &m_stTalking, &m_stUserBusy, &m_stDisconnect};
  for (VoipCallState* state : states) state->SetCallMgr(this);
  if (m_stackAdapter) m_stackAdapter->SetCallMgr(this);
  InitializeCriticalSection(&m_crit);
}

VoipCallMgr::~VoipCallMgr() {
  if (m_stackAdapter && m_stackAdapter->CallMgr() == this) m_stackAdapter->SetCallMgr(nullptr);
  DeleteCriticalSection(&m_crit);
}

std::unique_ptr<VoipContactInfo> VoipCallMgr::LookUp(const std::u16string& number) {
  // The finder's objects are used by one lookup at a time, whichever thread asks.
  DialerGlobalLock global;
  std::unique_ptr<VoipContactInfo> contact;
  if (m_contactFinder) contact = m_contactFinder->Lookup(number);
  if (!contact) contact = std::make_unique<VoipContactInfo>(number);
  return contact;
}

void VoipCallMgr::SetContact(std::unique_ptr<VoipContactInfo> contact) {
  std::shared_ptr<const VoipContactInfo> replaced(std::move(contact));
  std::lock_guard<std::mutex> guard(m_dataLock);
  m_contact.swap(replaced);
}

void VoipCallMgr::DialPending() {
  const std::u16string number = m_pendingDial;
  DialLocked(LookUp(number), number);
}

void VoipCallMgr::DropPendingDial() {
  m_hasPendingDial = false;
  m_pendingDial.clear();
}

int VoipCallMgr::DialLocked(std::unique_ptr<VoipContactInfo> contact, const std::u16string& number) {
  DebugLog(u"VoipCallMgr::Dial\r\n");
  DropPendingDial();
  SetContact(std::move(contact));
  SendEvent(VoipCallEvent{DEF_DIAL_EVENT, 0, number});
  return 1;
}

int VoipCallMgr::Dial(const std::u16string& number) {
  DialerGlobalLock global;
  return DialLocked(LookUp(number), number);
}

int VoipCallMgr::OnIncoming(const std::u16string& number) {
  DialerGlobalLock global;
  std::unique_ptr<VoipContactInfo> contact = LookUp(number);
  DebugLog(u"VoipCallMgr::OnIncoming\r\n");
  DropPendingDial();
  SetContact(std::move(contact));
  SendEvent(VoipCallEvent{DEF_INCOMING_EVENT, 0, number});
  return 1;
}

void VoipCallMgr::RequestDial(const std::u16string& number) {
  DialerGlobalLock global;
  if (GetStateId() != VOIP_STATE_TALKING) {
    DialLocked(LookUp(number), number);
    return;
  }
  // The stack takes a new call only once the old one is released.
  Hangup();
  m_hasPendingDial = true;
  m_pendingDial = number;
  m_pendingDialTick = m_view->GetTick();
  DebugLog(u"VoipCallMgr::RequestDial waits for the release\r\n");
}

bool VoipCallMgr::HasPendingDial() const {
  DialerGlobalLock global;
  return m_hasPendingDial;
}

bool VoipCallMgr::OnKeyDown(int32_t key) {
  if (!IsDialerKey(key)) return false;
  SendEvent(VoipCallEvent{DEF_KEY_EVENT_DOWN, key, u""});
  return true;
}

bool VoipCallMgr::OnKeyUp(int32_t key) {
  if (!IsDialerKey(key)) return false;
  SendEvent(VoipCallEvent{DEF_KEY_EVENT_UP, key, u""});
  return true;
}

int VoipCallMgr::Answer() { return SendEvent(VoipCallEvent{DEF_ACCEPT_EVENT, 0, u""}); }
int VoipCallMgr::Ignore() { return SendEvent(VoipCallEvent{DEF_IGNORE_EVENT, 0, u""}); }
int VoipCallMgr::Hangup() { return SendEvent(VoipCallEvent{DEF_HANGUP_EVENT, 0, u""}); }
int VoipCallMgr::OnReceiverAccept() { return SendEvent(VoipCallEvent{DEF_RECEIVER_ACCEPT_EVENT, 0, u""}); }
int VoipCallMgr::OnDialFail() { return SendEvent(VoipCallEvent{DEF_DIAL_FAIL, 0, u""}); }
int VoipCallMgr::OnDialRejected() { return SendEvent(VoipCallEvent{DEF_DIAL_REJECTED_EVENT, 0, u""}); }
int VoipCallMgr::OnRinging180() { return SendEvent(VoipCallEvent{DEF_RINGING180_EVENT, 0, u""}); }

int VoipCallMgr::OnReceiverDisconnect() {
  DialerGlobalLock global;
  const int handled = SendEvent(VoipCallEvent{DEF_RECEIVER_DISCONNECT_EVENT, 0, u""});
  if (m_hasPendingDial) DialPending();
  return handled;
}

void VoipCallMgr::OnTimerTick() {
  DialerGlobalLock global;
  if (m_hasPendingDial && m_view->GetTick() - m_pendingDialTick >= kPendingDialWaitMs) DialPending();
  SendEvent(VoipCallEvent{DEF_TICK_EVENT, 0, u""});
}

int VoipCallMgr::SendEvent(const VoipCallEvent& event) {
  DialerGlobalLock global;
  return m_current.load()->HandleEvent(event);
}

void VoipCallMgr::ChangeState(VoipCallState* next, const VoipCallEvent* argument) {
  EnterCriticalSection(&m_crit);
  DebugLog(u"EnterCriticalSection (crit) %d\r\n", ++m_critDepth);
  m_current.load()->Exit();
  m_current.store(next);
  ++m_stateChanges;
  next->Entry(argument);
  DebugLog(u"LeaveCriticalSection (crit) %d\r\n", m_critDepth--);
  LeaveCriticalSection(&m_crit);
}

int VoipCallMgr::GetStateId() const { return m_current.load()->GetStateId(); }

std::shared_ptr<const VoipContactInfo> VoipCallMgr::Contact() const {
  std::lock_guard<std::mutex> guard(m_dataLock);
  return m_contact;
}

std::u16string VoipCallMgr::ContactNumber() const {
  std::shared_ptr<const VoipContactInfo> contact = Contact();
  return contact ? contact->number : std::u16string();
}

std::u16string VoipCallMgr::ContactDisplayName() const {
  std::shared_ptr<const VoipContactInfo> contact = Contact();
  return contact ? contact->DisplayName() : std::u16string();
}

std::u16string VoipCallMgr::DialBuffer() const {
  std::lock_guard<std::mutex> guard(m_dataLock);
  return m_dialBuffer;
}

DWORD VoipCallMgr::CallDuration() const {
  const DWORD now = m_view->GetTick();
  std::lock_guard<std::mutex> guard(m_dataLock);
  return (m_timingRunning ? now : m_stopTick) - m_startTick;
}

void VoipCallMgr::StartTiming() {
  const DWORD now = m_view->GetTick();
  std::lock_guard<std::mutex> guard(m_dataLock);
  m_timingRunning = true;
  m_startTick = now;
}

void VoipCallMgr::StopTiming() {
  const DWORD now = m_view->GetTick();
  std::lock_guard<std::mutex> guard(m_dataLock);
  m_timingRunning = false;
  m_stopTick = now;
}

void VoipCallMgr::ResetTiming() {
  std::lock_guard<std::mutex> guard(m_dataLock);
  m_timingRunning = false;
  m_startTick = m_stopTick = 0;
}

void VoipCallMgr::AppendDtmfKey(int32_t key, int up) {
  int digit;
  char16_t character;
  if (key >= DIALER_KEY_0 && key <= DIALER_KEY_9) {
    digit = key - DIALER_KEY_0;
    character = static_cast<char16_t>(u'0' + digit);
  } else if (key == DIALER_KEY_STAR) {
    digit = 10;
    character = u'*';
  } else if (key == DIALER_KEY_POUND) {
    digit = 11;
    character = u'#';
  } else {
    return;
  }
  m_stackAdapter->SendDTMF(digit, up);
  if (up != 1) return;
  std::lock_guard<std::mutex> guard(m_dataLock);
  m_dialBuffer.push_back(character);
}

void VoipCallMgr::DeleteLastDigit() {
  std::lock_guard<std::mutex> guard(m_dataLock);
  if (!m_dialBuffer.empty()) m_dialBuffer.pop_back();
}

void VoipCallMgr::ClearDialBuffer() {
  std::lock_guard<std::mutex> guard(m_dataLock);
  m_dialBuffer.clear();
}

void VoipCallMgr::PlayContactRingTone() {
  std::shared_ptr<const VoipContactInfo> contact = Contact();
  m_ringTone->Play(contact ? contact->ringToneFile : std::u16string());
}

VoipCallRecord& VoipCallMgr::CallRecord() {
  if (!m_callRecord) m_callRecord = std::make_unique<VoipCallRecord>(m_callLog);
  return *m_callRecord;
}

void VoipCallMgr::FlushCallRecord(bool discard) {
  if (!m_callRecord) return;
  m_callRecord->Flush();
  if (discard) m_callRecord.reset();
}

void VoipCallMgr::StartTicks() {
  if (m_tickSource) m_tickSource->StartTicks();
}

void VoipCallMgr::StopTicks() {
  if (m_tickSource) m_tickSource->StopTicks();
}

#include "debug_log.h"
#include "voip_call_mgr.h"

void ST_DIALING::Entry(const VoipCallEvent* argument) {
  const std::u16string number = argument ? argument->number : std::u16string();
  m_mgr->CallRecord().BeginOutgoing(m_mgr->ContactDisplayName(), number, m_mgr->View()->GetCurrentTime());
  DebugLog(u"ST_DIALING::Entry\r\n");
  m_mgr->View()->ShowDialing();
  // A dial the stack refuses at once leaves this state inside Sip_Dial, and its exit has run
  // by then: the backlight is held only while the call is still being dialled, so no hold
  // outlives the state. (Other threads' events wait for this entry: it runs in the section.)
  const unsigned changes = m_mgr->StateChanges();
  m_mgr->StackAdapter()->Sip_Dial(number);
  if (m_mgr->StateChanges() == changes) m_mgr->View()->BacklightOn();
}

void ST_DIALING::Exit() {
  m_mgr->View()->StopTone();
  m_mgr->View()->BacklightRelease();
}

int ST_DIALING::OnReceiverAcceptEvent(const VoipCallEvent&) {
  m_mgr->View()->KeepAudioOnNextToneStop();
  m_mgr->ChangeState(m_mgr->TalkingState(), nullptr);
  return 1;
}

int ST_DIALING::OnRinging180Event(const VoipCallEvent&) {
  m_mgr->View()->PlayRingBack();
  return 1;
}

int ST_DIALING::OnDialingFail(const VoipCallEvent&) {
  DebugLog(u"OnDialingFail\r\n");
  m_mgr->ChangeState(m_mgr->DisconnectState(), &kDialFailedMarker);
  return 1;
}

// A hang-up while dialling (a log-off) shows the dialling-failed screen without a request.
int ST_DIALING::OnHangupEvent(const VoipCallEvent& event) { return OnDialingFail(event); }

int ST_DIALING::OnDialRejectedEvent(const VoipCallEvent&) {
  m_mgr->ChangeState(m_mgr->UserBusyState(), nullptr);
  return 1;
}

int ST_DIALING::OnKeyEventDown(int32_t key, const VoipCallEvent&) {
  if (key == DIALER_KEY_END) {
    m_mgr->StackAdapter()->Sip_Hangup();
    m_mgr->ChangeState(m_mgr->InitState(), nullptr);
  }
  return 1;
}

int ST_DIALING::OnKeyEventUp(int32_t, const VoipCallEvent&) { return 1; }

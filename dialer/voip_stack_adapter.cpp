#include "voip_stack_adapter.h"

#include <string.h>

#include <algorithm>

#include "debug_log.h"
#include "dialer_registry.h"
#include "dialer_version.h"
#include "global_section.h"
#include "phone_number.h"
#include "qelims_api.h"
#include "voip_call_mgr.h"

namespace {

// The adapter the stack callback reaches.
std::atomic<VoipQelIMSStackAdapter*> g_stackAdapter{nullptr};

// The longest 8-bit text handed to the stack for a number or a password, in bytes.
constexpr size_t kMaxLoginBytes = 254;
constexpr size_t kMaxDialBytes = 255;
constexpr int kImsVersionBytes = 255;
constexpr UINT kProfileChars = 256;

void set_state_value(LPCWSTR name, DWORD value) { RegistrySetDWORD(HKEY_LOCAL_MACHINE, kVoipStateKey, name, value); }

const char16_t* yes_no(int result) { return result ? u"true" : u"false"; }

// The 8-bit (UTF-8) form of a text, refused (false) when it is longer than `limit` bytes:
// a number or a password is never cut.
bool narrow(const std::u16string& text, size_t limit, std::string* out) {
  out->clear();
  if (text.empty()) return true;
  const int bytes = WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  if (bytes <= 0 || static_cast<size_t>(bytes) > limit) return false;
  out->resize(static_cast<size_t>(bytes));
  return WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out->data(), bytes, nullptr,
                             nullptr) == bytes;
}

std::u16string profile_text(LPCWSTR name) {
  WCHAR value[kProfileChars] = {};
  const HRESULT read = RegistryGetString(HKEY_CURRENT_USER, kVoipProfileKey, name, value, kProfileChars);
  if (read == HRESULT_FROM_WIN32(ERROR_DATATYPE_MISMATCH)) DebugLog(u"profile: %s is not text, taken as absent\r\n", name);
  if (FAILED(read)) return {};
  return value;
}

}  // namespace

VoipQelIMSStackAdapter::VoipQelIMSStackAdapter(const ImsApi& ims, HangupCellularFn hangupCellular)
    : m_ims(ims), m_hangupCellular(hangupCellular) {
  g_stackAdapter.store(this);
}

VoipQelIMSStackAdapter::~VoipQelIMSStackAdapter() {
  DetachCallback();
  StopRetries();
  JoinInitThread();
}

void VoipQelIMSStackAdapter::JoinInitThread() {
  std::lock_guard<std::mutex> guard(m_initLock);
  if (!m_initThread) return;
  WaitForSingleObject(m_initThread, INFINITE);
  CloseHandle(m_initThread);
  m_initThread = 0;
}

void VoipQelIMSStackAdapter::DetachCallback() {
  // A callback under way finishes first; later ones find no adapter.
  DialerGlobalLock global;
  VoipQelIMSStackAdapter* self = this;
  g_stackAdapter.compare_exchange_strong(self, nullptr);
}

void VoipQelIMSStackAdapter::StopRetries() {
  HANDLE retryThread;
  {
    std::lock_guard<std::mutex> guard(m_retryLock);
    m_retryStop = true;
    m_retry = Retry::None;
    retryThread = m_retryThread;
    m_retryThread = 0;
  }
  if (retryThread) {
    SetEvent(m_retryWake);
    WaitForSingleObject(retryThread, INFINITE);
    CloseHandle(retryThread);
  }
  std::lock_guard<std::mutex> guard(m_retryLock);
  if (m_retryWake) CloseHandle(m_retryWake);
  m_retryWake = 0;
}

void VoipQelIMSStackAdapter::Start() {
  char version[kImsVersionBytes] = {};
  WCHAR wide[kImsVersionBytes] = {};
  if (m_ims.QEL_IMS_GetBuildVersion(version, kImsVersionBytes)) {
    version[kImsVersionBytes - 1] = 0;
    if (version[0] && MultiByteToWideChar(CP_ACP, 0, version, -1, wide, kImsVersionBytes) <= 0) wide[0] = 0;
  }
  RegistrySetString(HKEY_LOCAL_MACHINE, kVoipStateKey, kValueImsVersion, wide);
  RegistrySetString(HKEY_LOCAL_MACHINE, kVoipStateKey, kValueDialerVersion, DialerVersion().c_str());
  set_state_value(kValueLoginState, VOIP_LOGGED_OUT);
  m_ims.QelIms_RegisterCallback(SipStackCallback);
}

int VoipQelIMSStackAdapter::Sip_Init() {
  DebugLog(u"Sip_Init\r\n");
  m_pending.store(false);
  set_state_value(kValueLoginState, VOIP_LOGGED_OUT);
  DebugLog(u"QelIms_RegisterCallback %s\r\n", yes_no(m_ims.QelIms_RegisterCallback(SipStackCallback)));
  // One initialisation at a time: a start while one runs is that one.
  if (m_initRunning.exchange(true)) return 1;
  std::lock_guard<std::mutex> guard(m_initLock);
  if (m_initThread) {  // the last one has finished its work; it only has to end
    WaitForSingleObject(m_initThread, INFINITE);
    CloseHandle(m_initThread);
  }
  m_initThread = CreateThread(nullptr, 0, InitThreadProc, this, 0, nullptr);
  if (!m_initThread) m_initRunning.store(false);
  return 1;
}

DWORD WINAPI VoipQelIMSStackAdapter::InitThreadProc(LPVOID self) {
  static_cast<VoipQelIMSStackAdapter*>(self)->InitThreadBody();
  return 0;
}

void VoipQelIMSStackAdapter::InitThreadBody() {
  if (m_deInitPending.load()) {
    DebugLog(u"Init is skipped because deinit is not completed\r\n");
    DebugLog(u"Init will be called after deinit completed\r\n");
    m_reInitWanted.store(true);
    m_initRunning.store(false);
    // The de-initialisation may have ended meanwhile without seeing the wish.
    if (!m_deInitPending.load() && m_reInitWanted.load()) Schedule(Retry::ReInit, kReInitDelayMs);
    return;
  }
  m_startUnderWay.store(true);
  const int started = m_ims.QelIms_Init();
  // Refused, or failed with its report already made on this thread.
  if (!started) m_startUnderWay.store(false);
  DebugLog(u"QelIms_Init %s\r\n", yes_no(started));
  m_initRunning.store(false);
}

int VoipQelIMSStackAdapter::Sip_Login() {
  DebugLog(u"Sip_Login\r\n");
  set_state_value(kValueLoginState, VOIP_LOGGING_IN);
  std::string number, password;
  if (!narrow(profile_text(kValueNumber), kMaxLoginBytes, &number) ||
      !narrow(profile_text(kValuePassword), kMaxLoginBytes, &password)) {
    DebugLog(u"Sip_Login: Number or Password too long\r\n");
    return 1;
  }
  const int result = m_ims.QelIms_login(number.c_str(), password.c_str());
  // The password stays in this buffer only as long as the call.
  std::fill(password.begin(), password.end(), '\0');
  DebugLog(u"QelIms_login %s\r\n", yes_no(result));
  return 1;
}

int VoipQelIMSStackAdapter::Sip_DeInit() {
  DebugLog(u"Sip_DeInit\r\n");
  CancelRetry();
  DeInit();
  return 1;
}

void VoipQelIMSStackAdapter::DeInit() {
  m_pending.store(false);
  set_state_value(kValueLoginState, VOIP_LOGGED_OUT);
  m_deInitPending.store(true);
  const int result = m_ims.QelIms_DeInit();
  DebugLog(u"QelIms_DeInit %s\r\n", yes_no(result));
  if (!result) {
    // Refused (nothing was started): no success event will clear the flag.
    m_deInitPending.store(false);
    if (m_reInitWanted.load()) Schedule(Retry::ReInit, kReInitDelayMs);
  }
  m_registered.store(false);
}

int VoipQelIMSStackAdapter::Sip_Dial(const std::u16string& number) {
  DebugLog(u"Sip_Dial\r\n");
  const std::u16string digits = KeepDialChars(number);
  if (m_hangupCellular) m_hangupCellular();
  std::string text;
  int result = 0;
  if (narrow(digits, kMaxDialBytes, &text)) result = m_ims.QelIms_StartVoipCall(text.c_str());
  DebugLog(u"QelIms_StartVoipCall %s\r\n", yes_no(result));
  // Refused before anything was sent: no event of the stack will follow.
  if (!result) OnStackEvent(VoipCallEvent{STACK_EVENT_DIAL_FAILED, 0, u""});
  return 1;
}

int VoipQelIMSStackAdapter::Sip_Accept() {
  DebugLog(u"Sip_Accept\r\n");
  if (m_hangupCellular) m_hangupCellular();
  DebugLog(u"QelIms_AcceptVoipCall %s\r\n", yes_no(m_ims.QelIms_AcceptVoipCall()));
  return 1;
}

int VoipQelIMSStackAdapter::Sip_Reject() {
  DialerGlobalLock global;
  DebugLog(u"Sip_Reject\r\n");
  DebugLog(u"QelIms_RejectVoipCall %s\r\n", yes_no(m_ims.QelIms_RejectVoipCall()));
  return 1;
}

int VoipQelIMSStackAdapter::Sip_Ignore() {
  DebugLog(u"Sip_Ignore\r\n");
  DebugLog(u"QelIms_RejectVoipCall %s\r\n", yes_no(m_ims.QelIms_RejectVoipCall()));
  return 1;
}

int VoipQelIMSStackAdapter::Sip_Hangup() {
  DebugLog(u"Sip_Hangup\r\n");
  DebugLog(u"QelIms_StopVoipCall %s\r\n", yes_no(m_ims.QelIms_StopVoipCall()));
  return 1;
}

int VoipQelIMSStackAdapter::Sip_Mute() {
  DebugLog(u"Sip_Mute\r\n");
  DebugLog(u"QelIms_MuteVoice %s\r\n", yes_no(m_ims.QelIms_MuteVoice()));
  return 1;
}

int VoipQelIMSStackAdapter::Sip_UnMute() {
  DebugLog(u"Sip_UnMute\r\n");
  DebugLog(u"QelIms_UnMuteVoice %s\r\n", yes_no(m_ims.QelIms_UnMuteVoice()));
  return 1;
}

int VoipQelIMSStackAdapter::SendDTMF(int digit, int up) {
  int keyState;
  if (up) {
    keyState = 258;
    m_lastKeyWasUp.store(true);
  } else {
    // The first key-down of a press is 257, a repeat while the key is held 256.
    keyState = m_lastKeyWasUp.exchange(false) ? 257 : 256;
  }
  const int result = m_ims.QelIms_SendDTMF(digit, keyState);
  DebugLog(u"SendDTMF %d %d: QelIms_SendDTMF %s\r\n", digit, keyState, yes_no(result));
  return 1;
}

// ---- retries ----

DWORD WINAPI VoipQelIMSStackAdapter::RetryThreadProc(LPVOID self) {
  static_cast<VoipQelIMSStackAdapter*>(self)->RetryThreadBody();
  return 0;
}

void VoipQelIMSStackAdapter::Schedule(Retry retry, DWORD delayMs) {
  {
    std::lock_guard<std::mutex> guard(m_retryLock);
    if (m_retryStop) return;
    if (!m_retryWake) m_retryWake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!m_retryThread) m_retryThread = CreateThread(nullptr, 0, RetryThreadProc, this, 0, nullptr);
    if (!m_retryWake || !m_retryThread) {
      DebugLog(u"retry thread could not start\r\n");
      return;
    }
    m_retry = retry;
    m_retryDue = GetTickCount() + delayMs;
    m_retryHeldByCall = false;
    ++m_retriesArmed;
  }
  SetEvent(m_retryWake);
}

void VoipQelIMSStackAdapter::CancelRetry() {
  std::lock_guard<std::mutex> guard(m_retryLock);
  m_retry = Retry::None;
  ++m_generation;
}

DWORD VoipQelIMSStackAdapter::RegisterRetryDelay() const {
  std::lock_guard<std::mutex> guard(m_retryLock);
  return m_registerDelay;
}

bool VoipQelIMSStackAdapter::RetryWaiting() const {
  std::lock_guard<std::mutex> guard(m_retryLock);
  return m_retry != Retry::None;
}

bool VoipQelIMSStackAdapter::RetryInTimedWait() const {
  std::lock_guard<std::mutex> guard(m_retryLock);
  return m_retryTimedWait;
}

uint32_t VoipQelIMSStackAdapter::RetryTimedWaits() const {
  std::lock_guard<std::mutex> guard(m_retryLock);
  return m_retryTimedWaits;
}

HANDLE VoipQelIMSStackAdapter::RetryWakeEvent() const {
  std::lock_guard<std::mutex> guard(m_retryLock);
  return m_retryWake;
}

bool VoipQelIMSStackAdapter::LoggedOffSince(uint32_t generation) const {
  std::lock_guard<std::mutex> guard(m_retryLock);
  return generation != m_generation || m_retryStop;
}

bool VoipQelIMSStackAdapter::CallInProgress() const {
  VoipCallMgr* callMgr = m_callMgr.load();
  if (!callMgr) return false;
  const int state = callMgr->GetStateId();
  return state != VOIP_STATE_INIT && state != VOIP_STATE_DISCONNECT;
}

void VoipQelIMSStackAdapter::RetryThreadBody() {
  std::unique_lock<std::mutex> lock(m_retryLock);
  uint32_t armedSeen = 0;
  while (!m_retryStop) {
    DWORD wait = INFINITE;
    if (m_retry == Retry::None && armedSeen != m_retriesArmed) {
      // A retry was armed and cancelled (a log-off) before this thread looked at it: its wait
      // has ended before it began.
      armedSeen = m_retriesArmed;
      lock.unlock();
      DebugLog(u"retry wait ended with none due\r\n");
      lock.lock();
      continue;
    }
    armedSeen = m_retriesArmed;
    if (m_retry != Retry::None) {
      const int32_t left = static_cast<int32_t>(m_retryDue - GetTickCount());
      if (left > 0) {
        wait = static_cast<DWORD>(left);
      } else if (m_retry == Retry::Register && CallInProgress()) {
        // A failed refresh never ends a call: the retry waits for the call's end.
        wait = kCallEndPollMs;
        if (!m_retryHeldByCall) {
          m_retryHeldByCall = true;
          lock.unlock();
          DebugLog(u"registration retry due: it waits for the call's end\r\n");
          lock.lock();
          continue;  // looked at again: the retry may have changed meanwhile
        }
      } else {
        m_retryHeldByCall = false;
        const Retry retry = m_retry;
        const uint32_t generation = m_generation;
        m_retry = Retry::None;
        lock.unlock();
        RunRetry(retry, generation);
        lock.lock();
        continue;
      }
    }
    const HANDLE wake = m_retryWake;
    m_retryTimedWait = wait != INFINITE;
    if (m_retryTimedWait) ++m_retryTimedWaits;
    lock.unlock();
    WaitForSingleObject(wake, wait);
    lock.lock();
    const bool timed = m_retryTimedWait;
    m_retryTimedWait = false;
    if (timed && m_retry == Retry::None && !m_retryStop) {
      // The retry it waited for was cancelled meanwhile (a log-off).
      lock.unlock();
      DebugLog(u"retry wait ended with none due\r\n");
      lock.lock();
    }
  }
}

void VoipQelIMSStackAdapter::RunRetry(Retry retry, uint32_t generation) {
  switch (retry) {
    case Retry::Init:
      Sip_Init();
      break;
    case Retry::ReInit:
      m_reInitWanted.store(false);
      Sip_Init();
      break;
    case Retry::Register:
      DebugLog(u"registration retry\r\n");
      if (LoggedOffSince(generation)) break;
      DeInit();
      if (!LoggedOffSince(generation)) Sip_Init();
      break;
    case Retry::None:
      break;
  }
}

// ---- stack events ----

namespace {

constexpr unsigned kLastEvent = EVT_UI_IMS_MAX;

// The trace line of an event: its name as the library publishes it, in the dialer's UTF-16.
// The dialer writes EVT_UI_IMS_INVALID_USERID for a wrong password too: both mean the account
// the user typed was refused.
std::u16string event_trace_name(unsigned code) {
  const char* name = QelIms_UiEventName(code == EVT_UI_IMS_INVALID_PASSWORD ? unsigned{EVT_UI_IMS_INVALID_USERID} : code);
  std::u16string wide;
  for (const char* c = name ? name : ""; *c; ++c) wide.push_back(static_cast<char16_t>(*c));
  return wide;
}

// The caller's number from the stack's text: at most kMaxCallerBytes of it, formatted; the
// fixed text when there is no text or it holds no digit, '*' or '#' ("Anonymous").
std::u16string caller_number(const char* data) {
  if (!data) return kNoCallerNumber;
  const size_t bytes = strnlen(data, kMaxCallerBytes);
  std::u16string wide;
  if (bytes > 0) {
    const int chars = MultiByteToWideChar(CP_ACP, 0, data, static_cast<int>(bytes), nullptr, 0);
    if (chars > 0) {
      wide.resize(static_cast<size_t>(chars));
      if (MultiByteToWideChar(CP_ACP, 0, data, static_cast<int>(bytes), wide.data(), chars) != chars) wide.clear();
    }
  }
  std::u16string number = FormatPhoneNumber(wide);
  return number.empty() ? std::u16string(kNoCallerNumber) : number;
}

}  // namespace

void VoipQelIMSStackAdapter::HandleStackEvent(unsigned int code, const char* data) {
  if (code > kLastEvent) {
    DebugLog(u"SIP Stack Callback Evt (%d)\r\n", static_cast<int>(code));
    return;
  }
  if (code == EVT_UI_IMS_REGISTER_SUCCESS) {
    DebugLog(u"Register_Success\r\n");
    DebugLog(u"Init Success\r\n");
  } else {
    DebugLog(u"%s\r\n", event_trace_name(code).c_str());
  }
  // The start under way has reported its outcome.
  if (code == EVT_UI_IMS_INIT_SUCCESS || code == EVT_UI_IMS_INIT_FAILURE || code == EVT_UI_IMS_DEINIT_SUCCESS ||
      (code >= EVT_UI_IMS_WIFI_NOT_CONNECTED && code <= EVT_UI_IMS_INVALID_PASSWORD))
    m_startUnderWay.store(false);
  switch (code) {
    case EVT_UI_IMS_INIT_SUCCESS:
      m_pending.store(true);
      Sip_Login();
      break;
    case EVT_UI_IMS_INIT_FAILURE:  // tried again without limit
      set_state_value(kValueLoginState, VOIP_LOGGED_OUT);
      Schedule(Retry::Init, kInitRetryMs);
      break;
    case EVT_UI_IMS_DEINIT_SUCCESS:
      m_deInitPending.store(false);
      if (m_reInitWanted.load()) Schedule(Retry::ReInit, kReInitDelayMs);
      break;
    case EVT_UI_IMS_REGISTER_SUCCESS: {
      set_state_value(kValueLoginState, VOIP_REGISTERED);
      m_registered.store(true);
      set_state_value(kValueFailureReason, VOIP_FAILURE_NONE);
      std::lock_guard<std::mutex> guard(m_retryLock);
      if (m_retry == Retry::Register) m_retry = Retry::None;
      m_registerDelay = kRegisterRetryFirstMs;
      break;
    }
    case EVT_UI_IMS_REGISTER_FAILURE: {  // IMS takes no new log-in until it starts again
      m_registered.store(false);
      set_state_value(kValueLoginState, VOIP_LOGGING_IN);
      DWORD delay;
      {
        std::lock_guard<std::mutex> guard(m_retryLock);
        if (m_retry == Retry::Register) break;
        delay = m_registerDelay;
        m_registerDelay = delay * 2 > kRegisterRetryMaxMs ? kRegisterRetryMaxMs : delay * 2;
      }
      DebugLog(u"registration retry in %d ms\r\n", static_cast<int>(delay));
      Schedule(Retry::Register, delay);
      break;
    }
    case EVT_UI_IMS_INCOMING_CALL:
      OnStackEvent(VoipCallEvent{STACK_EVENT_INCOMING, 0, caller_number(data)});
      break;
    case EVT_UI_IMS_CALL_ACCEPTED:
      OnStackEvent(VoipCallEvent{STACK_EVENT_ACCEPTED, 0, u""});
      break;
    case EVT_UI_IMS_CALL_REJECTED:
      OnStackEvent(VoipCallEvent{STACK_EVENT_REJECTED, 0, u""});
      break;
    case EVT_UI_IMS_ALREADY_IN_CALL:
    case EVT_UI_IMS_CALL_FAILED:
      OnStackEvent(VoipCallEvent{STACK_EVENT_DIAL_FAILED, 0, u""});
      break;
    case EVT_UI_IMS_CALL_END:
    case EVT_UI_IMS_CANCEL_ACK:
      OnStackEvent(VoipCallEvent{STACK_EVENT_DISCONNECTED, 0, u""});
      break;
    case EVT_UI_IMS_CANCEL_200OK:  // the caller gave up on a ringing call
      if (CallMgr() && CallMgr()->GetStateId() == VOIP_STATE_INCOMING)
        OnStackEvent(VoipCallEvent{STACK_EVENT_DISCONNECTED, 0, u""});
      break;
    case EVT_UI_IMS_180_RINGING:
      OnStackEvent(VoipCallEvent{STACK_EVENT_RINGING, 0, u""});
      break;
    case EVT_UI_IMS_WIFI_NOT_CONNECTED:
      set_state_value(kValueFailureReason, VOIP_FAILURE_NO_WIFI);
      break;
    case EVT_UI_IMS_INVALID_SERVER_NAME:
      set_state_value(kValueFailureReason, VOIP_FAILURE_SERVER_NAME);
      break;
    case EVT_UI_IMS_INVALID_USERID:
    case EVT_UI_IMS_INVALID_PASSWORD:
      set_state_value(kValueFailureReason, VOIP_FAILURE_USER_OR_PASSWORD);
      break;
    case EVT_UI_IMS_183_RINGING:  // the ring-back stops, the call's audio stays on
      if (VoipCallMgr* callMgr = CallMgr()) {
        callMgr->View()->KeepAudioOnNextToneStop();
        callMgr->View()->StopTone();
      }
      break;
    default:
      break;
  }
}

int SipStackCallback(unsigned int event, const char* data) {
  static std::atomic<int> nesting{0};
  DebugLog(u"Callback Enter Critical Section (g_iCritSecCount) %d\r\n", ++nesting);
  {
    DialerGlobalLock global;
    if (VoipQelIMSStackAdapter* adapter = g_stackAdapter.load()) adapter->HandleStackEvent(event, data);
  }
  DebugLog(u"Callback Leave Critical Section (g_iCritSecCount)%d\r\n", --nesting);
  return 1;
}

// The dialer interface's start, log-in, log-out and end, its login state machine, and the
// converter that turns the library's internal events into the dialer's events.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "app_mngr.h"
#include "ims_identity.h"
#include "qel_ims_profile.h"
#include "qel_ims_state.h"
#include "qel_trace.h"
#include "qelims_api.h"
#include "sipstk_msgq.h"
#include "sipstk_queue.h"
#include "sipstk_taskmgr.h"
#include "sipstk_timer.h"

namespace qelims {

std::recursive_mutex& lock() {
  static std::recursive_mutex instance;
  return instance;
}
QelImsLoginState& login_state() {
  static QelImsLoginState state = QEL_IMS_STATE_IDLE;
  return state;
}
QelImsUiCallback& callback() {
  static QelImsUiCallback registered = nullptr;
  return registered;
}
char* domain() {
  static char text[QEL_PROFILE_HOST_MAX + 1];
  return text;
}
QelImsProxyAddr*& proxy_list() {
  static QelImsProxyAddr* head = nullptr;
  return head;
}

}  // namespace qelims

namespace {

using Guard = std::lock_guard<std::recursive_mutex>;

// Working texts of QelIms_Init, each with its terminating zero.
constexpr size_t kWorkText = 64;
constexpr int kSipPort = 5060;  // the handset's own SIP port

// Calls the dialer's callback with no lock held.
void report(unsigned int event, const char* data) {
  QelImsUiCallback target;
  {
    Guard guard(qelims::lock());
    target = qelims::callback();
  }
  if (target) target(event, data);
}

// Sets the login state and reports a failure of QelIms_Init on the calling thread.
int init_failed(unsigned int event) {
  {
    Guard guard(qelims::lock());
    qelims::login_state() = QEL_IMS_STATE_IDLE;
  }
  report(event, nullptr);
  return 0;
}

int storage_failed() {
  QEL_TRACE(QEL_TRACE_LEVEL_ERROR, "QelIms_Init: %s\n", "the profile cannot be read from the registry (storage error)");
  return init_failed(EVT_UI_IMS_INIT_FAILURE);
}

// The state a converted event leads to, and the dialer event; -1: no dialer event.
struct Conversion {
  int state;  // -1 unchanged
  int event;
};

Conversion convert(unsigned int code, QelImsLoginState now) {
  switch (code) {
    case EVT_IMS_APP_INIT_SUCCESS: return {QEL_IMS_STATE_INITIALISED, EVT_UI_IMS_INIT_SUCCESS};
    case EVT_IMS_APP_INIT_FAILURE: return {QEL_IMS_STATE_IDLE, EVT_UI_IMS_INIT_FAILURE};
    case EVT_IMS_APP_DEINIT_SUCCESS: return {QEL_IMS_STATE_IDLE, EVT_UI_IMS_DEINIT_SUCCESS};
    case EVT_IMS_APP_REGISTER_SUCCESS: return {QEL_IMS_STATE_REGISTERED, EVT_UI_IMS_REGISTER_SUCCESS};
    // A failed refresh leaves the account unregistered: back to logging in.
    case EVT_IMS_APP_REGISTER_FAILURE:
      return {now == QEL_IMS_STATE_REGISTERED ? QEL_IMS_STATE_LOGGING_IN : -1, EVT_UI_IMS_REGISTER_FAILURE};
    case EVT_IMS_APP_DEREGISTER_SUCCESS:
    case EVT_IMS_APP_DEREGISTER_FAILURE:
      return {now == QEL_IMS_STATE_IDLE ? -1 : QEL_IMS_STATE_DEREGISTERED, EVT_UI_IMS_DEREGISTER_SUCCESS};
    case EVT_IMS_APP_INCOMING_CALL: return {-1, EVT_UI_IMS_INCOMING_CALL};
    case EVT_IMS_APP_180_RINGING: return {-1, EVT_UI_IMS_180_RINGING};
    case EVT_IMS_APP_CALL_CONNECTED: return {-1, EVT_UI_IMS_CALL_ACCEPTED};
    case EVT_IMS_APP_CALL_REJECTED: return {-1, EVT_UI_IMS_CALL_REJECTED};
    case EVT_IMS_APP_ALREADY_IN_CALL: return {-1, EVT_UI_IMS_ALREADY_IN_CALL};
    case EVT_IMS_APP_CALL_FAILED: return {-1, EVT_UI_IMS_CALL_FAILED};
    case EVT_IMS_APP_CALL_END: return {-1, EVT_UI_IMS_CALL_END};
    case EVT_IMS_APP_CANCEL_200OK: return {-1, EVT_UI_IMS_CANCEL_200OK};
    case EVT_IMS_APP_ACK_RECEIVED: return {-1, EVT_UI_IMS_200OK_ACK};
    case EVT_IMS_APP_NO_IP_ADDRESS: return {QEL_IMS_STATE_IDLE, EVT_UI_IMS_WIFI_NOT_CONNECTED};
    case EVT_IMS_APP_SERVER_UNRESOLVED: return {QEL_IMS_STATE_IDLE, EVT_UI_IMS_INVALID_SERVER_NAME};
    case EVT_IMS_APP_REGISTER_NOT_FOUND: return {QEL_IMS_STATE_LOGGING_IN, EVT_UI_IMS_INVALID_USERID};
    case EVT_IMS_APP_REGISTER_UNAUTHORIZED: return {QEL_IMS_STATE_LOGGING_IN, EVT_UI_IMS_INVALID_PASSWORD};
    case EVT_IMS_APP_REGISTER_TIMEOUT: return {-1, -1};
    case EVT_IMS_APP_183_PROGRESS: return {-1, EVT_UI_IMS_183_RINGING};
    default: return {-2, -1};
  }
}

}  // namespace

extern "C" {

QelImsLoginState QelIms_GetLoginState(void) {
  Guard guard(qelims::lock());
  return qelims::login_state();
}

const char* QelIms_GetDomain(void) { return qelims::domain(); }

int QelIms_SetTimerHandle(HWND window) {
  qel_set_wnd_handle(window);
  return 1;
}

int QelIms_Timer(void) {
  SIPStack_Timer_ISR();
  return 1;
}

int QelIms_RegisterCallback(QelImsUiCallback target) {
  if (!target) return 0;
  Guard guard(qelims::lock());
  qelims::callback() = target;
  return 1;
}

int16_t get_init_ind(void) { return 0; }

int QelIms_Init(void) {
  QEL_TRACE(QEL_TRACE_LEVEL_DETAIL, "Entered QelIms_Init\n");
  char ownAddress[kWorkText] = {};
  char number[QEL_PROFILE_TEXT_BYTES] = {};
  char password[QEL_PROFILE_TEXT_BYTES] = {};
  char address[QEL_PROFILE_TEXT_BYTES] = {};
  char domain[QEL_PROFILE_TEXT_BYTES] = {};
  char server[kWorkText] = {};
  char route[kWorkText] = {};
  // "sip:" and a domain of up to 63 characters.
  char registrar[QEL_PROFILE_HOST_MAX + 5] = {};
  int port = 0;
  {
    Guard guard(qelims::lock());
    if (qelims::login_state() != QEL_IMS_STATE_IDLE) return 0;
    qelims::login_state() = QEL_IMS_STATE_INITIALISING;
    // Addresses of an earlier start never carry over into this one.
    QelIms_ClearProxyList(&qelims::proxy_list());
  }
  if (!QelIms_GetLocalIp(ownAddress)) {
    QEL_TRACE(QEL_TRACE_LEVEL_ERROR, "No IP Address alloted\n");
    QelImsAppCallBack(EVT_IMS_APP_NO_IP_ADDRESS, nullptr);
    return 0;
  }
  // A profile that cannot be read (the device's storage failing or full) is no wrong profile:
  // the start fails as such, and the user's values are left as they are.
  if (QelIms_GetLoginDetails(number, password) < 0) return storage_failed();
  // Texts are judged whole: a value the library cannot use is refused, never cut.
  if (!QelIms_CheckNumber(number)) return init_failed(EVT_UI_IMS_INVALID_USERID);
  if (!QelIms_CheckPassword(password)) return init_failed(EVT_UI_IMS_INVALID_PASSWORD);
  if (QelIms_GetConfigDetails(address, &port, domain) < 0) return storage_failed();
  bool usable = QelIms_CheckHostName(address) && QelIms_CheckPort(port) && (!domain[0] || QelIms_CheckHostName(domain));
  if (usable) {
    Guard guard(qelims::lock());
    usable = QelIms_ResolveProxyHostName(address, &qelims::proxy_list()) == 1 && qelims::proxy_list() != nullptr &&
             snprintf(server, sizeof server, "%s", qelims::proxy_list()->addr) < static_cast<int>(sizeof server);
  }
  if (!usable) {
    QEL_TRACE(QEL_TRACE_LEVEL_ERROR, "Server IP name resolution failed\n");
    QelImsAppCallBack(EVT_IMS_APP_SERVER_UNRESOLVED, nullptr);
    return 0;
  }
  // The domain was checked to be at most 63 characters, so both texts fit.
  if (snprintf(registrar, sizeof registrar, "sip:%s", domain) >= static_cast<int>(sizeof registrar) ||
      !QelIms_BuildRoute(server, port, route, sizeof route))
    return init_failed(EVT_UI_IMS_INVALID_SERVER_NAME);
  {
    Guard guard(qelims::lock());
    memcpy(qelims::domain(), domain, strlen(domain) + 1);
  }

  // The lock is not held from here: the start's outcome arrives on the application-manager
  // thread, whose converter takes it.
  if (SIPStack_MM_Init() != 0) {
    // Another stack has this device (a second dialer): nothing was started.
    QEL_TRACE(QEL_TRACE_LEVEL_ERROR, "QelIms_Init: the SIP stack cannot start on this device\n");
    QelImsAppCallBack(EVT_IMS_APP_INIT_FAILURE, nullptr);
    return 0;
  }
  if (AppMngr_Init() != 0) {
    // Nothing of this start may stay running: the scheduler is stopped and joined.
    SIPStack_MM_Release();
    RVB_EnQMessage(RVB_SHUTDOWN, nullptr, 0, nullptr);
    SIPStack_MM_Join();
    QelImsAppCallBack(EVT_IMS_APP_INIT_FAILURE, nullptr);
    return 0;
  }
  IMSSetDetails(nullptr, nullptr, nullptr, nullptr, ownAddress, kSipPort, domain, route, server, registrar,
                "registrar", port);
  if (AppMngr_StartSipStack() != 0) {
    // The start was not queued: it fails the way every failed start does, on the manager's
    // thread, which stops what runs and reports it.
    const int32_t failed = 1;
    SIPStack_MM_PushEvt(SIP_MM_START_RESULT, SIP_MM_CODE_EVENT, &failed, sizeof failed);
  }
  QEL_TRACE(QEL_TRACE_LEVEL_DETAIL, "Exited QelIms_Init\n");
  return 1;
}

int QelIms_login(const char* number, const char* password) {
  if (!QelIms_CheckNumber(number) || !QelIms_CheckPassword(password)) return 0;
  Guard guard(qelims::lock());
  if (qelims::login_state() != QEL_IMS_STATE_INITIALISED) return 0;
  qelims::login_state() = QEL_IMS_STATE_LOGGING_IN;
  qel_trace_set_secret(password);
  AppMngr_SipUserAgentInit(number, password);
  AppMngr_InitApplications();
  IMSRegisterReq();
  return 1;
}

int QelIms_logout(void) {
  Guard guard(qelims::lock());
  if (qelims::login_state() != QEL_IMS_STATE_REGISTERED) return 1;
  qelims::login_state() = QEL_IMS_STATE_LOGGING_OUT;
  IMSDeregisterReq();
  return 1;
}

int QelIms_DeInit(void) {
  {
    Guard guard(qelims::lock());
    switch (qelims::login_state()) {
      case QEL_IMS_STATE_IDLE:
      case QEL_IMS_STATE_INITIALISING:
      case QEL_IMS_STATE_DEINITIALISING:
        return 0;
      default:
        qelims::login_state() = QEL_IMS_STATE_DEINITIALISING;
        break;
    }
  }
  // Reports EVT_IMS_APP_DEINIT_SUCCESS on this thread before it returns; the lock is free,
  // so the callback may call in again.
  AppMngr_Shutdown();
  return 1;
}

int QelImsAppCallBack(unsigned int code, char* data) {
  QEL_TRACE(QEL_TRACE_LEVEL_DETAIL, "Entered QelImsAppCallBack\n");
  QelImsUiCallback target = nullptr;
  Conversion conversion;
  {
    Guard guard(qelims::lock());
    const QelImsLoginState now = qelims::login_state();
    conversion = convert(code, now);
    // While de-initialising, only the end of it moves the state: an event that comes late
    // must not make the interface look started again.
    if (conversion.state >= 0 &&
        (now != QEL_IMS_STATE_DEINITIALISING || code == EVT_IMS_APP_DEINIT_SUCCESS))
      qelims::login_state() = static_cast<QelImsLoginState>(conversion.state);
    if (code == EVT_IMS_APP_REGISTER_SUCCESS) QelIms_ClearProxyList(&qelims::proxy_list());
    target = qelims::callback();
  }
  if (conversion.state == -2) QEL_TRACE(QEL_TRACE_LEVEL_ERROR, "QelImsAppCallBack: unknown event %u\n", code);
  if (code == EVT_IMS_APP_REGISTER_TIMEOUT) QelIms_handle_failover();
  if (conversion.event >= 0 && target) {
    if (code == EVT_IMS_APP_INCOMING_CALL) {
      // The dialer takes a caller text of at most 255 bytes; a longer one is not cut.
      char user[256];
      const int found = data ? QelIms_CallerUserPart(data, user, sizeof user) : 0;
      if (data && !found) QEL_TRACE(QEL_TRACE_LEVEL_ERROR, "QelImsAppCallBack: no caller user part\n");
      target(static_cast<unsigned int>(conversion.event), found ? user : nullptr);
    } else {
      target(static_cast<unsigned int>(conversion.event), nullptr);
    }
  }
  // The caller's URI is taken over on every path.
  free(data);
  QEL_TRACE(QEL_TRACE_LEVEL_DETAIL, "Exited QelImsAppCallBack\n");
  return 0;
}

int QelIms_CallerUserPart(const char* uri, char* out, size_t size) {
  if (!uri || !out || size == 0) return 0;
  const char* scheme = strstr(uri, "sip:");
  if (!scheme) return 0;
  const char* user = scheme + 4;
  const size_t length = strcspn(user, "@");
  if (length >= size) return 0;
  memcpy(out, user, length);
  out[length] = '\0';
  return 1;
}

}  // extern "C"

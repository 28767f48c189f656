// The VoIP application's start, its entry point on the application-manager thread, its
// registration requests and the identities it was started with.
#include "ims_voip_app.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "app_mngr.h"
#include "ims_identity.h"
#include "ims_voip_state.h"
#include "qel_trace.h"
#include "sipstk_request.h"
#include "sipstk_sdpoa.h"

namespace voip {

namespace {

State g_state{nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr, {}, {}, {}, -1, 0, IMS_VOIP_PHASE_NONE,
              false, false, {}};
std::mutex g_lock;

constexpr size_t kOfferMax = 511;  // characters of the template that are used

void free_identities(State& s) {
  char** fields[] = {&s.public_uri, &s.own_address, &s.user, &s.registrar_uri, &s.own_host};
  for (char** field : fields) {
    free(*field);
    *field = nullptr;
  }
}

// An empty or null text is not kept. False when memory runs out.
bool keep_copy(char** field, const char* text) {
  if (!text || !*text) return true;
  *field = strdup(text);
  return *field != nullptr;
}

// The offer template with its three "%s" replaced, in order, by the user, the own address
// and the own address: texts are put in, never used as a format.
std::string fill_offer(const char* templ, const char* user, const char* address) {
  const char* values[] = {user ? user : "", address ? address : "", address ? address : ""};
  std::string offer;
  size_t used = 0;
  const size_t length = strnlen(templ, kOfferMax);
  for (size_t i = 0; i < length; i++) {
    if (templ[i] == '%' && i + 1 < length && templ[i + 1] == 's' && used < 3) {
      offer += values[used++];
      i++;
    } else {
      offer += templ[i];
    }
  }
  return offer;
}

int send_register(AppMngrRequest* request, uint32_t expiry) {
  State& s = g_state;
  const char* contact = AppMngr_RequestGetParam(request, 1);
  const char* registrar = AppMngr_RequestGetParam(request, 0);
  const char* name = AppMngr_RequestGetParam(request, 0);
  if (!contact || !*contact || !registrar || !*registrar || !name || !s.stack || s.ua_id < 0) {
    QEL_TRACE(QEL_TRACE_LEVEL_ERROR, "ImsVoIPSipRegister: %s\n", "no identities of a log-in");
    return -1;
  }
  std::string contactText = contact, registrarText = registrar, nameText = name;
  int result = 1;
  QEL_SipStack_ReqReg(s.stack, &s.request, &result, nullptr, static_cast<uint16_t>(s.ua_id), &registrarText[0],
                      &nameText[0], 0, &contactText[0], -1, static_cast<int32_t>(expiry), expiry, 0);
  return result == 0 ? 0 : -1;
}

}  // namespace

State& state() { return g_state; }
std::mutex& lock() { return g_lock; }

void Reports::add(int code, char* data) {
  if (count_ < 4) {
    codes_[count_] = code;
    data_[count_++] = data;
  } else {
    free(data);
  }
}

Reports::~Reports() {
  for (int i = 0; i < count_; i++) AppMngr_NotifyUi(APPMNGR_SRC_VOIP, codes_[i], data_[i]);
  if (register_again_) IMSRegisterReq();
}

}  // namespace voip

using voip::state;

extern "C" {

int ImsVoIPSipInit(int16_t uaId, const char* user, SipStackContext* stack, const char* ownAddress) {
  voip::State& s = state();
  s.stack = stack;
  AppMngrConfig* config = AppMngr_GetConfig();
  if (config->sdp_offer) {
    std::string offer = voip::fill_offer(config->sdp_offer, user, ownAddress);
    char* copy = strdup(offer.c_str());
    if (copy) {
      free(config->sdp_offer);
      config->sdp_offer = copy;
    }
  }
  QEL_TRACE(QEL_TRACE_LEVEL_INFO, "ImsVoIPSipInit: uaid= %d\n", uaId);
  uint16_t errPos = 0;
  const char* offer = config->sdp_offer ? config->sdp_offer : "";
  // The scheduler thread reads the offer tables; they change only under the stack mutex.
  int refused = 1;
  if (SIPStack_Lock(stack) == 1) {
    refused = QEL_Sdp_SetSuperSdp(static_cast<uint16_t>(uaId), IMS_VOIP_APP_TAG, offer, &errPos,
                                  static_cast<uint16_t>(strlen(offer)));
    SIPStack_Unlock(stack);
  }
  if (refused != 0) QEL_TRACE(QEL_TRACE_LEVEL_ERROR, "SDP Init failed ....\n");
  if (config->feature_tag && config->feature_tag[0] == '?') {
    free(config->feature_tag);
    config->feature_tag = nullptr;
  }
  QEL_SipStack_SetUaTags(stack, uaId, "voip", IMS_VOIP_APP_TAG);
  return 0;
}

int ImsVoIPInit(int16_t uaId, const char* publicUri, const char* ownAddress, const char* user, const char*,
                const char* registrarUri, const char* ownHost, const char*, SipStackContext* stack) {
  QEL_TRACE(QEL_TRACE_LEVEL_INFO, "ImsVoIPInit: Entering\n");
  {
    std::lock_guard<std::mutex> guard(voip::lock());
    voip::State& s = state();
    voip::free_identities(s);
    memset(&s.request, 0, sizeof s.request);
    memset(&s.event, 0, sizeof s.event);
    s.stack = nullptr;
    s.ua_id = -1;
    s.current = -1;
    s.invite_trans_id = 0;
    s.phase = IMS_VOIP_PHASE_NONE;
    s.update_sent = s.ringing_sent = false;
    s.target[0] = '\0';
    voip::free_all_slots();
    ImsVoIPSipInit(uaId, user, stack, ownAddress);
    if (!voip::keep_copy(&s.public_uri, publicUri) || !voip::keep_copy(&s.own_address, ownAddress) ||
        !voip::keep_copy(&s.user, user) || !voip::keep_copy(&s.registrar_uri, registrarUri) ||
        !voip::keep_copy(&s.own_host, ownHost)) {
      voip::free_identities(s);
      return -1;
    }
    s.ua_id = uaId;
  }
  if (AppMngr_RegisterApp(static_cast<uint16_t>(uaId), IMS_VOIP_APP_TAG, ImsVoIPAppCallback, APPMNGR_REQ_MAKE_CALL,
                          211) != 0) {
    QEL_TRACE(QEL_TRACE_LEVEL_ERROR, "ImsVoIPInit: Callback registration with AppMngr failed\n");
    return -1;
  }
  QEL_TRACE(QEL_TRACE_LEVEL_INFO, "ImsVoIPInit: Leaving\n");
  return 0;
}

int ImsVoIPAppCallback(int klass, int16_t value, void* payload) {
  switch (klass) {
    case SIP_MM_APP_EVENT:
      return ImsVoIPSipEventDispatch(value);
    case SIP_MM_APP_REQUEST:
      return ImsVoIPProcessRequest();
    case APP_EVT_MEDIA_OR_SHUTDOWN:
      // The manager's stop hands no payload: the identities go and no call is left in hand.
      // A media event keeps them.
      if (payload) return 0;
      {
        std::lock_guard<std::mutex> guard(voip::lock());
        voip::free_all_slots();
        voip::common_reset();
        state().stack = nullptr;
      }
      return ImsVoIPReleaseIdentities();
    default:
      return 0;
  }
}

int ImsVoIPProcessRequest(void) {
  AppMngrRequest request{};
  if (AppMngr_PopFromQueue(&request) != 0) {
    QEL_TRACE(QEL_TRACE_LEVEL_INFO, "AppMngr_PopFromQueue failed\n");
    return -1;
  }
  int result = 0;
  switch (request.type) {
    case APPMNGR_REQ_MAKE_CALL: result = ImsVoIPSipMakeCall(&request); break;
    case APPMNGR_REQ_REGISTER: result = ImsVoIPSipRegister(&request); break;
    case APPMNGR_REQ_DEREGISTER: result = ImsVoIPSipDeregister(&request); break;
    case APPMNGR_REQ_HANGUP: result = ImsVoIPSipHangUp(); break;
    case APPMNGR_REQ_ACCEPT:
    case APPMNGR_REQ_REJECT: result = ImsVoIPSipIncomingCallResponse(&request); break;
    default: break;
  }
  AppMngr_RequestClear(&request);
  return result;
}

int ImsVoIPSipEventDispatch(int16_t sessionId) {
  voip::Reports reports;
  std::lock_guard<std::mutex> guard(voip::lock());
  voip::State& s = state();
  if (!s.stack) return -1;
  if (SIPStack_GetAppEvent(s.stack, sessionId, &s.event) != 0) return 0;
  switch (s.event.type) {
    case SIP_EVT_SUCCESS:
    case SIP_EVT_RELEASE:
    case SIP_EVT_PROVISIONAL: voip::incoming_response(s.event, &reports); break;
    case SIP_EVT_INVITE: voip::incoming_call(s.event, &reports); break;
    case SIP_EVT_UPDATE: voip::incoming_update(s.event); break;
    default: break;
  }
  SIPStack_FreeAppEvent(&s.event);
  return 0;
}

int ImsVoIPSipRegister(AppMngrRequest* request) {
  std::lock_guard<std::mutex> guard(voip::lock());
  const AppMngrConfig* config = AppMngr_GetConfig();
  return voip::send_register(request, static_cast<uint32_t>(config->register_expire));
}

int ImsVoIPSipDeregister(AppMngrRequest* request) {
  std::lock_guard<std::mutex> guard(voip::lock());
  voip::hang_up();
  return voip::send_register(request, 0);
}

int ImsVoIPReleaseIdentities(void) {
  std::lock_guard<std::mutex> guard(voip::lock());
  voip::free_identities(state());
  return 0;
}

void ImsVoIPSetTarget(const char* target) {
  std::lock_guard<std::mutex> guard(voip::lock());
  voip::State& s = state();
  const char* text = target ? target : "sip:";
  if (strlen(text) >= sizeof s.target) {
    s.target[0] = '\0';  // never cut: an empty target sends nothing
    return;
  }
  strcpy(s.target, text);
}

const char* ImsVoIPGetTarget(void) { return state().target; }

void ImsVoIPGetCallView(ImsVoIPCallView* out) {
  if (!out) return;
  std::lock_guard<std::mutex> guard(voip::lock());
  const voip::State& s = state();
  memcpy(out->slots, s.slots, sizeof out->slots);
  out->current = s.current;
  out->phase = s.phase;
  out->update_sent = s.update_sent;
  out->ringing_sent = s.ringing_sent;
  out->identities_held = s.public_uri != nullptr;
}

}  // extern "C"

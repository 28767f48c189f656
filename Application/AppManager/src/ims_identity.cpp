// The identity and request functions: the account's identities, the applications'
// configuration, and the requests of the dialer interface to the VoIP application.
#include "ims_identity.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "app_mngr.h"
#include "app_mngr_state.h"
#include "ims_voip_app.h"
#include "qel_ims_call.h"
#include "qel_ims_profile.h"
#include "qel_trace.h"
#include "sipstk_taskmgr.h"

namespace {

constexpr uint32_t kSessionInterval = 3600;  // seconds, for new sessions
std::atomic<uint32_t> g_disconnects{0};

// Copies text into *field when given; a null text leaves the field and is traced.
void set_field(char** field, const char* text, const char* nullTrace) {
  if (!text) {
    if (nullTrace) QEL_TRACE(QEL_TRACE_LEVEL_INFO, "IMSSetDetails :%s is NULL \n", nullTrace);
    return;
  }
  char* copy = strdup(text);
  if (!copy) return;
  free(*field);
  *field = copy;
}

// A request of `type` with the three texts of a REGISTER, or null when memory runs out.
AppMngrRequest* register_request(int type) {
  const AppMngrIdentity* id = AppMngr_GetIdentity();
  AppMngrRequest* request = AppMngr_RequestAlloc();
  if (!request) return nullptr;
  AppMngr_RequestSetType(request, type);
  const char* texts[] = {id->contact_uri, id->registrar_uri, id->registrar_name};
  for (const char* text : texts) {
    if (AppMngr_RequestAddParam(request, text, text ? static_cast<uint32_t>(strlen(text)) : 0) != 0) {
      AppMngr_RequestFree(request);
      return nullptr;
    }
  }
  return request;
}

// Sends a request without parameters but `param` through the request ring: 0 or -1.
int queue_request(int type, const char* param) {
  AppMngrRequest* request = AppMngr_RequestAlloc();
  if (!request) return -1;
  AppMngr_RequestSetType(request, type);
  int result = -1;
  if (!param || AppMngr_RequestAddParam(request, param, static_cast<uint32_t>(strlen(param))) == 0)
    result = AppMngr_SendRequest(request);
  AppMngr_RequestFree(request);
  return result;
}

}  // namespace

extern "C" {

void IMSSetDetails(const char* user, const char* publicUser, const char* privateId, const char* password,
                   const char* ownAddress, int localPort, const char* domain, const char* proxyUri,
                   const char* proxyAddress, const char* registrarUri, const char* registrarName, int proxyPort) {
  AppMngrIdentity* id = AppMngr_GetIdentity();
  set_field(&id->user, user, nullptr);
  set_field(&id->private_id, privateId, "privateUri");
  if (publicUser) {
    const size_t size = strlen(publicUser) + sizeof "sip:";
    char* uri = static_cast<char*>(malloc(size));
    if (uri) {
      snprintf(uri, size, "sip:%s", publicUser);
      free(id->public_uri);
      id->public_uri = uri;
    }
  } else {
    QEL_TRACE(QEL_TRACE_LEVEL_INFO, "IMSSetDetails :publicUri is NULL \n");
  }
  set_field(&id->password, password, "ptri8_passwd");
  set_field(&id->own_address, ownAddress, "selfIPAddr");
  id->local_port = localPort;
  set_field(&id->domain, domain, "dmn");
  set_field(&id->proxy_uri, proxyUri, "prxy_uri");
  set_field(&id->proxy_address, proxyAddress, "prxyip");
  set_field(&id->registrar_uri, registrarUri, "registrarUri");
  set_field(&id->registrar_name, registrarName, "registrarName");
  id->proxy_port = proxyPort;
  if (localPort != 0) {
    const char* own = id->own_address ? id->own_address : "";
    char host[80];
    if (localPort == 5060)
      snprintf(host, sizeof host, "%s", own);
    else
      snprintf(host, sizeof host, "%s:%d", own, localPort);
    set_field(&id->own_host, host, nullptr);
    const char* name = id->user ? id->user : "";
    const size_t size = strlen(name) + strlen(host) + sizeof "sip:@";
    char* contact = static_cast<char*>(malloc(size));
    if (contact) {
      snprintf(contact, size, "sip:%s@%s", name, host);
      free(id->contact_uri);
      id->contact_uri = contact;
    }
  }
}

int IMSRegisterReq(void) {
  AppMngr_SetRegState(APPMNGR_REG_REGISTERING);
  AppMngrRequest* request = register_request(APPMNGR_REQ_REGISTER);
  const int sent = request ? ImsVoIPSipRegister(request) : -1;
  AppMngr_RequestFree(request);
  // A re-registration after a 403 that cannot even be sent still ends the failed call.
  if (sent != 0) AppMngr_Report403Outcome();
  return 1;
}

int IMSDeregisterReq(void) {
  AppMngr_SetRegState(APPMNGR_REG_DEREGISTERING);
  AppMngrRequest* request = register_request(APPMNGR_REQ_DEREGISTER);
  if (request) ImsVoIPSipDeregister(request);
  AppMngr_RequestFree(request);
  return 1;
}

int IMSVoIPMakeCall(const char* target) {
  ImsVoIPSetTarget(target);
  AppMngrRequest* request = AppMngr_RequestAlloc();
  if (!request) {
    AppMngr_NotifyUi(APPMNGR_SRC_VOIP, EVT_IMS_APP_CALL_FAILED, nullptr);
    return 1;
  }
  AppMngr_RequestSetType(request, APPMNGR_REQ_MAKE_CALL);
  const char* text = ImsVoIPGetTarget();
  if (text[0] != '\0') {
    if (AppMngr_RequestAddParam(request, text, static_cast<uint32_t>(strlen(text))) == 0 &&
        AppMngr_RequestAddParam(request, "1", 1) == 0)
      ImsVoIPSipMakeCall(request);
    else
      AppMngr_NotifyUi(APPMNGR_SRC_VOIP, EVT_IMS_APP_CALL_FAILED, nullptr);
    AppMngr_RequestClear(request);
  } else {
    QEL_TRACE(QEL_TRACE_LEVEL_INFO, " imsVoIP.i8_assertId_sip not set , So cannot Send INVITE\n");
  }
  AppMngr_RequestFree(request);
  return 1;
}

int IMSVoIPDisconnect(void) {
  g_disconnects++;
  if (queue_request(APPMNGR_REQ_HANGUP, nullptr) != 0) {
    QEL_TRACE(QEL_TRACE_LEVEL_INFO, " Request sending failed\n");
    return 0;
  }
  return 1;
}

uint32_t IMSVoIPDisconnect_Count(void) { return g_disconnects.load(); }

int IMSVoIPCallAccept(unsigned int accept) {
  const bool yes = accept == 1;
  if (queue_request(yes ? APPMNGR_REQ_ACCEPT : APPMNGR_REQ_REJECT, yes ? "1" : "0") != 0)
    QEL_TRACE(QEL_TRACE_LEVEL_INFO, "Request sending failed \n");
  return 1;
}

void IMSReleaseDetails(void) {
  AppMngrIdentity* id = AppMngr_GetIdentity();
  char** fields[] = {&id->user,       &id->private_id,    &id->public_uri,    &id->password,
                     &id->contact_uri, &id->own_address,  &id->domain,        &id->proxy_uri,
                     &id->proxy_address, &id->registrar_uri, &id->registrar_name, &id->own_host};
  for (char** field : fields) appmngr::free_text(field);
  id->local_port = 0;
  id->proxy_port = 0;
}

int ImsVshReadConfigParamFile(void) {
  AppMngrConfig* config = AppMngr_GetConfig();
  // A log-in after another one replaces the texts.
  char** texts[] = {&config->supported, &config->require, &config->proxy_require,
                    &config->sdp_offer, &config->feature_tag, &config->allow};
  for (char** text : texts) appmngr::free_text(text);
  config->supported = strdup("timer");
  config->require = strdup("timer");
  config->proxy_require = strdup("?");
  char sdpTemplate[QEL_SDP_TEMPLATE_BYTES] = "";
  int expiry = 3600, serverType = 0;
  QelIms_BuildSdpTemplate(sdpTemplate, &expiry, &serverType);
  config->sdp_offer = strdup(sdpTemplate);
  if (!config->sdp_offer) {
    QEL_TRACE(QEL_TRACE_LEVEL_ERROR, "%s\n", "ImsVshReadConfigParamFile: Not Enough Memory for require");
    return 0;
  }
  config->register_expire = expiry;
  config->server_type = serverType;
  config->feature_tag = strdup(IMS_VOIP_APP_TAG);
  SIPStack_MM_GetStack()->session_expires = kSessionInterval;
  config->allow = strdup("UPDATE,BYE,CANCEL,ACK");
  return 1;
}

}  // extern "C"

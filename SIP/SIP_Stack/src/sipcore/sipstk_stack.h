// The one stack object: listening transport, sessions, dispatch tables, outbound proxy, user
// agents, stack mutex and identifier generator; its start configuration; start and stop;
// the user-agent records and their setters.
#pragma once
#include <stdint.h>

#include <windows.h>

#include "sipstk_appevent.h"
#include "sipstk_digest.h"
#include "sipstk_nwk.h"
#include "sipstk_session.h"
#include "sipstk_strutil.h"
#include "sipstk_timer.h"
#include "sipstk_trans.h"
#include "sipstk_types.h"

#ifdef __cplusplus
extern "C" {
#endif

struct SigCompState;

enum {
  SIP_CONFIG_PROXY = 0x1,       // the proxy part is present
  SIP_STACK_STARTED = 0x1,      // SipStackContext flags: set by SIPStack_Init
  SIP_UA_REGISTERING = 0x10,    // SipUserAgent state flags: a REGISTER exchange is under way
  SIP_CONFIG_HOST = 52,
};

// Start configuration, filled by QEL_SipStack_FillConfig and deep-copied at start.
typedef struct SipStackConfig {
  uint32_t flags;  // SIP_CONFIG_PROXY; the filler writes 3
  char* proxy_uri;
  char proxy_host[SIP_CONFIG_HOST];
  char* proxy_user;
  char* proxy_password;
  SipNwkEndpoint udp;
  SipNwkEndpoint tcp;
  char* local_domain;
} SipStackConfig;

typedef struct SipAutoAnswer {
  uint16_t code;  // 0 = none
  char* text1;
  uint32_t value;
  char* text2;
  char* text3;
} SipAutoAnswer;

struct SipUserAgent {
  uint8_t challenge_allowed;
  char* display_name;
  char* aor;  // null: the slot is free
  char* tel_uri;
  char* private_id;
  char* password;
  char* ppi;
  char* access_network;
  char* user_agent;
  char* server;
  char* security_server;
  char* extra_text1;
  char* extra_text2;
  uint32_t extra_value;
  SipStrList* accept;
  SipStrList* accept_language;
  SipStrList* accept_encoding;
  SipStrList* supported;
  SipStrList* require;
  SipStrList* proxy_require;
  SipStrList* features;  // stored and freed, never read
  SipStrList* extra_list;
  SipStrList* allow;
  uint32_t reg_cseq;
  uint32_t reg_call_id;
  uint32_t state_flags;  // SIP_UA_REGISTERING
  SipAutoAnswer auto_answer;
  char* service_route;
  SipStrList* app_tags;
  SipStrList* feature_tags;
  // Details of the last REGISTER, for re-registration.
  char* reg_contact;
  int8_t reg_q;
  int32_t reg_contact_expires;
  uint32_t reg_expires;
  char* reg_request_uri;
  SipTimerId register_timer;
  SipTimerId subscribe_timer;
  SipTimerId unsubscribe_timer;
  SipTimerId binding_timer;  // runs until the registration granted last ends
  // The stored challenge.
  char* realm;
  char* qop;
  char* nonce;
  char* opaque;
  char* algorithm;
  uint8_t server_type;
};

// What SIPStack_UA_Add copies into a user agent.
typedef struct SipUaSettings {
  uint8_t challenge_allowed;
  const char* display_name;
  const char* aor;
  const char* tel_uri;
  const char* private_id;
  const char* ppi;
  const char* access_network;
  const char* user_agent;
  const char* server;
  const char* password;
  const char* extra_text1;
  const char* extra_text2;
  uint32_t extra_value;
  uint8_t server_type;
} SipUaSettings;

// Call state handlers, one per SipCallState. `item` is the request record (source 1), the
// received message (3, 4) or the timer argument (5).
typedef int (*SipCallFsmHandler)(SipStackContext* stack, SipSession* session, SipDlg* dialog,
                                 void* item, uint8_t source, SipTransaction** trans);
// Request builders, indexed by SipReqType.
typedef int (*SipReqBuilder)(SipSession* session, SipAppMsg* request, SipDlg* dialog,
                             SipTransaction** trans);

struct SipStackContext {
  uint8_t flags;  // SIP_STACK_STARTED
  SipNwkFd* listeners[2];
  SipNwkContext* nwk;
  char* local_domain;
  SipTimerContext* timer;
  uint8_t recv_cb_index;
  SipSession sessions[SIPSTK_MAX_SESSIONS];
  SipCallFsmHandler call_fsm[SIPSTK_CALL_STATES];
  SipTransHandler trans_fsm[SIPSTK_TRANS_STATES];
  SipReqBuilder builders[SIPSTK_REQ_TYPES];
  SipZqList zq;
  char* proxy_uri;
  char proxy_host[SIPSTK_PROXY_HOST];
  char* proxy_user;
  char* proxy_password;
  HANDLE mutex;
  uint32_t rand_multiplier;
  uint32_t rand_increment;
  uint32_t rand_state;
  SipUserAgent ua[SIPSTK_MAX_UA];
  struct SigCompState* dictionary;
  SipPendingTrans* pending;
  SipPendingTrans* pending_last;   // the list's last node, where a detached transaction goes
  uint32_t pending_count;          // detached transactions in the list
  uint32_t pending_peak;           // the most there were since the heap was last given back
  SipPendingSlot* pending_index;   // the list's nodes by branch hash; none while the list is empty
  uint32_t pending_slots;          // slots of the index, a power of two
  // Stack-wide values of the request side.
  uint16_t trans_counter;          // last transaction id given
  uint8_t anonymous_user;          // from the last REGISTER request
  uint32_t session_expires;        // the application's Session-Expires for new sessions (s)
  uint32_t update_interval;        // session interval used for UPDATE (s)
  uint32_t nonce_count_register;   // digest nonce counts
  uint32_t nonce_count_other;
  SipDigestNonceState digest_register;  // the nonce and client nonce each counter runs for
  SipDigestNonceState digest_other;
  uint32_t session_generation;     // last generation number given to a session
  // Where requests that open a session may come from: the outbound proxy in use (see
  // sipstk_screen.h), unless the device lets direct peers in.
  uint32_t proxy_source_addr;      // IPv4 in network order; 0: no outbound proxy
  uint16_t proxy_source_port;
  uint8_t accept_direct;           // device setting "sip.accept_direct"
};

// Start and stop (scheduler thread).
int SIPStack_Init(const SipStackConfig* config, SipStackContext* stack, SipNwkContext* nwk,
                  SipTimerContext* timer);
int SIPStack_Shutdown(SipStackContext* stack);
int SIPStack_MM_CopyConfig(const SipStackConfig* source, SipStackConfig* target);
// Frees the texts a copied configuration owns and zeroes it.
void SIPStack_MM_FreeConfig(SipStackConfig* config);
int QEL_SipStack_FillConfig(SipStackConfig* config, char* proxyUri, const char* proxyHost,
                            char* proxyUser, char* proxyPassword, char* localDomain,
                            uint32_t udpPort, const char* udpAddress, uint8_t udpIpv6,
                            uint8_t udpTcp, uint32_t tcpPort, const char* tcpAddress,
                            uint8_t tcpIpv6, uint8_t tcpTcp);

// The stack mutex: 1 taken and the stack is started; 0 not started (nothing held).
int SIPStack_Lock(SipStackContext* stack);
void SIPStack_Unlock(SipStackContext* stack);
// 1 when this thread may change the stack context: it holds the stack mutex, or no stack is
// started. The core's mutators assert it in debug builds.
int SIPStack_MayChange(void);

// User agents.
int SIPStack_UA_Add(SipStackContext* stack, const SipUaSettings* settings, int16_t* uaId);
int QEL_SipStack_AddUa(SipStackContext* stack, int16_t* uaId, const char* displayName,
                       const char* aor, const char* telUri, const char* privateId,
                       const char* ppi, const char* accessNetwork, const char* userAgent,
                       const char* server, const char* password, const char* extraText1,
                       const char* extraText2, uint32_t extraValue, uint8_t serverType,
                       uint8_t challengeAllowed);
int SIPStack_UA_Remove(SipStackContext* stack, int16_t uaId);
// The registration a 2xx granted for `seconds` (0: none is left): when that time runs out
// before the next grant, a registration failure goes to the application, once. 0; 1 the
// timer could not be started.
int SIPStack_Binding_Granted(SipStackContext* stack, uint16_t uaId, uint32_t seconds);
int SIPStack_Binding_Stop(SipStackContext* stack, uint16_t uaId);
int QEL_SipStack_RemoveUa(SipStackContext* stack, int16_t uaId);
int SIPStack_UA_SetAcceptList(SipStackContext* stack, int16_t uaId, const char* list);
int SIPStack_UA_SetSupportedList(SipStackContext* stack, int16_t uaId, const char* list);
int SIPStack_UA_SetRequireList(SipStackContext* stack, int16_t uaId, const char* list);
int SIPStack_UA_SetProxyRequireList(SipStackContext* stack, int16_t uaId, const char* list);
int SIPStack_UA_SetFeatureList(SipStackContext* stack, int16_t uaId, const char* list);
int SIPStack_UA_SetAllowList(SipStackContext* stack, int16_t uaId, const char* list);
int SIPStack_UA_SetAppTags(SipStackContext* stack, int16_t uaId, const char* appTags,
                           const char* featureTags);
int QEL_SipStack_SetUaTags(SipStackContext* stack, int16_t uaId, const char* appTags,
                           const char* featureTags);
int SIPStack_SetAutoAnswer(SipStackContext* stack, int16_t uaId, const SipAutoAnswer* answer);
int QEL_SipStack_SetAutoAnswer(SipStackContext* stack, int16_t uaId, uint16_t code,
                               const char* text1, const char* text3, const char* text2,
                               uint32_t value);
int SIPStack_ResetAutoAnswer(SipStackContext* stack, int16_t uaId);
// The user agent a session belongs to, or null.
SipUserAgent* SIPStack_Session_UA(SipSession* session);
int SIPStack_Set_TelUri(SipStackContext* stack, int16_t uaId, const char* telUri);

// Outbound proxy.
int SIPStack_Proxy_Init(SipStackContext* stack, const SipStackConfig* config);
int SIPStack_Proxy_ReInit(const char* proxyUri, const char* proxyUser, const char* proxyPassword);

// Identifier generator.
int SIPStack_Random_Init(SipStackContext* stack);
uint32_t SIPStack_Random_Next(SipStackContext* stack);

#ifdef __cplusplus
}
#endif

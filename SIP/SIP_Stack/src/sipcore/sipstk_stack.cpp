// The stack object: start and stop, the stack mutex, the start configuration, the outbound
// proxy and the identifier generator.
#include "sipstk_stack.h"

#include <stdlib.h>
#include <string.h>
#include <sys/random.h>

#include <atomic>

#include "qel_platform.h"
#include "qel_trace.h"
#include "sigcomp_api.h"
#include "sigcomp_state.h"
#include "sipstk_builder.h"
#include "sipstk_callfsm.h"
#include "sipstk_parser.h"
#include "sipstk_recv.h"
#include "sipstk_screen.h"
#include "sipstk_taskmgr.h"

namespace {

constexpr uint32_t kSessionExpires = 1800;  // s, for new sessions until the application says
constexpr uint32_t kUpdateInterval = 3600;  // s
constexpr uint32_t kSigCompMemory = 32768;

// The stack mutex lives as long as the process: a thread may still wait on it while the stack
// shuts down, so it is never destroyed under it.
HANDLE stack_mutex() {
  // A function-level static is initialized once even when several threads make the first call
  // together.
  static HANDLE mutex = [] {
    HANDLE m = 0;
    qel_mutex_create(&m);
    return m;
  }();
  return mutex;
}

// Debug builds check that the stack context is changed only by a thread holding the stack
// mutex, or while no stack is started (nothing else runs then).
thread_local int t_held = 0;
// A count of started stacks, atomic because SIPStack_MayChange reads it without the mutex.
std::atomic<int> g_started{0};

// t_held grows only when the mutex was really taken, so each success needs exactly one
// unlock_mutex.
int lock_mutex() {
  HANDLE mutex = stack_mutex();
  if (qel_mutex_lock(&mutex) != 1) return 0;
  t_held++;
  return 1;
}

void unlock_mutex() {
  t_held--;
  HANDLE mutex = stack_mutex();
  qel_mutex_unlock(&mutex);
}

// Clearing the pointer makes a second call harmless and lets the field be filled again.
void free_text(char** text) {
  free(*text);
  *text = nullptr;
}

// Copies at most size - 1 characters and terminates.
void copy_bounded(char* out, size_t size, const char* text) {
  // `size` must be at least 1, since size - 1 would wrap at 0. Null text gives an empty string;
  // with a size of 52, a text of 60 characters is cut to 51.
  size_t length = text ? strnlen(text, size - 1) : 0;
  if (length) memcpy(out, text, length);
  out[length] = '\0';
}

// Whether `text` (of `length` characters) is a dotted IPv4 address a request can be sent to:
// four decimal parts of 0 to 255 and not the broadcast address, which is what an address
// that does not parse would turn into.
bool sendable_dotted(const char* text, size_t length) {
  int parts = 0, digits = 0, value = 0;
  for (size_t i = 0; i <= length; i++) {
    // The loop runs one step past the end and sees a dot there, so the last part is closed by the
    // same branch as the others.
    const char c = i < length ? text[i] : '.';
    if (c >= '0' && c <= '9') {
      value = value * 10 + (c - '0');
      // For "256" the third digit gives 25 * 10 + 6 = 256 and the text is refused. The digit limit
      // also keeps `value` from overflowing on long input.
      if (++digits > 3 || value > 255) return false;
    } else if (c == '.' && digits > 0) {
      // A dot counts only after a digit, so empty text, doubled dots and a leading or trailing dot
      // all fail.
      parts++;
      digits = value = 0;
    } else {
      return false;
    }
  }
  // The broadcast address has just one accepted spelling, because each 255 takes all three digits
  // allowed; comparing the text is therefore enough.
  return parts == 4 && !(length == 15 && memcmp(text, "255.255.255.255", 15) == 0);
}

// The position in each table is the state or request type it serves, so the rows must stay in step
// with the enumerations. Each stack gets its own copy of the tables.
void install_tables(SipStackContext* stack) {
  static const SipCallFsmHandler callFsm[SIPSTK_CALL_STATES] = {
      SIPStack_CallFsm_Idle,      SIPStack_CallFsm_Calling,     SIPStack_CallFsm_Trying,
      SIPStack_CallFsm_Connected, SIPStack_CallFsm_Terminating, SIPStack_CallFsm_Terminated,
  };
  static const SipTransHandler transFsm[SIPSTK_TRANS_STATES] = {
      SIPStack_Trans_StateIdle,       SIPStack_Trans_StateCalling,    SIPStack_Trans_StateTrying,
      SIPStack_Trans_StateProceeding, SIPStack_Trans_StateCompleted,  SIPStack_Trans_StateConfirmed,
      SIPStack_Trans_StateWaitForAck, SIPStack_Trans_StateTerminated,
  };
  // Null marks a request type without a builder. Types 1 and 4 share the INVITE builder.
  static const SipReqBuilder builders[SIPSTK_REQ_TYPES] = {
      nullptr,                      SIPStack_SIPMethod_Invite,   nullptr,
      nullptr,                      SIPStack_SIPMethod_Invite,   nullptr,
      SIPStack_SIPMethod_Options,   SIPStack_SIPMethod_Register, SIPStack_SIPMethod_Info,
      SIPStack_SIPMethod_Message,   SIPStack_SIPMethod_Publish,  SIPStack_SIPMethod_Subscribe,
      SIPStack_SIPMethod_Conf,      SIPStack_SIPMethod_Bye,      SIPStack_SIPMethod_Cancel,
      SIPStack_SIPMethod_Ack,       SIPStack_SIPMethod_Response, SIPStack_SIPMethod_Refer,
      SIPStack_SIPMethod_Update,    SIPStack_SIPMethod_Prack,
  };
  memcpy(stack->call_fsm, callFsm, sizeof callFsm);
  memcpy(stack->trans_fsm, transFsm, sizeof transFsm);
  memcpy(stack->builders, builders, sizeof builders);
}

// Zero doubles as the failure result; SIPStack_Random_Init still derives usable parameters from
// it.
uint32_t random32() {
  uint32_t value = 0;
  if (getrandom(&value, sizeof value, 0) == static_cast<ssize_t>(sizeof value)) return value;
  return 0;
}

}  // namespace

extern "C" {

// The constants serve here as plain 1 and 0: SIPSTK_FAILURE means the mutex is held and the stack
// is started. After SIPSTK_OK nothing is held, so the caller must not unlock.
int SIPStack_Lock(SipStackContext* stack) {
  if (!stack || !lock_mutex()) return SIPSTK_OK;
  // Tested only with the mutex held, because SIPStack_Shutdown clears the flag under the same
  // mutex and so cannot do it between test and use.
  if (stack->flags & SIP_STACK_STARTED) return SIPSTK_FAILURE;
  unlock_mutex();
  return SIPSTK_OK;
}

// The argument is ignored since one mutex serves the whole process. Call it only after
// SIPStack_Lock returned non-zero.
void SIPStack_Unlock(SipStackContext*) { unlock_mutex(); }

int SIPStack_MayChange(void) { return t_held > 0 || g_started.load() == 0; }

// The stack keeps `nwk` and `timer` as borrowed pointers; shutdown does not free them, so they
// must outlive it. Texts from `config` are copied.
int SIPStack_Init(const SipStackConfig* config, SipStackContext* stack, SipNwkContext* nwk,
                  SipTimerContext* timer) {
  if (!config || !stack || !nwk || !timer) return SIPSTK_FAILURE;
  QEL_TRACE(SIPSTK_TRACE_INFO,
            "SIP Stack version %s (RFC 3261, 3262, 3263, 3265, 3311, 3320, 3515, 3680, 4028); "
            "sizes: stack %zu, transaction %zu, user agent %zu, session %zu\n",
            "2.0", sizeof(SipStackContext), sizeof(SipTransaction), sizeof(SipUserAgent),
            sizeof(SipSession));
  if (config->flags & SIP_CONFIG_PROXY) SIPStack_Proxy_Init(stack, config);
  stack->nwk = nwk;
  stack->timer = timer;
  // Comes before the server is opened because it fills in recv_cb_index, which the new listener is
  // given.
  if (SIPStack_Nwk_RegisterCallback(nwk->callbacks, SIPStack_Core_RecvCallback, stack,
                                    &stack->recv_cb_index) != 0)
    return SIPSTK_FAILURE;
  int result = SIPStack_Nwk_NewServer(nwk, &config->udp, &stack->listeners[0], stack->recv_cb_index);
  if (result != 0) {
    QEL_TRACE(SIPSTK_TRACE_ERROR, "SIPStack_Init:%s\n", "SIPStack_Nwk_NewServer call  failed ");
    return result;
  }
  install_tables(stack);
  SIPStack_Session_InitAll(stack);
  // A multiplier of 0 means the generator was never set up, as SIPStack_Random_Init gives at least
  // 5.
  if (stack->rand_multiplier == 0) SIPStack_Random_Init(stack);
  stack->mutex = stack_mutex();
  SIPStack_ParserInit();
  stack->local_domain = SIPStack_StrDup(config->local_domain);
  stack->session_expires = kSessionExpires;
  stack->update_interval = kUpdateInterval;
  {
    // Entry points that wait on the mutex see the stack started only once it is whole enough.
    lock_mutex();
    // The test keeps a stack that is already started from being counted twice, which would leave
    // g_started above zero after shutdown.
    if (!(stack->flags & SIP_STACK_STARTED)) g_started++;
    stack->flags |= SIP_STACK_STARTED;
    unlock_mutex();
  }
  uint32_t config_result = SigComp_Config(SIGCOMP_MODE_STANDARD, 0, 0, kSigCompMemory, kSigCompMemory, 1);
  if (config_result != SIGCOMP_OK) {
    // The caller receives SigComp's own code here, not one of the SIPSTK values.
    QEL_TRACE(SIPSTK_TRACE_ERROR, "SIP Core: %s\n", "Error in SigComp_Config Parameters ");
    return static_cast<int>(config_result);
  }
  if (Sigcomp_Init_State(&stack->dictionary) != SIGCOMP_OK) {
    QEL_TRACE(SIPSTK_TRACE_ERROR, "SIP Core: %s\n", "Failed in Sigcomp_Init_State ");
    return SIPSTK_FAILURE;
  }
  QEL_TRACE(SIPSTK_TRACE_INFO, "SIP Core: %s\n", "Successfully initialized");
  return SIPSTK_OK;
}

int SIPStack_Shutdown(SipStackContext* stack) {
  if (!stack) return SIPSTK_OK;
  QEL_TRACE(SIPSTK_TRACE_INFO, "%s\n", "Shutting down the SIP Stack");
  // Taken directly, not through SIPStack_Lock, which would refuse a stack that never reached the
  // started state and leave its resources unreleased.
  lock_mutex();
  // From here every entry point finds the stack stopped.
  if (stack->flags & SIP_STACK_STARTED) g_started--;
  stack->flags &= static_cast<uint8_t>(~SIP_STACK_STARTED);
  // Everything the context points to has to be released before the memset below, which wipes the
  // pointers.
  SIPStack_Sessions_ReleaseAll(stack);
  stack->mutex = 0;
  free_text(&stack->proxy_uri);
  free_text(&stack->proxy_user);
  free_text(&stack->proxy_password);
  stack->proxy_source_addr = 0;
  stack->proxy_source_port = 0;
  free_text(&stack->local_domain);
  for (int16_t id = 0; id < SIPSTK_MAX_UA; id++) SIPStack_UA_Remove(stack, id);
  if (stack->nwk && stack->recv_cb_index >= 1 && stack->recv_cb_index <= SIP_NWK_MAX_CALLBACKS)
    SIPStack_Nwk_UnregisterCallback(stack->nwk->callbacks, &stack->recv_cb_index);
  if (stack->dictionary) Sigcomp_Free_State(stack->dictionary);
  // Leaves the context as a new start expects it, including the zero multiplier that makes
  // SIPStack_Init draw new generator parameters. The memory of the context itself is not freed.
  memset(static_cast<void*>(stack), 0, sizeof *stack);
  // Works although the context is already wiped, because the handle comes from stack_mutex and not
  // from the stack.
  unlock_mutex();
  return SIPSTK_OK;
}

// The old texts of `target` are overwritten without being freed, so it must own none on entry.
int SIPStack_MM_CopyConfig(const SipStackConfig* source, SipStackConfig* target) {
  if (!source || !target) return SIPSTK_FAILURE;
  *target = *source;
  // The struct assignment left both configurations pointing at the same four texts. Each is
  // replaced by a copy, as SIPStack_MM_FreeConfig would otherwise free the source's texts.
  target->proxy_uri = SIPStack_StrDup(source->proxy_uri);
  target->proxy_user = SIPStack_StrDup(source->proxy_user);
  target->proxy_password = SIPStack_StrDup(source->proxy_password);
  target->local_domain = SIPStack_StrDup(source->local_domain);
  if (target->proxy_password && *target->proxy_password)
    qel_trace_set_secret(target->proxy_password);
  return SIPSTK_OK;
}

// Meant for configurations made by SIPStack_MM_CopyConfig. One filled by QEL_SipStack_FillConfig
// holds the caller's own pointers, which would be freed here.
void SIPStack_MM_FreeConfig(SipStackConfig* config) {
  if (!config) return;
  free(config->proxy_uri);
  free(config->proxy_user);
  free(config->proxy_password);
  free(config->local_domain);
  memset(config, 0, sizeof *config);
}

// The proxy URI, user, password and local domain are stored as given, so they must stay valid
// until the configuration has been copied. Host and addresses are copied at once and cut to their
// fields.
int QEL_SipStack_FillConfig(SipStackConfig* config, char* proxyUri, const char* proxyHost,
                            char* proxyUser, char* proxyPassword, char* localDomain,
                            uint32_t udpPort, const char* udpAddress, uint8_t udpIpv6,
                            uint8_t udpTcp, uint32_t tcpPort, const char* tcpAddress,
                            uint8_t tcpIpv6, uint8_t tcpTcp) {
  if (!config) return SIPSTK_FAILURE;
  memset(config, 0, sizeof *config);
  // Contains SIP_CONFIG_PROXY (3 & 1 = 1), so SIPStack_Init sets up the proxy for every
  // configuration filled here.
  config->flags = 3;
  config->proxy_uri = proxyUri;
  config->proxy_user = proxyUser;
  config->proxy_password = proxyPassword;
  config->local_domain = localDomain;
  copy_bounded(config->proxy_host, sizeof config->proxy_host, proxyHost);
  copy_bounded(config->udp.address, sizeof config->udp.address, udpAddress);
  copy_bounded(config->tcp.address, sizeof config->tcp.address, tcpAddress);
  config->udp.port = udpPort;
  config->tcp.port = tcpPort;
  config->udp.flags = static_cast<uint8_t>((udpIpv6 ? SIP_NWK_FLAG_IPV6 : 0) | (udpTcp ? SIP_NWK_FLAG_TCP : 0));
  config->tcp.flags = static_cast<uint8_t>((tcpIpv6 ? SIP_NWK_FLAG_IPV6 : 0) | (tcpTcp ? SIP_NWK_FLAG_TCP : 0));
  return SIPSTK_OK;
}

// Fills proxy fields that are expected to be null, since earlier texts are not freed;
// SIPStack_Proxy_ReInit is the way to replace them. A null text leaves its field alone.
int SIPStack_Proxy_Init(SipStackContext* stack, const SipStackConfig* config) {
  if (!stack || !config) return SIPSTK_FAILURE;
  QEL_TRACE(SIPSTK_TRACE_INFO, "%s\n", "Proxy Init");
  if (config->proxy_uri) stack->proxy_uri = SIPStack_StrDup(config->proxy_uri);
  if (config->proxy_user) stack->proxy_user = SIPStack_StrDup(config->proxy_user);
  if (config->proxy_password) {
    stack->proxy_password = SIPStack_StrDup(config->proxy_password);
    if (*config->proxy_password) qel_trace_set_secret(config->proxy_password);
  }
  if (config->proxy_host[0]) {
    if (!sendable_dotted(config->proxy_host, strlen(config->proxy_host))) {
      QEL_TRACE(SIPSTK_TRACE_ERROR, "Proxy address %s is not a dotted IPv4 address; no proxy\n", config->proxy_host);
      return SIPSTK_FAILURE;
    }
    copy_bounded(stack->proxy_host, sizeof stack->proxy_host, config->proxy_host);
  }
  // Receives only the stack, so the host must already be stored there.
  SIPStack_Screen_SetProxy(stack);
  QEL_TRACE(SIPSTK_TRACE_INFO, "%s\n", "Proxy parameters initialized");
  return SIPSTK_OK;
}

// Replaces the proxy of a running stack. The old texts are freed before the new ones are copied,
// so no argument may point into the stack's own proxy fields.
int SIPStack_Proxy_ReInit(const char* proxyUri, const char* proxyUser, const char* proxyPassword) {
  SipStackContext* stack = SIPStack_MM_GetStack();
  QEL_TRACE(SIPSTK_TRACE_INFO, "%s\n", "Proxy ReInit");
  if (!proxyUri) return SIPSTK_FAILURE;
  // From here to the unlock, threads that take the mutex cannot see a mix of old and new proxy
  // values.
  if (!SIPStack_Lock(stack)) return SIPSTK_FAILURE;
  free_text(&stack->proxy_uri);
  free_text(&stack->proxy_user);
  free_text(&stack->proxy_password);
  stack->proxy_uri = SIPStack_StrDup(proxyUri);
  stack->proxy_user = SIPStack_StrDup(proxyUser);
  stack->proxy_password = SIPStack_StrDup(proxyPassword);
  if (proxyPassword && *proxyPassword) qel_trace_set_secret(proxyPassword);
  // For "sip:host:5060" the 4 skips the scheme and the length becomes 4, leaving out the port.
  // Without a scheme the text is read from its start. A user part before the host stays in and
  // fails the address check.
  const char* host = strstr(proxyUri, "sip:");
  host = host ? host + 4 : proxyUri;
  const size_t length = strcspn(host, ";:");
  // A host that is no address is refused whole rather than sent to as the broadcast address.
  const bool usable = length < SIPSTK_PROXY_HOST && sendable_dotted(host, length);
  if (usable) memcpy(stack->proxy_host, host, length);
  // An unusable host empties the field, so the former proxy's address does not remain beside the
  // new URI.
  stack->proxy_host[usable ? length : 0] = '\0';
  SIPStack_Screen_SetProxy(stack);
  if (usable)
    QEL_TRACE(SIPSTK_TRACE_INFO, "%s\n", "Proxy parameters re-initialized");
  else
    QEL_TRACE(SIPSTK_TRACE_ERROR, "Proxy address %.*s is not a dotted IPv4 address; no proxy\n",
              static_cast<int>(length < 64 ? length : 64), host);
  SIPStack_Unlock(stack);
  // On this failure the URI, user and password have still been replaced; only the host is empty.
  return usable ? SIPSTK_OK : SIPSTK_FAILURE;
}

int SIPStack_Random_Init(SipStackContext* stack) {
  if (!stack) return SIPSTK_FAILURE;
  // The three parameters keep their shape (full-period sequence) but come from the system's
  // random source; identifiers themselves are drawn by SIPStack_Random_Next.
  uint32_t r1 = random32() % 32768, r2 = random32() % 32768, r3 = random32() % 32768;
  // A multiplier of the form 4k + 1 with an odd increment gives the full period modulo 2^32. With
  // r1 = 16384 the multiplier is (10000000 + 1) * 4 + 1 = 40000005. The products need 64 bits,
  // hence the ull suffixes.
  stack->rand_multiplier = (uint32_t)((20000000ull * r1 / 32768 + 1) * 4 + 1);
  stack->rand_increment = (uint32_t)((30324000ull * r2 / 32768 + 1) * 2 + 1);
  stack->rand_state = (uint32_t)(23445234ull * r3 / 32768 + 1);
  return SIPSTK_OK;
}

// The stack is used only by the fallback, so null is accepted while the system's source works.
uint32_t SIPStack_Random_Next(SipStackContext* stack) {
  uint32_t value = 0;
  if (getrandom(&value, sizeof value, 0) == static_cast<ssize_t>(sizeof value)) return value;
  // The system's source failed: fall back to the sequence rather than give a constant.
  QEL_TRACE(SIPSTK_TRACE_ERROR, "SIP Core: %s\n", "random source failed");
  if (!stack) return 0;
  // Unsigned wrap-around is the modulo 2^32 this sequence needs. From multiplier 5, increment 3
  // and state 1 it gives 8, then 43.
  stack->rand_state = stack->rand_multiplier * stack->rand_state + stack->rand_increment;
  return stack->rand_state;
}

}  // extern "C"

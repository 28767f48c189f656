// The application manager: the table of applications served by the SIP user agent, the ring
// through which requests of other threads reach the application-manager thread, that thread
// with its dispatch of the application message box, the registration state, and the user
// agent with the identities and header settings the applications use.
#pragma once
#include <stdint.h>

#include <windows.h>

#include "ims_export.h"
#include "sipstk_stack.h"

#ifdef __cplusplus
extern "C" {
#endif

// Internal event codes that the applications hand to the dialer interface's converter.
typedef enum QelImsAppEvent {
  EVT_IMS_APP_INIT_SUCCESS = 1,
  EVT_IMS_APP_INIT_FAILURE = 2,
  EVT_IMS_APP_DEINIT_SUCCESS = 3,
  EVT_IMS_APP_REGISTER_SUCCESS = 5,
  EVT_IMS_APP_REGISTER_FAILURE = 6,
  EVT_IMS_APP_DEREGISTER_SUCCESS = 7,
  EVT_IMS_APP_DEREGISTER_FAILURE = 8,
  EVT_IMS_APP_INCOMING_CALL = 11,  // data: the caller's URI, taken over by the converter
  EVT_IMS_APP_180_RINGING = 16,
  EVT_IMS_APP_CALL_CONNECTED = 19,
  EVT_IMS_APP_CALL_REJECTED = 20,
  EVT_IMS_APP_ALREADY_IN_CALL = 21,
  EVT_IMS_APP_CALL_FAILED = 22,
  EVT_IMS_APP_CALL_END = 23,
  EVT_IMS_APP_CANCEL_200OK = 25,
  EVT_IMS_APP_ACK_RECEIVED = 27,
  EVT_IMS_APP_NO_IP_ADDRESS = 183,
  EVT_IMS_APP_SERVER_UNRESOLVED = 184,
  EVT_IMS_APP_REGISTER_NOT_FOUND = 185,
  EVT_IMS_APP_REGISTER_UNAUTHORIZED = 186,
  EVT_IMS_APP_REGISTER_TIMEOUT = 187,
  EVT_IMS_APP_183_PROGRESS = 188,
} QelImsAppEvent;

// The dialer interface's converter (defined with the exported interface). It takes `data`
// over (malloc'ed, or null) and frees it. Called with no lock of this library held.
int QelImsAppCallBack(unsigned int code, char* data);

enum {
  APPMNGR_MAX_APPS = 10,
  APPMNGR_RING_SLOTS = 10,  // at most 9 requests wait
  APPMNGR_APP_NAME = 32,
  APPMNGR_URI_MAX = 255,    // identities built at log-in
};

// Last error codes.
enum {
  APPMNGR_ERR_NONE = 0,
  APPMNGR_ERR_NO_MEMORY = -3334,
  APPMNGR_ERR_NULL_REQUEST = -3335,
  APPMNGR_ERR_RING_EMPTY = -3336,
  APPMNGR_ERR_NO_MORE_PARAMS = -3337,
  APPMNGR_ERR_TABLE_FULL = -3338,
  APPMNGR_ERR_POST_FAILED = -3339,
  APPMNGR_ERR_RING_FULL = -3340,  // nine requests wait already: the tenth is refused
};

// Who reports through AppMngr_NotifyUi.
enum { APPMNGR_SRC_MANAGER = 1, APPMNGR_SRC_VOIP = 2 };

// Classes handed to an application callback besides the SipMmMsgType values.
enum { APP_EVT_DEINIT = 253, APP_EVT_MEDIA_OR_SHUTDOWN = 254 };

typedef enum AppMngrRequestType {
  APPMNGR_REQ_MAKE_CALL = 201,
  APPMNGR_REQ_REGISTER = 202,
  APPMNGR_REQ_DEREGISTER = 203,
  APPMNGR_REQ_OPTIONS = 204,
  APPMNGR_REQ_HANGUP = 205,
  APPMNGR_REQ_ACCEPT = 206,
  APPMNGR_REQ_REJECT = 207,
} AppMngrRequestType;

typedef enum AppMngrRegState {
  APPMNGR_REG_IDLE = 0,
  APPMNGR_REG_REGISTERING = 1,
  APPMNGR_REG_REGISTERED = 2,
  APPMNGR_REG_DEREGISTERING = 3,
  APPMNGR_REG_DEREGISTERED = 4,  // also after a failed registration
} AppMngrRegState;

// One parameter of a request: a copy of its bytes with a zero added.
typedef struct AppMngrReqParam {
  char* bytes;
  uint32_t length;  // without the added zero
  struct AppMngrReqParam* next;
} AppMngrReqParam;

typedef struct AppMngrRequest {
  int type;  // AppMngrRequestType, 0 when cleared
  AppMngrReqParam* params;
  AppMngrReqParam* walk;  // the parameter AppMngr_RequestGetParam returned last
} AppMngrRequest;

// An application's entry point: class (SipMmMsgType, 253 or 254), value, message payload.
typedef int (*AppMngrAppCallback)(int klass, int16_t value, void* payload);

typedef struct AppMngrAppEntry {
  AppMngrAppCallback callback;  // null in a free entry
  uint16_t ua_id;
  char name[APPMNGR_APP_NAME];
  int first_request;
  int last_request;
} AppMngrAppEntry;

// Identities of the account; every text is owned by the record.
typedef struct AppMngrIdentity {
  char* user;
  char* private_id;
  char* public_uri;
  char* password;
  char* contact_uri;
  char* own_address;
  int local_port;
  char* domain;
  char* proxy_uri;
  char* proxy_address;
  int proxy_port;
  char* registrar_uri;
  char* registrar_name;
  char* own_host;
  SipStackContext* stack;
  int16_t ua_id;  // -1 when none
} AppMngrIdentity;

// Configuration of the applications; every text is owned. A list text that begins with "?"
// means no list.
typedef struct AppMngrConfig {
  char* supported;
  char* require;
  char* proxy_require;
  char* sdp_offer;  // the offer template, then the filled offer
  char* feature_tag;
  char* allow;
  int register_expire;
  int server_type;
} AppMngrConfig;

// Starts the manager: state zeroed, ring mutex, application-manager thread. 0, or -1 when
// the mutex or the thread cannot be made (nothing is left running then). A thread of an
// earlier start that ended on its own is joined first.
IMS_EXPORT int AppMngr_Init(void);
// Queues the stack start with the configuration built from the identities: the result of
// SIPStack_MM_Start. Its outcome arrives as EVT_IMS_APP_INIT_SUCCESS or _FAILURE; after a
// failure the stack and the manager's thread are stopped and joined before the report.
IMS_EXPORT int AppMngr_StartSipStack(void);
IMS_EXPORT int AppMngr_StopSipStack(void);
// Builds the configuration and the identities of a log-in and creates the user agent.
IMS_EXPORT void AppMngr_SipUserAgentInit(const char* user, const char* password);
IMS_EXPORT int AppMngr_SipUserAgentDeInit(void);
// Registration state 4, then starts the VoIP application: 0, or -1.
IMS_EXPORT int AppMngr_InitApplications(void);
IMS_EXPORT void AppMngr_DeInitApplications(void);
// Ends a use of the library: carries out the requests already queued, releases every call
// in hand and waits at most 2 s for the answers, frees the identities and the user agent,
// stops and joins the stack and the manager's thread (not when called on that thread: it
// then ends when the running callback returns), then reports EVT_IMS_APP_DEINIT_SUCCESS on
// the calling thread. 0.
IMS_EXPORT int AppMngr_Shutdown(void);
IMS_EXPORT void AppMngr_SetAggnProxyDetails(const char* proxy, int port);
IMS_EXPORT void AppMngr_SetMainThrdId(uint32_t threadId);

// Hands an internal event to the dialer interface's converter on the calling thread; the
// converter takes `data` over.
void AppMngr_NotifyUi(int source, int code, char* data);
// Where AppMngr_NotifyUi hands its reports instead of the dialer interface (a test records
// them there); nullptr: the dialer interface again. The sink takes `data` over.
typedef void (*AppMngrUiSink)(int source, int code, char* data);
void AppMngr_SetUiSink(AppMngrUiSink sink);
int AppMngr_RegisterApp(uint16_t uaId, const char* name, AppMngrAppCallback callback, int firstRequest,
                        int lastRequest);
// Queues the request for the application that takes its type and posts message 255: 0, or
// -1 (no application takes it, the ring is full, the manager is not running, or the post
// failed). The caller keeps its request.
int AppMngr_SendRequest(AppMngrRequest* request);

AppMngrRequest* AppMngr_RequestAlloc(void);
int AppMngr_RequestSetType(AppMngrRequest* request, int type);
int AppMngr_RequestAddParam(AppMngrRequest* request, const void* bytes, uint32_t length);
// The first parameter (first 1) or the one after the last returned; null after the last.
char* AppMngr_RequestGetParam(AppMngrRequest* request, int first);
void AppMngr_RequestClear(AppMngrRequest* request);
void AppMngr_RequestFree(AppMngrRequest* request);
int AppMngr_PushToQueue(AppMngrRequest* request);
int AppMngr_PopFromQueue(AppMngrRequest* out);

// One message of the application message box: 0 handed to an application or reported, -1
// none or dropped.
int AppMgrProcessClientEvent(void);
DWORD WINAPI AppMngr_ThreadProc(LPVOID arg);

// State of the manager that the other application functions read and write.
int AppMngr_GetLastError(void);
AppMngrRegState AppMngr_GetRegState(void);
void AppMngr_SetRegState(AppMngrRegState state);
AppMngrIdentity* AppMngr_GetIdentity(void);
AppMngrConfig* AppMngr_GetConfig(void);
// The count and the entries of the application table.
int AppMngr_AppCount(void);
const AppMngrAppEntry* AppMngr_AppEntry(int index);
// 1 while the manager's thread serves requests (between AppMngr_Init and AppMngr_Shutdown).
int AppMngr_IsRunning(void);
// 1 when called on the application-manager thread.
int AppMngr_OnManagerThread(void);

// The 403 flag: an INVITE was answered 403 and the re-registration it started has not yet
// reported. Set by the VoIP application; a new call clears it.
void AppMngr_Set403Flag(int set);
// Reports EVT_IMS_APP_CALL_FAILED once when the 403 flag is set, and clears it. For a
// re-registration that ends without an answer (its REGISTER not sent, or a fail-over with
// no address left). 1 reported, 0 not.
int AppMngr_Report403Outcome(void);

// The SIP user agent creation of a log-in: 0, or -1.
int AppMngr_SipInit(const char* publicUri, const char* registrarUri, const char* contactUri, const char* user,
                    const char* password, const char* privateId);

#ifdef __cplusplus
}
#endif

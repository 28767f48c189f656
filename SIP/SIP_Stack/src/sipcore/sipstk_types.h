// Codes, capacities and forward declarations shared by every file of the SIP user agent core.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SipStackContext SipStackContext;
typedef struct SipSession SipSession;
typedef struct SipTransaction SipTransaction;
typedef struct SipDlg SipDlg;
typedef struct SipAppMsg SipAppMsg;
typedef struct SipHeaderSet SipHeaderSet;
typedef struct SipUserAgent SipUserAgent;
typedef struct msg_t msg_t;

// Fixed capacities of the stack object.
enum {
  SIPSTK_MAX_SESSIONS = 10,
  SIPSTK_MAX_TRANS = 10,     // per session
  SIPSTK_MAX_DIALOGS = 2,    // per session
  SIPSTK_MAX_UA = 3,
  SIPSTK_EVENT_RING = 10,    // per session; at most 9 unread
  SIPSTK_ZQ_MAX = 10,
  SIPSTK_CALL_STATES = 6,
  SIPSTK_TRANS_STATES = 8,
  SIPSTK_REQ_TYPES = 20,
  SIPSTK_DLG_STATES = 5,
  SIPSTK_HDR_IDS = 80,
  SIPSTK_LIST_TEXT_MAX = 1023,  // comma lists are read up to this many characters
  SIPSTK_PROXY_HOST = 50,
  SIPSTK_APP_TAG = 256,
  SIPSTK_NONE_ID = 65535,       // no session index, no user agent
  SIPSTK_NO_DIALOG = 255,
};

// Result codes of the core's functions. The handlers and builders keep `int` as their return
// type (the state tables and builder table are typed so); what they return is one of these.
typedef enum SipStkResult {
  SIPSTK_OK = 0,
  SIPSTK_FAILURE = 1,
  SIPSTK_NO_TRANSACTION = 2,
  SIPSTK_IN_PROGRESS = 3,
  SIPSTK_NOT_ACCEPTED = 4,
  SIPSTK_BAD_ARGUMENT = 6,
  SIPSTK_NO_SESSION = 8,
  SIPSTK_TO_CALL_FSM = 10,
  // A 2xx sent by an INVITE server transaction was never acknowledged (timer H): the call
  // state machine ends the call and the transaction.
  SIPSTK_NO_ACK_TO_CALL_FSM = 11,
  SIPSTK_TIMER_TO_CALL_FSM = 12,
  SIPSTK_RETRANSMISSION = 13,
  SIPSTK_CONNECTING = 14,
} SipStkResult;

// The kind of server the profile's ServerType names (0 to 4); it selects header texts, the
// voice-activity mode and a few request rules.
typedef enum SipServerType {
  SIP_SERVER_STANDARD = 0,
  SIP_SERVER_VAD_BY_PROFILE = 1,   // voice activity as the profile's VAD value says
  SIP_SERVER_IPDIALOG = 2,         // ipDialog header texts and REGISTER contact
  SIP_SERVER_TYPE_3 = 3,
  SIP_SERVER_RESTART_MEDIA = 4,    // media restarts on an answer in ACK; CSeq not checked; last route
} SipServerType;

// Results of the server-side request path (SIPStack_UAS_ProcessRequest and the dialog
// handlers of a received request).
typedef enum SipUasResult {
  SIPSTK_UAS_CONTINUE = 0,
  SIPSTK_UAS_REFUSED = 1,  // answered with the response preset in the transaction
  SIPSTK_UAS_DROP = 2,
  SIPSTK_UAS_RETRANSMISSION = SIPSTK_RETRANSMISSION,
} SipUasResult;

// Trace levels the core uses.
enum { SIPSTK_TRACE_ERROR = 1, SIPSTK_TRACE_INFO = 2 };

// One bit per method, kept in every transaction and OR-ed in a session's methods in progress.
typedef enum SipMethodBit {
  SIP_METHOD_INVITE = 0x1,
  SIP_METHOD_BYE = 0x2,
  SIP_METHOD_CANCEL = 0x4,
  SIP_METHOD_OPTIONS = 0x8,
  SIP_METHOD_REGISTER = 0x10,
  SIP_METHOD_MESSAGE = 0x20,
  SIP_METHOD_PUBLISH = 0x40,
  SIP_METHOD_INFO = 0x80,
  SIP_METHOD_NOTIFY = 0x100,
  SIP_METHOD_SUBSCRIBE = 0x200,
  SIP_METHOD_REFER = 0x400,
  SIP_METHOD_ACK = 0x800,
  SIP_METHOD_CONF = 0x1000,
  SIP_METHOD_UPDATE = 0x2000,
  SIP_METHOD_PRACK = 0x4000,
  SIP_METHOD_UNSUBSCRIBE = -513,  // every bit but SUBSCRIBE's
} SipMethodBit;

// Type byte of a request record.
typedef enum SipReqType {
  SIPSTK_INVITE = 1,
  SIPSTK_ANSWER = 3,
  SIPSTK_REINVITE = 4,
  SIPSTK_RELEASECALL = 5,
  SIPSTK_OPTIONS = 6,
  SIPSTK_REGISTER = 7,
  SIPSTK_INFO = 8,
  SIPSTK_MESSAGE = 9,
  SIPSTK_PUBLISH = 10,
  SIPSTK_SUBSCRIBE = 11,
  SIPSTK_CONF = 12,
  SIPSTK_BYE = 13,
  SIPSTK_CANCEL = 14,
  SIPSTK_ACK = 15,
  SIPSTK_RESPONSE = 16,
  SIPSTK_REFER = 17,
  SIPSTK_UPDATE = 18,
  SIPSTK_PRACK = 19,
} SipReqType;

// Type byte of an event record.
typedef enum SipAppEvtType {
  SIP_EVT_NONE = 0,
  SIP_EVT_SUCCESS = 1,
  SIP_EVT_RELEASE = 2,
  SIP_EVT_PROVISIONAL = 3,
  SIP_EVT_OPTIONS = 4,
  SIP_EVT_INVITE = 5,
  SIP_EVT_REINVITE = 6,
  SIP_EVT_INFO = 7,
  SIP_EVT_MESSAGE = 8,
  SIP_EVT_NOTIFY = 9,
  SIP_EVT_CONF = 10,
  SIP_EVT_REFER = 11,
  SIP_EVT_REFER_PROGRESS = 12,
  SIP_EVT_UPDATE = 13,
  SIP_EVT_PRACK = 14,
  SIP_EVT_REREQUEST = 15,
  SIP_EVT_OFFER = 16,
} SipAppEvtType;

// Types of the application message box.
typedef enum SipMmMsgType {
  SIP_MM_APP_EVENT = 100,
  SIP_MM_START_RESULT = 104,
  SIP_MM_REG_INDICATION = 105,
  SIP_MM_MEDIA_EVENT = 254,
  SIP_MM_APP_REQUEST = 255,
} SipMmMsgType;

// Codes of the application message box (types 100, 104 and 105).
typedef enum SipMmMsgCode {
  SIP_MM_REG_SUCCESS = 1,
  SIP_MM_REG_FAILURE = 2,
  SIP_MM_REG_NOT_FOUND = 5,
  SIP_MM_REG_UNAUTHORIZED = 6,
  SIP_MM_REG_TIMEOUT = 7,
  SIP_MM_CODE_EVENT = 103,
} SipMmMsgCode;

typedef enum SipCallState {
  SIP_CALL_IDLE = 0,
  SIP_CALL_CALLING = 1,
  SIP_CALL_TRYING = 2,
  SIP_CALL_CONNECTED = 3,
  SIP_CALL_TERMINATING = 4,
  SIP_CALL_TERMINATED = 5,  // the session is free
} SipCallState;

typedef enum SipCallEventSource {
  SIP_SRC_APP_REQUEST = 1,
  SIP_SRC_NETWORK = 2,  // transaction state machine only
  SIP_SRC_PEER_REQUEST = 3,
  SIP_SRC_RESPONSE = 4,
  SIP_SRC_TIMER = 5,
} SipCallEventSource;

typedef enum SipReferState {
  SIP_REFER_NONE = 0,
  SIP_REFER_NOTIFY_RECEIVED = 1,
  SIP_REFER_PLACED_CALL = 2,
  SIP_REFER_ACCEPTED = 4,
} SipReferState;

typedef enum SipDlgState {
  SIP_DLG_TERMINATED = 0,
  SIP_DLG_CONFIRMED = 1,
  SIP_DLG_EARLY = 2,
  SIP_DLG_PROCEED = 3,
  SIP_DLG_OOD = 4,
} SipDlgState;

typedef enum SipDlgDirection {
  SIP_DLG_REQ_SENT = 1,
  SIP_DLG_REQ_RECEIVED = 2,
  SIP_DLG_RSP_RECEIVED = 3,
  SIP_DLG_RSP_SENT = 4,
} SipDlgDirection;

typedef enum SipTransType {
  RVB_SIPSTK_TRANS_CLIINV = 0,
  RVB_SIPSTK_TRANS_CLINONINV = 1,
  RVB_SIPSTK_TRANS_SRVINV = 2,
  RVB_SIPSTK_TRANS_SRVNONINV = 3,
  RVB_SIPSTK_TRANS_ACK = 4,
} SipTransType;

typedef enum SipTransState {
  SIP_TRANS_IDLE = 0,
  SIP_TRANS_CALLING = 1,
  SIP_TRANS_TRYING = 2,
  SIP_TRANS_PROCEEDING = 3,
  SIP_TRANS_COMPLETED = 4,
  SIP_TRANS_CONFIRMED = 5,
  SIP_TRANS_WAITFORACK = 6,
  SIP_TRANS_TERMINATED = 7,  // also a free record
} SipTransState;

// High 16 bits of a transaction timer's kind word; the low 16 bits count its starts.
typedef enum SipTransTimerKind {
  SIP_TIMER_A = 0x10000,
  SIP_TIMER_B = 0x20000,
  SIP_TIMER_D = 0x80000,
  SIP_TIMER_E = 0x100000,
  SIP_TIMER_F = 0x200000,
  SIP_TIMER_G = 0x400000,
  SIP_TIMER_H = 0x800000,
  SIP_TIMER_I = 0x1000000,
  SIP_TIMER_J = 0x2000000,
  SIP_TIMER_K = 0x4000000,
  SIP_TIMER_REFER = 0x8000000,
} SipTransTimerKind;

typedef enum SipSessionTimerKind {
  SIP_STIMER_REFRESH = 1,
  SIP_STIMER_BYE = 2,
  SIP_STIMER_REGISTER = 3,
  SIP_STIMER_SUBSCRIBE = 4,
  SIP_STIMER_CONTACT_EXPIRES = 5,
  SIP_STIMER_CONTACT_RETRY = 6,
  SIP_STIMER_CONTACT_DURATION = 7,
  SIP_STIMER_UNSUBSCRIBE = 8,
  SIP_STIMER_EVENT_REFRESH = 9,
  SIP_STIMER_RING = 10,  // an incoming call rings unanswered for too long
} SipSessionTimerKind;

// Ids of the lines of a message template.
typedef enum SipHeaderId {
  SIP_HDR_START_LINE = 0,
  SIP_HDR_TO = 1,
  SIP_HDR_FROM = 2,
  SIP_HDR_CSEQ = 3,
  SIP_HDR_CALL_ID = 4,
  SIP_HDR_MAX_FORWARDS = 5,
  SIP_HDR_VIA = 6,
  SIP_HDR_CONTACT = 7,
  SIP_HDR_ROUTE = 8,
  SIP_HDR_EXPIRES = 9,
  SIP_HDR_ALLOW = 10,
  SIP_HDR_SUPPORTED = 11,
  SIP_HDR_ACCEPT = 12,
  SIP_HDR_CONTENT_TYPE = 13,
  SIP_HDR_CONTENT_LENGTH = 14,
  SIP_HDR_BODY = 15,
  SIP_HDR_AUTHORIZATION = 16,
  SIP_HDR_EMPTY_LINE = 17,
  SIP_HDR_SIP_IF_MATCH = 18,
  SIP_HDR_EVENT = 19,
  SIP_HDR_DATE = 20,
  SIP_HDR_PARTICIPANT = 21,
  SIP_HDR_REFER_TO = 22,
  SIP_HDR_SUBSCRIPTION_STATE = 23,
  SIP_HDR_ACCEPT_ENCODING = 24,
  SIP_HDR_ACCEPT_LANGUAGE = 25,
  SIP_HDR_SESSION_EXPIRES = 27,
  SIP_HDR_UNSUPPORTED = 28,
  SIP_HDR_TIMESTAMP = 29,
  SIP_HDR_REQUIRE = 30,
  SIP_HDR_RACK = 31,
  SIP_HDR_P_PREFERRED_IDENTITY = 33,
  SIP_HDR_PRIVACY = 35,
  SIP_HDR_SECURITY_VERIFY = 37,
  SIP_HDR_PROXY_REQUIRE = 38,
  SIP_HDR_USER_AGENT = 41,
  SIP_HDR_MIN_SE = 43,
  SIP_HDR_RECORD_ROUTE = 45,
  SIP_HDR_P_ASSERTED_IDENTITY = 46,
} SipHeaderId;

#ifdef __cplusplus
}
#endif

// The VoIP application: registers the user agent, places one voice call at a time, answers
// or declines incoming calls, hangs up, and turns the stack's events of its sessions into
// the internal event codes that reach the dialer.
#pragma once
#include <stdint.h>

#include "app_mngr.h"
#include "sipstk_stack.h"

#ifdef __cplusplus
extern "C" {
#endif

#define IMS_VOIP_APP_TAG "+g.3gpp.csi.voip"
// The caller reported for an incoming INVITE without a remote URI.
#define IMS_VOIP_ANONYMOUS_URI "sip:Anonymous@anonymous.invalid"

enum {
  IMS_VOIP_SLOTS = 10,
  IMS_VOIP_FREE_SESSION = 65535,
  IMS_VOIP_TARGET_BYTES = 352,
};

typedef enum ImsVoIPCallPhase {
  IMS_VOIP_PHASE_NONE = 0,
  IMS_VOIP_PHASE_OUTGOING = 1,
  IMS_VOIP_PHASE_INCOMING = 2,
  IMS_VOIP_PHASE_CONNECTED = 6,
} ImsVoIPCallPhase;

typedef enum ImsVoIPSlotState {
  IMS_VOIP_SLOT_FREE = 0,
  IMS_VOIP_SLOT_DIALLING = 6,
  IMS_VOIP_SLOT_RINGING = 9,
  IMS_VOIP_SLOT_ANSWERED = 10,
  IMS_VOIP_SLOT_CONNECTED = 13,
  IMS_VOIP_SLOT_RELEASING = 14,
} ImsVoIPSlotState;

typedef struct ImsVoIPCallSlot {
  uint16_t session_id;  // IMS_VOIP_FREE_SESSION when free
  ImsVoIPSlotState state;
} ImsVoIPCallSlot;

// Starts the application for a log-in (the password is not kept): 0, or -1.
int ImsVoIPInit(int16_t uaId, const char* publicUri, const char* ownAddress, const char* user, const char* password,
                const char* registrarUri, const char* ownHost, const char* privateId, SipStackContext* stack);
int ImsVoIPSipInit(int16_t uaId, const char* user, SipStackContext* stack, const char* ownAddress);
// The application's entry point on the application-manager thread.
int ImsVoIPAppCallback(int klass, int16_t value, void* payload);
int ImsVoIPProcessRequest(void);
int ImsVoIPSipEventDispatch(int16_t sessionId);

// Request handlers.
int ImsVoIPSipRegister(AppMngrRequest* request);
int ImsVoIPSipDeregister(AppMngrRequest* request);
int ImsVoIPSipMakeCall(AppMngrRequest* request);
int ImsVoIPSipHangUp(void);
int ImsVoIPSipIncomingCallResponse(AppMngrRequest* request);
int ImsVoIPReleaseIdentities(void);

// Releases every call in hand (BYE or CANCEL; 480 to a ringing incoming call): the number of
// calls released.
int ImsVoIPReleaseAllCalls(void);
// The target text that IMSVoIPMakeCall fills.
void ImsVoIPSetTarget(const char* target);
const char* ImsVoIPGetTarget(void);

// A copy of the call state, for tests and traces.
typedef struct ImsVoIPCallView {
  ImsVoIPCallSlot slots[IMS_VOIP_SLOTS];
  int current;  // index of the current slot, -1 when none
  ImsVoIPCallPhase phase;
  int update_sent;
  int ringing_sent;
  int identities_held;  // the copies of the identities the application started with are kept
} ImsVoIPCallView;
void ImsVoIPGetCallView(ImsVoIPCallView* out);

#ifdef __cplusplus
}
#endif

// Dialogs: the two dialog slots of a session, their creation, copy, lookup and release, and
// the dialog layer's dispatch by state and direction.
#pragma once
#include <stdint.h>

#include "sipstk_nwk.h"
#include "sipstk_strutil.h"
#include "sipstk_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// The transport part of a dialog or transaction: the next hop (its host text and endpoint)
// and the reference-counted connection handle; owned by the transport code.
typedef struct SipTransportPart {
  char* host;
  SipNwkEndpoint endpoint;
  SipNwkFd* fd;
} SipTransportPart;

struct SipDlg {
  uint8_t index;  // 0 or 1
  uint8_t state;  // SipDlgState
  uint8_t flags;
  uint32_t local_cseq;
  uint32_t remote_cseq;
  uint32_t rseq;
  char* local_uri;
  char* local_display_name;
  char* remote_uri;
  char* remote_display_name;
  char* remote_target;
  char* called_party_id;
  SipStrList* route_set;
  char* request_uri;
  SipTransportPart transport;  // binding and connection that in-dialog requests reuse
  char* local_tag;
  char* remote_tag;
};

// Creation descriptor; texts are copied.
typedef struct SipDlgParams {
  const char* local_uri;
  const char* local_display_name;
  const char* remote_uri;
  const char* remote_display_name;
  const char* local_tag;
  const char* remote_tag;
  const char* called_party_id;
  uint32_t local_cseq;
  uint32_t remote_cseq;
} SipDlgParams;

typedef int (*SipDlgHandler)(SipSession* session, SipDlg* dialog, uint8_t direction,
                             SipTransaction** trans, msg_t* message);

// Indexed by SipDlgState.
extern const SipDlgHandler g_sipDlgHandlers[SIPSTK_DLG_STATES];

int SIPStack_Dlg_GetFree(SipSession* session, SipDlg** out);
int SIPStack_Dlg_New(SipSession* session, const SipDlgParams* params, SipDlg** dialog);
int SIPStack_Dlg_Copy(SipSession* session, const SipDlg* source, SipDlg** out);
int SIPStack_Dlg_FindByTags(SipSession* session, const char* localTag, const char* remoteTag,
                            SipDlg** out);
int SIPStack_Dlg_FindByRemoteUri(SipSession* session, const char* remoteUri, SipDlg** out);
int SIPStack_Dlg_Release(SipStackContext* stack, int16_t sessionIndex, SipDlg* dialog);

int SIPStack_Dialog_Terminated(SipSession*, SipDlg*, uint8_t, SipTransaction**, msg_t*);
int SIPStack_Dialog_Cnfrm(SipSession*, SipDlg*, uint8_t, SipTransaction**, msg_t*);
int SIPStack_Dialog_Early(SipSession*, SipDlg*, uint8_t, SipTransaction**, msg_t*);
int SIPStack_Dialog_Proceed(SipSession*, SipDlg*, uint8_t, SipTransaction**, msg_t*);
int SIPStack_Dialog_OOD(SipSession*, SipDlg*, uint8_t, SipTransaction**, msg_t*);

#ifdef __cplusplus
}
#endif

// Session timers: refresh and expiry of a call's session, the user agent's REGISTER,
// SUBSCRIBE and UNSUBSCRIBE refreshes, the registration-state contact timers and event
// refreshes. A timer's record holds copies and names its session by index and generation, so
// an expiry after the session was released or reused does nothing.
#include <stdlib.h>
#include <string.h>

#include "qel_trace.h"
#include "sipstk_callfsm.h"
#include "sipstk_request.h"
#include "sipstk_session.h"
#include "sipstk_stack.h"
#include "sipstk_taskmgr.h"
#include "sipstk_util.h"

namespace {

constexpr char kProxyDisplayName[] = "Proxy";

// Relies on the kinds being numbered without a break from SIP_STIMER_REFRESH to SIP_STIMER_RING; a
// kind added outside that range is refused by start, stop and callback alike.
bool valid_kind(uint32_t kind) { return kind >= SIP_STIMER_REFRESH && kind <= SIP_STIMER_RING; }

bool contact_kind(uint32_t kind) {
  return kind >= SIP_STIMER_CONTACT_EXPIRES && kind <= SIP_STIMER_CONTACT_DURATION;
}

// Kinds that belong to the user agent; they outlive the session that started them.
bool ua_kind(uint32_t kind) {
  // The callback runs these kinds even when it finds no session, so their handling must not touch
  // one.
  return kind == SIP_STIMER_REGISTER || kind == SIP_STIMER_SUBSCRIBE || kind == SIP_STIMER_UNSUBSCRIBE;
}

// Where the id of a running timer of this kind is kept; null for kind 9.
SipTimerId* id_place(SipStackContext* stack, SipSession* session, uint16_t uaId,
                     RegInfoContact* contact, uint32_t kind) {
  SipUserAgent* ua = uaId < SIPSTK_MAX_UA ? &stack->ua[uaId] : nullptr;
  switch (kind) {
    case SIP_STIMER_REFRESH: return session ? &session->refresh_timer : nullptr;
    case SIP_STIMER_BYE: return session ? &session->bye_timer : nullptr;
    case SIP_STIMER_RING: return session ? &session->ring_timer : nullptr;
    case SIP_STIMER_REGISTER: return ua ? &ua->register_timer : nullptr;
    case SIP_STIMER_SUBSCRIBE: return ua ? &ua->subscribe_timer : nullptr;
    case SIP_STIMER_UNSUBSCRIBE: return ua ? &ua->unsubscribe_timer : nullptr;
    case SIP_STIMER_CONTACT_EXPIRES:
    case SIP_STIMER_CONTACT_RETRY:
    case SIP_STIMER_CONTACT_DURATION:
      // The first contact kind has offset 0, so timer_ids must follow the order of the contact
      // kinds.
      return contact ? &contact->timer_ids[kind - SIP_STIMER_CONTACT_EXPIRES] : nullptr;
    default: return nullptr;
  }
}

// Finds the contact again by its id text, because the list may have changed since the timer
// started. Contacts without an id are passed over and the first match wins; null means nothing is
// left to refresh.
RegInfoContact* find_contact(SipSession* session, const char* id) {
  if (!session->reginfo || !id) return nullptr;
  for (RegInfoRegistration* r = session->reginfo->registrations; r; r = r->next)
    for (RegInfoContact* c = r->contacts; c; c = c->next)
      if (c->id && strcmp(c->id, id) == 0) return c;
  return nullptr;
}

void expired(void* context) { SIPStack_Session_TimerCallback(static_cast<SipSessionTimerInfo*>(context)); }
void released(void* context) { SIPStack_Session_TimerFree(static_cast<SipSessionTimerInfo*>(context)); }

// The place of the expired timer is cleared only while it still names this timer.
void clear_place(SipTimerId* place, SipTimerId id) {
  // If timer 7 expires while the place already holds 9, the newer timer 9 stays recorded and can
  // still be stopped. Zero stands for no timer.
  if (place && *place == id) *place = 0;
}

// Registers the contact's URI again with the request URI and expiry kept from the user agent's
// last REGISTER. The range check comes first because ua_id indexes the user agent array.
void register_contact(SipStackContext* stack, SipSession* session, RegInfoContact* contact) {
  if (session->ua_id >= SIPSTK_MAX_UA) return;
  SipUserAgent* ua = &stack->ua[session->ua_id];
  SipAppMsg request{};
  int result = 0;
  char proxy[sizeof kProxyDisplayName];
  memcpy(proxy, kProxyDisplayName, sizeof proxy);
  QEL_SipStack_ReqReg(stack, &request, &result, nullptr, session->ua_id, ua->reg_request_uri, proxy, 0,
                      contact->uri, -1, -1, ua->reg_expires, 1);
}

}  // namespace

extern "C" {

// The meaning of `target` depends on the kind: a dialog for refresh, BYE and ring, a contact for
// the contact kinds. Without a session it carries the user agent number instead. `item` and
// `event` are read only for an event refresh. On success the timer module holds the record until
// expiry or release.
int SIPStack_Session_StartTimer(SipSession* session, void* item, void* target, const char* event,
                                uint32_t ms, uint32_t kind) {
  if (!valid_kind(kind)) return SIPSTK_BAD_ARGUMENT;
  SipStackContext* stack = session && session->stack ? session->stack : SIPStack_MM_GetStack();
  auto* info = static_cast<SipSessionTimerInfo*>(calloc(1, sizeof(SipSessionTimerInfo)));
  if (!info) return SIPSTK_FAILURE;
  info->stack = stack;
  // An index of -1 makes the callback skip the session lookup; otherwise index and generation
  // together identify the session.
  info->session_index = session ? session->index : -1;
  info->generation = session ? session->generation : 0;
  // Without a session the pointer value itself is the number: a target of 2 means user agent 2,
  // and nothing is dereferenced.
  info->ua_id = session ? session->ua_id : static_cast<uint16_t>(reinterpret_cast<uintptr_t>(target));
  info->dialog_index = SIPSTK_NO_DIALOG;
  info->kind = kind;
  info->interval = ms;
  RegInfoContact* contact = nullptr;
  if (kind == SIP_STIMER_REFRESH || kind == SIP_STIMER_BYE || kind == SIP_STIMER_RING) {
    // The index is kept, not the pointer, so the callback takes the dialog from the session it has
    // just checked.
    if (target) info->dialog_index = static_cast<SipDlg*>(target)->index;
  } else if (contact_kind(kind)) {
    contact = static_cast<RegInfoContact*>(target);
    // A contact without an id could not be found again at expiry, so no timer is started for it.
    if (!contact || !contact->id || !(info->contact_id = SIPStack_StrDup(contact->id))) {
      SIPStack_Session_TimerFree(info);
      return SIPSTK_FAILURE;
    }
  } else if (kind == SIP_STIMER_EVENT_REFRESH) {
    // The method is reduced to its id here, so the message itself is not needed when the timer
    // expires.
    info->method = SIPStack_GetSIPMethod_ID(SIPStack_MessageMethod(static_cast<const msg_t*>(item)));
    info->event_text = SIPStack_StrDup(event);
  }
  SipTimerRecord record{info, static_cast<int32_t>(ms), 0, expired, released};
  int result = SIPStack_Timer_Request(stack->timer, &record, SIP_TIMER_START);
  if (result != 0) {
    // Refused: no callback will run, the record is ours to free.
    SIPStack_Session_TimerFree(info);
    return result;
  }
  // The id is known only once the request is accepted; the callback compares it with the stored
  // one before clearing that.
  info->timer_id = record.id;
  QEL_TRACE(SIPSTK_TRACE_INFO, "#### Timer started with value = %lu : %d\n", (unsigned long)ms, (int)kind);
  // StopTimer finds the timer through this stored id. An event refresh has no place, so it cannot
  // be stopped by kind.
  if (SipTimerId* place = id_place(stack, session, info->ua_id, contact, kind)) *place = record.id;
  QEL_TRACE(SIPSTK_TRACE_INFO, "#### timer id is %ld\n", (long)record.id);
  return SIPSTK_OK;
}

// Stops the timer whose id is stored for this kind; `contact` matters only for the contact kinds.
// User agent timers are reached through the session's ua_id, so they too need a session here.
int SIPStack_Session_StopTimer(SipSession* session, void* contact, uint32_t kind) {
  if (!valid_kind(kind)) {
    QEL_TRACE(SIPSTK_TRACE_ERROR, "####  property not correct, cannot stop timer; prop value = %lu\n",
              (unsigned long)kind);
    return SIPSTK_BAD_ARGUMENT;
  }
  if (!session || kind == SIP_STIMER_EVENT_REFRESH) return SIPSTK_OK;
  SipStackContext* stack = session->stack ? session->stack : SIPStack_MM_GetStack();
  SipTimerId* place = id_place(stack, session, session->ua_id, static_cast<RegInfoContact*>(contact), kind);
  // Stopping a timer that is not running counts as success, so callers need not check first.
  if (!place || *place == 0) return SIPSTK_OK;
  SipTimerRecord record{};
  // The id alone identifies the timer to stop. The info record is not freed here; its release
  // function was handed over at start.
  record.id = *place;
  int result = SIPStack_Timer_Request(stack->timer, &record, SIP_TIMER_STOP);
  QEL_TRACE(SIPSTK_TRACE_INFO, "####  stopped session timer %ld\n", (long)*place);
  *place = 0;
  return result;
}

// Takes ownership of `info`: every path with a record frees it, so the caller must not use it
// afterwards. SIPSTK_OK says only that the expiry was dealt with, even if the session was gone or
// the stack stopped.
int SIPStack_Session_TimerCallback(SipSessionTimerInfo* info) {
  if (!info) return SIPSTK_FAILURE;
  if (!valid_kind(info->kind)) {
    QEL_TRACE(SIPSTK_TRACE_ERROR, "#### %s\n", "call back not done");
    SIPStack_Session_TimerFree(info);
    return SIPSTK_FAILURE;
  }
  SipStackContext* stack = info->stack;
  if (SIPStack_Lock(stack)) {
    SipSession* session = nullptr;
    // A timer started at generation 4 finds no session if the slot is now at generation 5.
    if (info->session_index >= 0 &&
        SIPStack_Session_FindByIndex(stack, static_cast<uint16_t>(info->session_index), &session) == 0 &&
        session->generation != info->generation)
      session = nullptr;  // released and taken again since the timer started
    SipDlg* dialog = session && info->dialog_index < SIPSTK_MAX_DIALOGS ? &session->dialogs[info->dialog_index] : nullptr;
    uint32_t kind = info->kind;
    // Kinds other than the user agent's need a live session. This also lets find_contact below use
    // the session without a null check.
    if (ua_kind(kind) || session) {
      SipTimerId* place = nullptr;
      RegInfoContact* contact = contact_kind(kind) ? find_contact(session, info->contact_id) : nullptr;
      place = id_place(stack, session, info->ua_id, contact, kind);
      // Done before the handler runs, so that a handler stopping or restarting this kind does not
      // meet the expired id.
      clear_place(place, info->timer_id);
      switch (kind) {
        case SIP_STIMER_REFRESH:
          QEL_TRACE(SIPSTK_TRACE_INFO, "#### call back called for REFRESH of time %lu\n", (unsigned long)info->interval);
          SIPStack_reRequest(session, dialog, "UPDATE", SIP_METHOD_UPDATE);
          break;
        case SIP_STIMER_BYE:
          QEL_TRACE(SIPSTK_TRACE_INFO, "####  call back called for BYE of time %lu\n", (unsigned long)info->interval);
          SIPStack_reRequest(session, dialog, "BYE", SIP_METHOD_BYE);
          break;
        case SIP_STIMER_RING: SIPStack_CallFsm_RingTimeout(stack, session, dialog); break;
        // The user agent kinds pass the info record rather than the session, which may be null
        // here.
        case SIP_STIMER_REGISTER: SIPStack_Session_ReIssue(info, "REGISTER", SIP_METHOD_REGISTER); break;
        case SIP_STIMER_SUBSCRIBE: SIPStack_Session_ReIssue(info, "SUBSCRIBE", SIP_METHOD_SUBSCRIBE); break;
        case SIP_STIMER_UNSUBSCRIBE: SIPStack_Session_ReIssue(info, "UNSUBSCRIBE", SIP_METHOD_UNSUBSCRIBE); break;
        case SIP_STIMER_EVENT_REFRESH: {
          char name[16] = "";
          SIPStack_GetSIPMethod_FromID(static_cast<int32_t>(info->method), name);
          // A non-zero result means the request was not issued again this way; the same method is
          // then sent through the session and its dialog.
          if (SIPStack_Session_ReIssue(info, name, static_cast<int32_t>(info->method)) != 0)
            SIPStack_reRequest(session, dialog, name, static_cast<int32_t>(info->method));
          break;
        }
        default:
          // The contact kinds arrive here and share one action. A contact that has left the list
          // gets no REGISTER.
          if (contact) register_contact(stack, session, contact);
          break;
      }
      QEL_TRACE(SIPSTK_TRACE_INFO, "#### call back done: time = %lu\n", (unsigned long)info->interval);
    }
    SIPStack_Unlock(stack);
  }
  // Freed only after the last use of its fields, and also when the lock was refused because the
  // stack is stopped.
  SIPStack_Session_TimerFree(info);
  return SIPSTK_OK;
}

// Also takes half-built records: calloc left the unset texts null, which free accepts.
void SIPStack_Session_TimerFree(SipSessionTimerInfo* info) {
  if (!info) return;
  free(info->contact_id);
  free(info->event_text);
  free(info);
}

}  // extern "C"

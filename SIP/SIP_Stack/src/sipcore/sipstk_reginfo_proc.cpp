// Registration-state documents (RFC 3680): the checks of a received document and the timers
// that register our own contact again before the network's view of it runs out.
#include "sipstk_reginfo_proc.h"

#include <string.h>
#include <strings.h>

#include "qel_trace.h"
#include "sipstk_session.h"
#include "sipstk_stack.h"
#include "sipstk_util.h"

namespace {

constexpr const char* kDocStates[] = {"full", "partial"};
constexpr const char* kRegStates[] = {"init", "active", "terminated"};
constexpr const char* kContactStates[] = {"active", "terminated"};
constexpr const char* kContactEvents[] = {"registered", "created",     "refreshed",
                                          "shortened",  "expired",     "deactivated",
                                          "probation",  "unregistered", "rejected"};

template <size_t N>
bool allowed(const char* value, const char* const (&set)[N]) {
  for (const char* entry : set)
    if (strcmp(value, entry) == 0) return true;
  return false;
}

bool fail(const char* format, int number = 0) {
  QEL_TRACE(SIPSTK_TRACE_ERROR, format, number);
  QEL_TRACE(SIPSTK_TRACE_ERROR, "\n");
  return false;
}

bool contact_valid(const RegInfoContact* c, int number) {
  bool ok = true;
  if (!c->id) ok = fail("contact %d: null id", number);
  if (!c->state) ok = fail("contact %d: null state", number);
  else if (!allowed(c->state, kContactStates)) ok = fail("contact %d: invalid state", number);
  if (!c->event) return fail("contact %d: null event", number);
  if (!allowed(c->event, kContactEvents)) ok = fail("contact %d: invalid event", number);
  const bool probation = strcmp(c->event, "probation") == 0;
  if (strcmp(c->event, "shortened") == 0 && c->expires == 0)
    ok = fail("contact %d: event is shortened, but expires not present", number);
  if (probation && c->retry_after == 0)
    ok = fail("contact %d: event is probation, but retry-after not present", number);
  if (!probation && c->retry_after != 0)
    ok = fail("contact %d: event is not probation, but retry-after is present", number);
  return ok;
}

bool registration_valid(const RegInfoRegistration* r, int number) {
  bool ok = true;
  if (!r->aor) ok = fail("registration %d: null aor", number);
  if (!r->id) ok = fail("registration %d: null id", number);
  if (!r->state) ok = fail("registration %d: null state", number);
  else if (!allowed(r->state, kRegStates)) ok = fail("registration %d: invalid state", number);
  const RegInfoContact* c = r->contacts;
  for (uint32_t i = 0; i < r->contact_count && c; ++i, c = c->next)
    if (!contact_valid(c, static_cast<int>(i + 1))) ok = false;
  return ok;
}

// A contact is ours when its URI reaches one of the stack's listeners (address and port).
bool own_contact(SipStackContext* stack, const RegInfoContact* contact) {
  if (!contact->uri || !contact->id) return false;
  SipUriDest dest{};
  dest.flags = SIP_URI_TCP;  // non-zero: compare the text, do not resolve the host
  if (Util_ParseSIPURI(contact->uri, &dest) != 0) return false;
  bool ours = false;
  for (SipNwkFd* listener : stack->listeners) {
    if (!listener || !dest.host) continue;
    if (strcasecmp(listener->endpoint.address, dest.host) == 0 &&
        listener->endpoint.port == dest.endpoint.port)
      ours = true;
  }
  Util_FreeURIDest(&dest);
  return ours;
}

struct ContactTimer {
  uint32_t kind;
  uint32_t RegInfoContact::*value;
  uint32_t msPerSecond;
};
constexpr ContactTimer kContactTimers[] = {
    {SIP_STIMER_CONTACT_EXPIRES, &RegInfoContact::expires, 750},
    {SIP_STIMER_CONTACT_RETRY, &RegInfoContact::retry_after, 1000},
    {SIP_STIMER_CONTACT_DURATION, &RegInfoContact::duration_registered, 750},
};

constexpr uint32_t kMaxTimerMs = 0x7FFFFFFF;

}  // namespace

extern "C" {

int SIPStack_RegInfo_Validate(RegInfo* info) {
  QEL_TRACE(SIPSTK_TRACE_INFO, "#### %s\n", "Validating");
  if (!info) return SIPSTK_FAILURE;
  bool ok = true;
  if (info->version == 0) ok = fail("reginfo: version 0");
  if (!info->state) ok = fail("reginfo: null state");
  else if (!allowed(info->state, kDocStates)) ok = fail("reginfo: invalid state");
  const RegInfoRegistration* r = info->registrations;
  for (uint32_t i = 0; i < info->registration_count && r; ++i, r = r->next)
    if (!registration_valid(r, static_cast<int>(i + 1))) ok = false;
  return ok ? SIPSTK_OK : SIPSTK_FAILURE;
}

int SIPStack_RegInfo_Process(RegInfo* info, SipSession* session) {
  if (!session || SIPStack_RegInfo_Validate(info) != 0) {
    QEL_TRACE(SIPSTK_TRACE_ERROR, "#### %s\n", "Validation Failed");
    return SIPSTK_FAILURE;
  }
  QEL_TRACE(SIPSTK_TRACE_INFO, "#### %s\n", "Validation Successful");
  SipStackContext* stack = session->stack;
  for (RegInfoRegistration* r = info->registrations; r; r = r->next) {
    for (RegInfoContact* c = r->contacts; c; c = c->next) {
      // Only our own binding is re-registered; other devices' contacts arm nothing.
      if (!stack || !own_contact(stack, c)) continue;
      for (const ContactTimer& timer : kContactTimers) {
        const uint64_t value = c->*timer.value;
        if (value == 0) continue;
        // A peer's value is bounded to what a timer holds (a few weeks).
        const uint64_t ms = value * timer.msPerSecond;
        SIPStack_Session_StopTimer(session, c, timer.kind);
        SIPStack_Session_StartTimer(session, nullptr, c, nullptr,
                                    ms > kMaxTimerMs ? kMaxTimerMs : static_cast<uint32_t>(ms),
                                    timer.kind);
      }
    }
  }
  QEL_TRACE(SIPSTK_TRACE_INFO, "#### %s\n", "Processing Successful");
  return SIPSTK_OK;
}

int SIPStack_RegInfo_StopTimers(RegInfo* info, SipSession* session) {
  if (!info || !session) return SIPSTK_OK;
  for (RegInfoRegistration* r = info->registrations; r; r = r->next)
    for (RegInfoContact* c = r->contacts; c; c = c->next)
      for (const ContactTimer& timer : kContactTimers)
        if (c->timer_ids[timer.kind - SIP_STIMER_CONTACT_EXPIRES] != 0)
          SIPStack_Session_StopTimer(session, c, timer.kind);
  return SIPSTK_OK;
}

}  // extern "C"

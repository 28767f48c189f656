// The lapse of a registration: a binding granted for N seconds ends N seconds after the 2xx
// that granted it, unless a later 2xx renews it first. A refresh that times out moves on to the
// next proxy address without a word to the application; once the binding has ended, though,
// the application hears that the registration failed, once, and the refreshes and the
// fail-over go on as before. A REGISTER still under way then is over: it times out there and
// then (the fail-over's next REGISTER has a CSeq of its own), for a registrar that answers its
// later re-sends would refuse them as old.
#include <stdlib.h>

#include "qel_trace.h"
#include "sipstk_msgq.h"
#include "sipstk_recv.h"
#include "sipstk_stack.h"
#include "sipstk_taskmgr.h"
#include "sipstk_uac.h"

namespace {

// The expiry callback's context: which binding timer it is.
struct BindingTimer {
  SipStackContext* stack;
  uint16_t ua_id;
  SipTimerId id;
};

void released(void* context) { free(context); }

// Times out now every REGISTER of the user agent that still waits for its final answer, as
// its timer F would (caller holds the stack mutex, which is recursive).
void end_registers(SipStackContext* stack, uint16_t uaId) {
  for (SipSession& session : stack->sessions) {
    if (session.index < 0 || session.ua_id != uaId) continue;
    for (SipTransaction& t : session.transactions) {
      const uint32_t state = t.state;
      if (t.method != SIP_METHOD_REGISTER || (t.flags & 0x7) != RVB_SIPSTK_TRANS_CLINONINV ||
          (state != SIP_TRANS_TRYING && state != SIP_TRANS_PROCEEDING) || t.timer2 == 0)
        continue;
      auto* info = static_cast<SipTransTimerInfo*>(calloc(1, sizeof(SipTransTimerInfo)));
      if (!info) continue;
      *info = SipTransTimerInfo{stack, session.index, t.id, 255, SIP_TIMER_F | 1, 0, t.timer2};
      QEL_TRACE(SIPSTK_TRACE_INFO, "SIP Core: REGISTER of user agent %u ends with its binding\n", uaId);
      SIPStack_Trans_TimerCallback(info);  // frees info
    }
  }
}

void lapsed(void* context) {
  auto* timer = static_cast<BindingTimer*>(context);
  SipStackContext* stack = timer->stack;
  bool current = false;
  if (SIPStack_Lock(stack)) {
    SipUserAgent* ua = &stack->ua[timer->ua_id];
    // A binding renewed or removed since this timer started has a newer timer or none.
    current = ua->aor && ua->binding_timer == timer->id;
    if (current) ua->binding_timer = 0;
    SIPStack_Unlock(stack);
  }
  if (current) {
    QEL_TRACE(SIPSTK_TRACE_ERROR, "SIP Core: registration of user agent %u lapsed\n", timer->ua_id);
    SipMmAppEvent notice{};
    notice.session_id = -1;
    notice.ua_id = timer->ua_id;
    SIPStack_MM_PushEvt(SIP_MM_REG_INDICATION, SIP_MM_REG_FAILURE, &notice, sizeof notice);
    if (SIPStack_Lock(stack)) {
      end_registers(stack, timer->ua_id);
      SIPStack_Unlock(stack);
    }
  }
  free(timer);
}

}  // namespace

extern "C" {

int SIPStack_Binding_Stop(SipStackContext* stack, uint16_t uaId) {
  if (!stack || uaId >= SIPSTK_MAX_UA) return SIPSTK_FAILURE;
  SipUserAgent* ua = &stack->ua[uaId];
  if (ua->binding_timer == 0) return SIPSTK_OK;
  SipTimerRecord record{};
  record.id = ua->binding_timer;
  ua->binding_timer = 0;
  return stack->timer ? SIPStack_Timer_Request(stack->timer, &record, SIP_TIMER_STOP) : 0;
}

int SIPStack_Binding_Granted(SipStackContext* stack, uint16_t uaId, uint32_t seconds) {
  if (!stack || uaId >= SIPSTK_MAX_UA) return SIPSTK_FAILURE;
  SIPStack_Binding_Stop(stack, uaId);
  if (seconds == 0 || !stack->timer) return SIPSTK_OK;
  auto* timer = static_cast<BindingTimer*>(calloc(1, sizeof(BindingTimer)));
  if (!timer) return SIPSTK_FAILURE;
  timer->stack = stack;
  timer->ua_id = uaId;
  constexpr uint32_t kMaxSeconds = 0x7FFFFFFF / 1000;
  const int32_t ms = static_cast<int32_t>(seconds > kMaxSeconds ? 0x7FFFFFFF : seconds * 1000);
  SipTimerRecord record{timer, ms, 0, lapsed, released};
  if (SIPStack_Timer_Request(stack->timer, &record, SIP_TIMER_START) != 0) {
    free(timer);  // refused: no callback will run
    return SIPSTK_FAILURE;
  }
  timer->id = record.id;
  stack->ua[uaId].binding_timer = record.id;
  QEL_TRACE(SIPSTK_TRACE_INFO, "SIP Core: binding of user agent %u runs for %u s\n", uaId, seconds);
  return SIPSTK_OK;
}

}  // extern "C"

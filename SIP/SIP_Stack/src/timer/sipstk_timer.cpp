// SIP timer service. The ring keeps delays as deltas (the head's from the reference time,
// every other from the timer before it). Before the head's delay is used for arming or
// expiry it is brought up to date with the time elapsed since the reference, so a timer
// expires only when it is due: a tick that comes early (a stale WM_TIMER) re-arms, and a
// stopped head leaves the next timer its true remaining time.
//
// The ring holds the 15 earliest timers. A start that finds it full is not dropped (its
// owner would wait for an expiry that never comes: a transaction that is never freed holds
// its session for good); the latest timers wait in a list sorted by their due time and move
// into the ring as places free, so every timer still expires when it is due.
#include "sipstk_timer.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <new>
#include <thread>
#include <unordered_map>

#include "qel_platform.h"
#include "qel_trace.h"
#include "sipstk_queue.h"

namespace {

constexpr uint32_t kMinArmMs = 10;

SipTimerContext g_timerContext;
HANDLE g_timerLock = INVALID_HANDLE_VALUE;
SipTimerId g_nextId = 100;
uint32_t g_reference = 0;  // tick at which the head's delay counts from
std::atomic<HWND> g_timerWnd{0};
// The service is open between Sys_Init and Sys_Release; every entry point counts itself in
// `g_users` so that the release waits for threads still inside.
std::atomic<bool> g_open{false};
std::atomic<int> g_users{0};
// The context passed to Sys_Init: the one the window timer's expiry works on.
std::atomic<SipTimerContext*> g_active{nullptr};

// A timer waiting for a place in the full ring, with its due tick. Sorted by due time; timers
// due at the same tick keep the order in which they were started. Guarded by the timer lock.
struct WaitingTimer {
  SipTimerRecord record;
  uint32_t due;
  WaitingTimer* next;
  WaitingTimer* prev;
};
WaitingTimer* g_waiting = nullptr;
// The last waiting timer: a new timer is mostly due after every other (the same kind of timer
// started later), so it goes there without a walk of the list.
WaitingTimer* g_waitingLast = nullptr;
// The waiting timers by id. A flood leaves tens of thousands waiting, and every transaction
// that ends stops its timers, mostly ones that have already expired and are nowhere: a walk
// of the list for each stop would take the scheduler thread's whole time.
std::unordered_map<SipTimerId, WaitingTimer*> g_waitingById;
// A waiting timer the index could not take (no memory): stops then walk the list as well,
// until it is empty.
bool g_waitingUnindexed = false;

// Links `node` into the waiting list before `at` (null: at its end) and into the index.
void link_waiting(WaitingTimer* node, WaitingTimer* at) {
  node->next = at;
  node->prev = at ? at->prev : g_waitingLast;
  (node->prev ? node->prev->next : g_waiting) = node;
  (at ? at->prev : g_waitingLast) = node;
  try {
    g_waitingById[node->record.id] = node;
  } catch (const std::bad_alloc&) {
    g_waitingUnindexed = true;
  }
}

void unlink_waiting(WaitingTimer* node) {
  (node->prev ? node->prev->next : g_waiting) = node->next;
  (node->next ? node->next->prev : g_waitingLast) = node->prev;
  g_waitingById.erase(node->record.id);
  if (g_waiting) return;
  g_waitingUnindexed = false;
  // The index of a flood's timers goes back to the heap once the last has left the list.
  if (g_waitingById.bucket_count() > 1024) std::unordered_map<SipTimerId, WaitingTimer*>().swap(g_waitingById);
}

// Whether tick `a` lies before tick `b` (the tick count wraps).
bool before(uint32_t a, uint32_t b) { return (int32_t)(a - b) < 0; }

struct ServiceUse {
  bool entered;
  ServiceUse() {
    g_users.fetch_add(1);
    entered = g_open.load();
    if (!entered) g_users.fetch_sub(1);
  }
  ~ServiceUse() { leave(); }
  void leave() {
    if (entered) g_users.fetch_sub(1);
    entered = false;
  }
};

uint8_t next_slot(uint8_t i) { return (uint8_t)((i + 1) % SIP_TIMER_SLOTS); }
uint8_t prev_slot(uint8_t i) { return (uint8_t)((i + SIP_TIMER_SLOTS - 1) % SIP_TIMER_SLOTS); }
bool ring_empty(const SipTimerContext* ctx) { return ctx->head == ctx->tail; }
bool ring_full(const SipTimerContext* ctx) { return next_slot(ctx->tail) == ctx->head; }

void clear_slot(SipTimerRecord* slot) {
  memset(slot, 0, sizeof(*slot));
  slot->id = SIP_TIMER_FREE_ID;
}

// Arms window timer 128 with `ms` and makes `now` the reference time.
void arm(uint32_t ms, uint32_t now) {
  g_reference = now;
  qel_timer_set(SIPSTACK_OS_TIMER_ID, ms, 0, nullptr);
}

// Brings the head's delay up to `now`: afterwards it is the time left (negative: overdue).
void rebase(SipTimerContext* ctx, uint32_t now) {
  if (ring_empty(ctx)) return;
  ctx->st_timer_q[ctx->head].timeout -= (int32_t)(now - g_reference);
  g_reference = now;
}

// Moves the slots from `from` up to the last timer one place towards the tail.
void open_gap(SipTimerContext* ctx, uint8_t from) {
  for (uint8_t j = ctx->tail; j != from; j = prev_slot(j)) ctx->st_timer_q[j] = ctx->st_timer_q[prev_slot(j)];
  ctx->tail = next_slot(ctx->tail);
}

void store(SipTimerContext* ctx, uint8_t at, const SipTimerRecord* record, int32_t delay) {
  ctx->st_timer_q[at] = *record;
  ctx->st_timer_q[at].timeout = delay;
}

// Puts a timer into the ring (not full) in expiry order, `timeout` ms from `now`.
void insert(SipTimerContext* ctx, const SipTimerRecord* record, int32_t timeout, uint32_t now) {
  if (ring_empty(ctx)) {
    QEL_TRACE(QEL_TRACE_LEVEL_DETAIL, "SIPTimer : Start a new timer Task again \n");
    store(ctx, ctx->tail, record, timeout);
    ctx->tail = next_slot(ctx->tail);
    arm(timeout ? (uint32_t)timeout : kMinArmMs, now);
    return;
  }
  rebase(ctx, now);
  SipTimerRecord* head = &ctx->st_timer_q[ctx->head];
  if (timeout < head->timeout) {
    uint8_t at = ctx->head;
    open_gap(ctx, at);
    ctx->st_timer_q[next_slot(at)].timeout -= timeout;
    store(ctx, at, record, timeout);
    SIPStack_Timer_OsStop();
    arm(timeout ? (uint32_t)timeout : kMinArmMs, now);
    return;
  }
  int32_t rest = timeout;
  for (uint8_t i = ctx->head;;) {
    rest -= ctx->st_timer_q[i].timeout;
    uint8_t next = next_slot(i);
    if (next == ctx->tail) {
      store(ctx, next, record, rest);
      ctx->tail = next_slot(ctx->tail);
      return;
    }
    if (rest < ctx->st_timer_q[next].timeout) {
      open_gap(ctx, next);
      ctx->st_timer_q[next_slot(next)].timeout -= rest;
      store(ctx, next, record, rest);
      return;
    }
    i = next;
  }
}

// Adds a timer to the waiting list after every timer due at or before `due`.
void add_waiting(WaitingTimer* node) {
  if (!g_waiting || !before(node->due, g_waitingLast->due)) {
    link_waiting(node, nullptr);
    return;
  }
  WaitingTimer* at = g_waiting;
  while (at && !before(node->due, at->due)) at = at->next;
  link_waiting(node, at);
}

// A start that finds the ring full. When the new timer is due before the ring's last one,
// that last one gives up its place and waits instead; otherwise the new timer waits. False
// when there is no memory for the wait.
bool wait_for_place(SipTimerContext* ctx, const SipTimerRecord* record, int32_t timeout, uint32_t now) {
  auto* node = static_cast<WaitingTimer*>(calloc(1, sizeof(WaitingTimer)));
  if (!node) return false;
  rebase(ctx, now);
  int32_t lastDue = 0;
  for (uint8_t i = ctx->head; i != ctx->tail; i = next_slot(i)) lastDue += ctx->st_timer_q[i].timeout;
  if (timeout < lastDue) {
    uint8_t last = prev_slot(ctx->tail);
    node->record = ctx->st_timer_q[last];
    node->due = now + (uint32_t)lastDue;
    // It was due no later than any waiting timer, and started before those due with it.
    link_waiting(node, g_waiting);
    clear_slot(&ctx->st_timer_q[last]);
    ctx->tail = last;
    insert(ctx, record, timeout, now);
  } else {
    node->record = *record;
    node->due = now + (uint32_t)timeout;
    add_waiting(node);
  }
  QEL_TRACE(QEL_TRACE_LEVEL_INFO, "SIPTimer : timer %u waits for a place\n", node->record.id);
  return true;
}

// Moves waiting timers into the places the ring has free, earliest first.
void refill(SipTimerContext* ctx, uint32_t now) {
  while (g_waiting && !ring_full(ctx)) {
    WaitingTimer* node = g_waiting;
    unlink_waiting(node);
    int32_t left = (int32_t)(node->due - now);
    insert(ctx, &node->record, left < 0 ? 0 : left, now);
    free(node);
  }
}

// Takes the waiting timer with this id out of the list; false when none has it.
bool take_waiting(SipTimerId id, SipTimerRecord* out) {
  const auto found = g_waitingById.find(id);
  WaitingTimer* node = found != g_waitingById.end() ? found->second : nullptr;
  for (WaitingTimer* at = g_waitingUnindexed && !node ? g_waiting : nullptr; at && !node; at = at->next)
    if (at->record.id == id) node = at;
  if (!node) return false;
  unlink_waiting(node);
  *out = node->record;
  free(node);
  return true;
}

// Takes the head when it was due at `start` (re-arming for the next one) into `out`; false when
// the ring is empty or its head is due later, the platform timer then armed for it.
bool take_due(SipTimerContext* ctx, uint32_t start, SipTimerRecord* out, uint8_t* index) {
  if (ring_empty(ctx)) return false;
  uint32_t now = qel_get_tick_count();
  rebase(ctx, now);
  int32_t left = ctx->st_timer_q[ctx->head].timeout;
  if (left + (int32_t)(now - start) > 0) {
    // Not due at this tick (an early or stale tick, or a timer that fell due while the tick's
    // callbacks ran): armed for its own time, at least one tick ahead.
    arm(left > 0 ? (uint32_t)left : kMinArmMs, now);
    return false;
  }
  *index = ctx->head;
  *out = ctx->st_timer_q[ctx->head];
  clear_slot(&ctx->st_timer_q[ctx->head]);
  ctx->head = next_slot(ctx->head);
  if (!ring_empty(ctx)) {
    // The next delay counts from the expired timer's deadline, which may lie in the past.
    int32_t next = ctx->st_timer_q[ctx->head].timeout += left;
    arm(next > 0 ? (uint32_t)next : kMinArmMs, now);
  }
  refill(ctx, now);
  return true;
}

}  // namespace

extern "C" {

SipTimerContext* SIPStack_MM_GetTimerCtx(void) { return &g_timerContext; }

int qel_set_wnd_handle(HWND hwnd) {
  g_timerWnd = hwnd;
  return 0;
}

int qel_timer_set(UINT_PTR id, UINT milliseconds, int, TIMERPROC proc) {
  if (id == 0) return -1;
  return SetTimer(g_timerWnd, id, milliseconds, proc) ? 0 : -1;
}

int qel_timer_kill(UINT_PTR id) {
  if (id == 0) return -1;
  return KillTimer(g_timerWnd, id) ? 0 : -1;
}

int SIPStack_Timer_OsStart(uint32_t milliseconds) {
  g_reference = qel_get_tick_count();
  return qel_timer_set(SIPSTACK_OS_TIMER_ID, milliseconds, 0, nullptr);
}

int SIPStack_Timer_OsStop(void) { return qel_timer_kill(SIPSTACK_OS_TIMER_ID); }

int SIPStack_Timer_Lock(void) { return qel_mutex_lock(&g_timerLock); }
int SIPStack_Timer_Unlock(void) { return qel_mutex_unlock(&g_timerLock); }

int SIPStack_Timer_Sys_Init(SipTimerContext* ctx) {
  if (!ctx) return SIP_TIMER_FAILED;
  QEL_TRACE(QEL_TRACE_LEVEL_DETAIL, "SIPTimer: Enter SIPStack_Timer_Sys_Init()\n");
  if (g_open.load()) {
    QEL_TRACE(QEL_TRACE_LEVEL_ERROR, "SIPStack_Timer_Sys_Init: %s\n", "timer service already running");
    return SIP_TIMER_FAILED;
  }
  if (qel_mutex_create(&g_timerLock) != 0) return SIP_TIMER_FAILED;
  ctx->head = ctx->tail = 0;
  ctx->ptrst_pendq = nullptr;
  for (auto& slot : ctx->st_timer_q) clear_slot(&slot);
  g_nextId = 100;
  g_reference = qel_get_tick_count();
  g_active = ctx;
  g_open = true;
  QEL_TRACE(QEL_TRACE_LEVEL_DETAIL, "SIPTimer: Exit SIPStack_Timer_Init()\n");
  return SIP_TIMER_OK;
}

int SIPStack_Timer_Sys_Release(SipTimerContext* ctx) {
  if (!ctx) return SIP_TIMER_OK;
  QEL_TRACE(QEL_TRACE_LEVEL_DETAIL, "SIPTimer: Enter SIPStack_Timer_Sys_Release()\n");
  if (ctx != g_active.load() || !g_open.exchange(false)) return SIP_TIMER_OK;
  // Real time, not the device clock: a test may hold the device clock still.
  while (g_users.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  SIPStack_Timer_OsStop();
  for (uint8_t i = ctx->head; i != ctx->tail; i = next_slot(i)) {
    SipTimerRecord& slot = ctx->st_timer_q[i];
    if (slot.fptr_free) slot.fptr_free(slot.context);
  }
  ctx->head = ctx->tail = 0;
  while (WaitingTimer* node = g_waiting) {
    unlink_waiting(node);
    if (node->record.fptr_free) node->record.fptr_free(node->record.context);
    free(node);
  }
  // A start still waiting to be applied was accepted: its owner gets the context back too.
  while (ctx->ptrst_pendq) {
    SipTimerPendNode* node = ctx->ptrst_pendq;
    ctx->ptrst_pendq = node->ptrst_next;
    if (node->op == SIP_TIMER_START && node->record.fptr_free) node->record.fptr_free(node->record.context);
    free(node);
  }
  qel_mutex_lock(&g_timerLock);
  qel_mutex_destroy(&g_timerLock);
  g_timerLock = INVALID_HANDLE_VALUE;
  QEL_TRACE(QEL_TRACE_LEVEL_DETAIL, "SIPTimer: Exit SIPStack_Timer_Sys_Release()\n");
  for (auto& slot : ctx->st_timer_q) clear_slot(&slot);
  g_active = nullptr;
  return SIP_TIMER_OK;
}

int SIPStack_Timer_Request(SipTimerContext* ctx, SipTimerRecord* record, int op) {
  QEL_TRACE(QEL_TRACE_LEVEL_DETAIL, "SIPTimer: Enter SIPStack_Timer_Request()\n");
  ServiceUse use;
  if (!use.entered) {
    QEL_TRACE(QEL_TRACE_LEVEL_ERROR, "SIPStack_Timer_Request: %s\n", "timer service not running");
    return SIP_TIMER_FAILED;
  }
  if (!SIPStack_Timer_Lock()) return SIP_TIMER_FAILED;
  SipTimerPendNode* node = nullptr;
  if (ctx && record) {
    node = static_cast<SipTimerPendNode*>(calloc(1, sizeof(SipTimerPendNode)));
    if (!node) {
      QEL_TRACE(QEL_TRACE_LEVEL_INFO, "SIPStack_Timer_Request: %s\n",
                ctx->ptrst_pendq ? "qel_malloc(ptrst_loc_pendq->ptrst_next) failed"
                                 : "qel_malloc(ptrst_timer->ptrst_pendq) failed");
      SIPStack_Timer_Unlock();
      return SIP_TIMER_FAILED;
    }
    if (op == SIP_TIMER_START) record->id = g_nextId++;
    node->op = op;
    node->record = *record;
    SipTimerPendNode** end = &ctx->ptrst_pendq;
    while (*end) end = &(*end)->ptrst_next;
    *end = node;
    // One wake-up applies every pending request, and it cannot be applied before this lock
    // is released: while one is queued, no other is needed. So timer requests take at most
    // one entry of the SIP ring, however many received messages wait there.
    if (RVB_QueueHolds(&g_sipQueue, SIP_TIMER_REQUEST)) {
      SIPStack_Timer_Unlock();
      return SIP_TIMER_OK;
    }
  }
  SIPStack_Timer_Unlock();
  QEL_TRACE(QEL_TRACE_LEVEL_DETAIL, "SIPTimer: Exit SIPStack_Timer_Request()\n");
  if (RVB_EnQMessage(SIP_TIMER_REQUEST, nullptr, 0, nullptr) == SIP_QUEUE_OK || !node) return SIP_TIMER_OK;

  // The scheduler was not told. A request that an earlier wake-up has applied meanwhile
  // stands; otherwise it is withdrawn and the requester learns of it.
  SIPStack_Timer_Lock();
  bool withdrawn = false;
  for (SipTimerPendNode** p = &ctx->ptrst_pendq; *p; p = &(*p)->ptrst_next) {
    if (*p == node) {
      *p = node->ptrst_next;
      free(node);
      withdrawn = true;
      break;
    }
  }
  SIPStack_Timer_Unlock();
  if (withdrawn)
    QEL_TRACE(QEL_TRACE_LEVEL_ERROR, "SIPStack_Timer_Request: %s %u\n",
              "SIP ring full, request withdrawn for timer", record->id);
  return withdrawn ? 1 : 0;
}

int SIPStack_Timer_PollRequestQueue(SipTimerContext* ctx) {
  ServiceUse use;
  if (!use.entered || !ctx || !SIPStack_Timer_Lock()) return SIP_TIMER_FAILED;
  int result = 1;
  while (ctx->ptrst_pendq) {
    SipTimerPendNode* node = ctx->ptrst_pendq;
    SipTimerRecord record = node->record;
    int op = node->op;
    ctx->ptrst_pendq = node->ptrst_next;
    free(node);
    if (op == SIP_TIMER_STOP) {
      result = SIPStack_Timer_Stop(ctx, &record);
      QEL_TRACE(QEL_TRACE_LEVEL_INFO, "Request Queue Poll: Stoped Timer ID = %d\n", (int)record.id);
    } else {
      result = SIPStack_Timer_Start(ctx, &record);
      QEL_TRACE(QEL_TRACE_LEVEL_INFO, "Request Queue Poll: Started Timer ID = %d\n", (int)record.id);
    }
  }
  SIPStack_Timer_Unlock();
  return result;
}

int SIPStack_Timer_Start(SipTimerContext* ctx, SipTimerRecord* record) {
  if (!ctx || !record) return SIP_TIMER_FAILED;
  QEL_TRACE(QEL_TRACE_LEVEL_DETAIL, "SIPTimer : Enter SIPStack_Timer_Start\n");
  int32_t timeout = record->timeout < 0 ? 0 : record->timeout;
  uint32_t now = qel_get_tick_count();
  if (ring_full(ctx)) {
    QEL_TRACE(QEL_TRACE_LEVEL_ERROR, "SIPTimer : QUEUE FULL \n");
    if (!wait_for_place(ctx, record, timeout, now)) {
      // No memory to keep it: the owner gets its context back through the free callback.
      if (record->fptr_free) record->fptr_free(record->context);
      QEL_TRACE(QEL_TRACE_LEVEL_DETAIL, "SIPTimer : Exit SIPStack_Timer_Start\n");
      return SIP_TIMER_FAILED;
    }
  } else {
    insert(ctx, record, timeout, now);
  }
  QEL_TRACE(QEL_TRACE_LEVEL_DETAIL, "SIPTimer : Exit SIPStack_Timer_Start\n");
  return SIP_TIMER_OK;
}

int SIPStack_Timer_Stop(SipTimerContext* ctx, SipTimerRecord* record) {
  if (!ctx || !record) return SIP_TIMER_FAILED;
  QEL_TRACE(QEL_TRACE_LEVEL_DETAIL, "\n\nSIPTimer : Enter SIPStack_Timer_Stop\n");
  if (ring_empty(ctx)) {
    QEL_TRACE(QEL_TRACE_LEVEL_DETAIL, "SIPTimer : Exit SIPStack_Timer_Stop\n\n");
    return SIP_TIMER_OK;
  }
  uint8_t at = ctx->head;
  while (at != ctx->tail && ctx->st_timer_q[at].id != record->id) at = next_slot(at);
  if (at == ctx->tail) {
    SipTimerRecord waiting;
    if (!take_waiting(record->id, &waiting)) return SIP_TIMER_FAILED;
    if (waiting.fptr_free) waiting.fptr_free(waiting.context);
    QEL_TRACE(QEL_TRACE_LEVEL_DETAIL, "SIPTimer : Exit SIPStack_Timer_Stop\n\n");
    return SIP_TIMER_OK;
  }
  SipTimerRecord& slot = ctx->st_timer_q[at];
  if (slot.fptr_free) slot.fptr_free(slot.context);
  bool wasHead = at == ctx->head;
  uint32_t now = qel_get_tick_count();
  if (wasHead) rebase(ctx, now);
  int32_t removed = slot.timeout;
  for (uint8_t j = at; next_slot(j) != ctx->tail; j = next_slot(j)) ctx->st_timer_q[j] = ctx->st_timer_q[next_slot(j)];
  ctx->tail = prev_slot(ctx->tail);
  clear_slot(&ctx->st_timer_q[ctx->tail]);
  if (at != ctx->tail) ctx->st_timer_q[at].timeout += removed;
  if (wasHead) {
    SIPStack_Timer_OsStop();
    if (!ring_empty(ctx)) {
      int32_t left = ctx->st_timer_q[ctx->head].timeout;
      arm(left > 0 ? (uint32_t)left : 0, now);
    }
  }
  refill(ctx, now);
  QEL_TRACE(QEL_TRACE_LEVEL_DETAIL, "SIPTimer : Exit SIPStack_Timer_Stop\n\n");
  return SIP_TIMER_OK;
}

// Every timer that is due when the tick comes expires in this tick, earliest first, each
// callback run outside the timer lock. Taking one per tick would let due timers queue up
// behind a burst of traffic (every received request costs at least one expiry), so a
// registration refresh or a retransmission could go out long after its time.
int SIPStack_Timer_ISR(void) {
  const uint32_t start = qel_get_tick_count();
  for (bool first = true;; first = false) {
    ServiceUse use;
    SipTimerContext* ctx = g_active.load();
    if (!ctx || !use.entered) {
      if (first) QEL_TRACE(QEL_TRACE_LEVEL_ERROR, "Linux Timer: %s\n", "No timer context");
      return 0;
    }
    if (!SIPStack_Timer_Lock()) return 0;
    SipTimerRecord expired;
    uint8_t index = 0;
    const bool due = take_due(ctx, start, &expired, &index);
    SIPStack_Timer_Unlock();
    if (!due) return 0;
    use.leave();
    if (expired.fptr_callback)
      expired.fptr_callback(expired.context);
    else
      QEL_TRACE(QEL_TRACE_LEVEL_INFO, "SIPStack_Timer_ISR: ptrst_timer->st_timer_q[%d].fptr_callback is NULL\n",
                index);
  }
}

}  // extern "C"

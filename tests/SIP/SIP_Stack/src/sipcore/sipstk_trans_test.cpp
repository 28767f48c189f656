// The transaction state machines as a table: type, state, event and transport give the next
// state (or a freed record), the handler's result, whether the last message went out again and
// which timers were started (as the timer service received the requests). Timer expiries
// carry the id of the timer they belong to, so a stale one (its stop still queued) is shown to
// do nothing.
#include <gtest/gtest.h>
#include <osipparser2/osip_message.h>
#include <stdlib.h>
#include <string.h>

#include <ostream>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "sipstk_nwk.h"
#include "sipstk_parser.h"
#include "sipstk_queue.h"
#include "sipstk_timer.h"
#include "sipstk_trans.h"

namespace {

using coretest::StartedStack;

constexpr int kFreed = -1;
constexpr SipTimerId kId1 = 41, kId2 = 42;

enum EventKind { kResponse, kRequest, kTimer, kStaleTimer };

struct Row {
  const char* name;
  uint8_t type;
  uint32_t state;
  uint32_t method;
  bool reliable;
  EventKind event;
  int value;  // status, or timer kind; a request is "ACK" when value is 1, else "INVITE"
  int next;   // next state, or kFreed
  int result;
  bool resent;        // the transaction's last message went out again
  const char* armed;  // timers started, "<name><ms>" separated by blanks; "" none
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

std::vector<std::string> g_sent;
void record_send(int direction, const sockaddr_in*, int, const char* data, uint32_t length) {
  if (direction == 1) g_sent.emplace_back(data, length);
}

const char* timer_name(uint32_t kind) {
  static constexpr struct {
    uint32_t kind;
    const char* name;
  } kNames[] = {{SIP_TIMER_A, "A"}, {SIP_TIMER_B, "B"}, {SIP_TIMER_D, "D"}, {SIP_TIMER_E, "E"},
                {SIP_TIMER_F, "F"}, {SIP_TIMER_G, "G"}, {SIP_TIMER_H, "H"}, {SIP_TIMER_I, "I"},
                {SIP_TIMER_J, "J"}, {SIP_TIMER_K, "K"}};
  for (const auto& n : kNames)
    if ((kind & 0xFFFF0000u) == n.kind) return n.name;
  return "?";
}

// The stack's timer service, open but never run: the requests it receives wait in its
// request list, where the test reads them. The transaction's messages go to a descriptor
// whose socket the platform does not know, so nothing leaves; the wire tap sees each send.
class TransTable : public StartedStack, public ::testing::WithParamInterface<Row> {
 protected:
  SipSession* session = nullptr;
  SipTimerContext timers{};
  SipNwkFd wire{};
  void SetUp() override {
    StartedStack::SetUp();
    static const bool eventsMade = qel_sched_events_create() == 0;  // the service's wake-up
    ASSERT_TRUE(eventsMade);
    ASSERT_EQ(SIPStack_Timer_Sys_Init(&timers), 0);
    stack->timer = &timers;
    wire.socket = 0x7FFFFFF0u;
    wire.peer.sin_family = AF_INET;
    g_sent.clear();
    SIPStack_Nwk_SetWireTap(record_send);
    ASSERT_EQ(SIPStack_Session_New(stack, &session), 0);
  }
  void TearDown() override {
    SIPStack_Nwk_SetWireTap(nullptr);
    for (SipTransaction& t : session->transactions) t.transport.fd = nullptr;
    StartedStack::TearDown();
    SIPStack_Timer_Sys_Release(&timers);
    RVB_FlushQueue(&g_sipQueue);
  }
  // The timers started since the service opened, in the order requested.
  std::string armed() const {
    std::string out;
    for (const SipTimerPendNode* n = timers.ptrst_pendq; n; n = n->ptrst_next) {
      if (n->op != SIP_TIMER_START || !n->record.context) continue;
      const auto* info = static_cast<const SipTransTimerInfo*>(n->record.context);
      out += (out.empty() ? "" : " ") + std::string(timer_name(info->kind)) + std::to_string(n->record.timeout);
    }
    return out;
  }
};

// A received message with only what the handlers read.
struct Message {
  msg_t msg{};
  Message(int status, const char* method) {
    osip_message_init(&msg.sip);
    msg.sip->status_code = status;
    if (method) msg.sip->sip_method = strdup(method);
  }
  ~Message() { osip_message_free(msg.sip); }
};

TEST_P(TransTable, HandlerMovesTheTransactionOn) {
  const Row& row = GetParam();
  SipTransaction* t = nullptr;
  ASSERT_EQ(SIPStack_Trans_New(session, row.type, &t), 0);
  t->state = row.state;
  t->method = row.method;
  t->status = row.type >= RVB_SIPSTK_TRANS_SRVINV ? 486 : -1;
  t->branch = strdup("z9hG4bK1");
  t->transport.endpoint.flags = row.reliable ? 0x2 : 0;
  t->timer1 = kId1;
  t->timer2 = kId2;
  static const char kLast[] = "the last message sent";
  t->message = reinterpret_cast<uint8_t*>(strdup(kLast));
  t->message_length = sizeof kLast - 1;
  t->transport.fd = &wire;
  session->in_progress |= row.method;

  Message response(row.event == kResponse ? row.value : 0,
                   row.event == kRequest ? (row.value == 1 ? "ACK" : "INVITE") : nullptr);
  SipTransTimerInfo info{};
  info.kind = static_cast<uint32_t>(row.value) | 1;
  const bool secondSlot = row.value == SIP_TIMER_B || row.value == SIP_TIMER_F || row.value == SIP_TIMER_H;
  info.timer_id = (secondSlot ? kId2 : kId1) + (row.event == kStaleTimer ? 100 : 0);
  void* event = row.event >= kTimer ? static_cast<void*>(&info) : static_cast<void*>(&response.msg);
  uint8_t source = row.event >= kTimer ? SIP_SRC_TIMER : SIP_SRC_NETWORK;

  const SipTransHandler handlers[] = {
      SIPStack_Trans_StateIdle,      SIPStack_Trans_StateCalling,   SIPStack_Trans_StateTrying,
      SIPStack_Trans_StateProceeding, SIPStack_Trans_StateCompleted, SIPStack_Trans_StateConfirmed,
      SIPStack_Trans_StateWaitForAck, SIPStack_Trans_StateTerminated};
  int result = handlers[row.state](stack, session, t, nullptr, event, source);
  EXPECT_EQ(result, row.result);
  EXPECT_EQ(g_sent, row.resent ? std::vector<std::string>{kLast} : std::vector<std::string>{});
  EXPECT_EQ(armed(), row.armed);
  if (row.next == kFreed) {
    EXPECT_EQ(t->state, static_cast<uint32_t>(SIP_TRANS_TERMINATED));
    EXPECT_EQ(t->branch, nullptr);
    EXPECT_EQ(session->in_progress & row.method, 0u);
  } else {
    EXPECT_EQ(t->state, static_cast<uint32_t>(row.next));
    EXPECT_NE(t->branch, nullptr);
  }
}

constexpr uint32_t INV = SIP_METHOD_INVITE, MSG = SIP_METHOD_MESSAGE, PRK = SIP_METHOD_PRACK,
                   UPD = SIP_METHOD_UPDATE, ACK = SIP_METHOD_ACK;
constexpr uint8_t CI = RVB_SIPSTK_TRANS_CLIINV, CN = RVB_SIPSTK_TRANS_CLINONINV,
                  SI = RVB_SIPSTK_TRANS_SRVINV, SN = RVB_SIPSTK_TRANS_SRVNONINV,
                  AK = RVB_SIPSTK_TRANS_ACK;

const Row kRows[] = {
    {"InvCalling1xx", CI, SIP_TRANS_CALLING, INV, false, kResponse, 180, SIP_TRANS_PROCEEDING, 10, false, ""},
    {"InvCalling2xx", CI, SIP_TRANS_CALLING, INV, false, kResponse, 200, SIP_TRANS_WAITFORACK, 10, false, "H32000"},
    {"InvCalling486Udp", CI, SIP_TRANS_CALLING, INV, false, kResponse, 486, SIP_TRANS_COMPLETED, 10, false, "D2000"},
    // Over TCP the record lives until D (0 ms), so the call state machine reads it.
    {"InvCalling486Tcp", CI, SIP_TRANS_CALLING, INV, true, kResponse, 486, SIP_TRANS_COMPLETED, 10, false, "D0"},
    {"InvCallingA", CI, SIP_TRANS_CALLING, INV, false, kTimer, SIP_TIMER_A, SIP_TRANS_CALLING, 0, true, "A1000"},
    {"InvCallingB", CI, SIP_TRANS_CALLING, INV, false, kTimer, SIP_TIMER_B, kFreed, 12, false, ""},
    {"InvCallingStaleA", CI, SIP_TRANS_CALLING, INV, false, kStaleTimer, SIP_TIMER_A, SIP_TRANS_CALLING, 0, false, ""},
    {"InvCallingStaleB", CI, SIP_TRANS_CALLING, INV, false, kStaleTimer, SIP_TIMER_B, SIP_TRANS_CALLING, 0, false, ""},
    {"InvCallingUnexpectedD", CI, SIP_TRANS_CALLING, INV, false, kTimer, SIP_TIMER_D, SIP_TRANS_CALLING, 0, false, ""},
    {"InvProceeding1xx", CI, SIP_TRANS_PROCEEDING, INV, false, kResponse, 183, SIP_TRANS_PROCEEDING, 10, false, ""},
    {"InvProceeding2xx", CI, SIP_TRANS_PROCEEDING, INV, false, kResponse, 200, SIP_TRANS_WAITFORACK, 10, false, "H32000"},
    {"InvProceeding487", CI, SIP_TRANS_PROCEEDING, INV, false, kResponse, 487, SIP_TRANS_COMPLETED, 10, false, "D2000"},
    {"InvProceedingB", CI, SIP_TRANS_PROCEEDING, INV, false, kTimer, SIP_TIMER_B, kFreed, 0, false, ""},
    {"InvProceedingStaleB", CI, SIP_TRANS_PROCEEDING, INV, false, kStaleTimer, SIP_TIMER_B, SIP_TRANS_PROCEEDING, 0, false, ""},
    {"InvCompletedRetransmitted", CI, SIP_TRANS_COMPLETED, INV, false, kResponse, 486, SIP_TRANS_COMPLETED, 0, true, ""},
    {"InvCompletedD", CI, SIP_TRANS_COMPLETED, INV, false, kTimer, SIP_TIMER_D, kFreed, 12, false, ""},
    {"InvWaitForAckTimer", CI, SIP_TRANS_WAITFORACK, INV, false, kTimer, SIP_TIMER_H, kFreed, 0, false, ""},
    {"NonInvTrying1xx", CN, SIP_TRANS_TRYING, MSG, false, kResponse, 100, SIP_TRANS_PROCEEDING, 10, false, "E16000 F32000"},
    {"NonInvTrying200", CN, SIP_TRANS_TRYING, MSG, false, kResponse, 200, SIP_TRANS_COMPLETED, 10, false, "K2000"},
    {"NonInvTryingE", CN, SIP_TRANS_TRYING, MSG, false, kTimer, SIP_TIMER_E, SIP_TRANS_TRYING, 10, true, "E1000"},
    {"NonInvTryingF", CN, SIP_TRANS_TRYING, MSG, false, kTimer, SIP_TIMER_F, kFreed, 12, false, ""},
    {"NonInvTryingStaleF", CN, SIP_TRANS_TRYING, MSG, false, kStaleTimer, SIP_TIMER_F, SIP_TRANS_TRYING, 10, false, ""},
    {"NonInvProceeding404", CN, SIP_TRANS_PROCEEDING, MSG, false, kResponse, 404, SIP_TRANS_COMPLETED, 10, false, "K2000"},
    {"NonInvProceedingE", CN, SIP_TRANS_PROCEEDING, MSG, false, kTimer, SIP_TIMER_E, SIP_TRANS_PROCEEDING, 10, true, "E16000"},
    {"NonInvProceedingF", CN, SIP_TRANS_PROCEEDING, MSG, false, kTimer, SIP_TIMER_F, kFreed, 12, false, ""},
    {"NonInvCompletedK", CN, SIP_TRANS_COMPLETED, MSG, false, kTimer, SIP_TIMER_K, kFreed, 12, false, ""},
    {"PrackCompletedK", CN, SIP_TRANS_COMPLETED, PRK, false, kTimer, SIP_TIMER_K, kFreed, 0, false, ""},
    {"UpdateCompletedK", CN, SIP_TRANS_COMPLETED, UPD, false, kTimer, SIP_TIMER_K, kFreed, 0, false, ""},
    {"SrvInvCompletedAck", SI, SIP_TRANS_COMPLETED, INV, false, kRequest, 1, SIP_TRANS_CONFIRMED, 0, false, "I1000"},
    {"SrvInvCompletedRetransmission", SI, SIP_TRANS_COMPLETED, INV, false, kRequest, 0, SIP_TRANS_COMPLETED, 0, true, ""},
    {"SrvInvCompletedG", SI, SIP_TRANS_COMPLETED, INV, false, kTimer, SIP_TIMER_G, SIP_TRANS_COMPLETED, 0, true, "G1000"},
    {"SrvInvCompletedH", SI, SIP_TRANS_COMPLETED, INV, false, kTimer, SIP_TIMER_H, kFreed, 12, false, ""},
    {"SrvInvConfirmedI", SI, SIP_TRANS_CONFIRMED, INV, false, kTimer, SIP_TIMER_I, kFreed, 12, false, ""},
    {"SrvInvConfirmedStaleI", SI, SIP_TRANS_CONFIRMED, INV, false, kStaleTimer, SIP_TIMER_I, SIP_TRANS_CONFIRMED, 0, false, ""},
    {"SrvInvWaitForAckAck", SI, SIP_TRANS_WAITFORACK, INV, false, kRequest, 1, kFreed, 0, false, ""},
    {"SrvInvWaitForAckG", SI, SIP_TRANS_WAITFORACK, INV, false, kTimer, SIP_TIMER_G, SIP_TRANS_WAITFORACK, 0, true, "G1000"},
    {"SrvInvWaitForAckH", SI, SIP_TRANS_WAITFORACK, INV, false, kTimer, SIP_TIMER_H, SIP_TRANS_WAITFORACK, SIPSTK_NO_ACK_TO_CALL_FSM, false, ""},
    {"SrvNonInvCompletedRetransmission", SN, SIP_TRANS_COMPLETED, MSG, false, kRequest, 0, SIP_TRANS_COMPLETED, 0, true, ""},
    {"SrvNonInvCompletedJ", SN, SIP_TRANS_COMPLETED, MSG, false, kTimer, SIP_TIMER_J, kFreed, 12, false, ""},
    {"SrvPrackCompletedJ", SN, SIP_TRANS_COMPLETED, PRK, false, kTimer, SIP_TIMER_J, kFreed, 0, false, ""},
    {"SrvUpdateCompletedJ", SN, SIP_TRANS_COMPLETED, UPD, false, kTimer, SIP_TIMER_J, kFreed, 0, false, ""},
    {"SrvNonInvCompletedStaleJ", SN, SIP_TRANS_COMPLETED, MSG, false, kStaleTimer, SIP_TIMER_J, SIP_TRANS_COMPLETED, 0, false, ""},
    {"AckWaitRetransmitted2xx", AK, SIP_TRANS_WAITFORACK, ACK, false, kResponse, 200, SIP_TRANS_WAITFORACK, 0, true, ""},
};

INSTANTIATE_TEST_SUITE_P(Transactions, TransTable, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& p) { return p.param.name; });

using TransLifecycle = StartedStack;

// The ACK transaction's lifetime ends it, but the session keeps the record of the ACK.
TEST_F(TransLifecycle, AckLifetimeFreesButKeepsTheAckBit) {
  SipSession* session = nullptr;
  ASSERT_EQ(SIPStack_Session_New(stack, &session), 0);
  SipTransaction* t = nullptr;
  ASSERT_EQ(SIPStack_Trans_New(session, RVB_SIPSTK_TRANS_ACK, &t), 0);
  t->state = SIP_TRANS_WAITFORACK;
  t->method = SIP_METHOD_ACK;
  t->timer1 = kId1;
  SipTransTimerInfo info{};
  info.kind = SIP_TIMER_G | 1;
  info.timer_id = kId1;
  EXPECT_EQ(SIPStack_Trans_StateWaitForAck(stack, session, t, nullptr, &info, SIP_SRC_TIMER), 0);
  EXPECT_EQ(t->state, static_cast<uint32_t>(SIP_TRANS_TERMINATED));
  EXPECT_NE(session->in_progress & SIP_METHOD_ACK, 0u);
}

// A detached transaction leaves its slot for the pending list; freeing it there takes it out
// of the list before the record goes, and a completed detach clears the slot.
TEST_F(TransLifecycle, DetachMovesToThePendingListAndFreeTakesItOut) {
  SipSession* session = nullptr;
  ASSERT_EQ(SIPStack_Session_New(stack, &session), 0);
  SipTransaction* t = nullptr;
  ASSERT_EQ(SIPStack_Trans_New(session, RVB_SIPSTK_TRANS_CLINONINV, &t), 0);
  EXPECT_EQ(SIPStack_Trans_Detach(stack, session, t, nullptr), 1) << "no branch";
  t->branch = strdup("z9hG4bK77");
  t->state = SIP_TRANS_COMPLETED;
  t->method = SIP_METHOD_MESSAGE;
  uint16_t id = t->id;
  ASSERT_EQ(SIPStack_Trans_Detach(stack, session, t, nullptr), 0);
  EXPECT_EQ(t->state, static_cast<uint32_t>(SIP_TRANS_TERMINATED));
  SipTransaction* pending = nullptr;
  ASSERT_EQ(SIPStack_PendingTrans_Find(stack, id, &pending), 0);
  EXPECT_STREQ(pending->branch, "z9hG4bK77");
  EXPECT_EQ(SIPStack_Trans_Free(stack, nullptr, pending), 0);
  EXPECT_EQ(SIPStack_PendingTrans_Has(stack, id), 1);
  EXPECT_EQ(stack->pending, nullptr);
}

// The detached transactions of a burst, found by branch through the pending index: 300 of
// them (the index grows four times), three by branch text each with a sibling of a like branch
// (the same text from another port), and one pair that is alike in all the search compares,
// of which the older is found. They are freed in a scattered order; after each free, a search
// as a retransmission makes finds each one left (the oldest of a pair first) and none freed,
// and the list's links, forward and back, hold the rest in the order they came.
TEST_F(TransLifecycle, ThePendingIndexFindsEachDetachedTransactionByBranchThroughFrees) {
  SipSession* session = nullptr;
  ASSERT_EQ(SIPStack_Session_New(stack, &session), 0);
  constexpr int kCount = 300;
  struct Detached {
    std::string branch;
    uint32_t port;
    SipTransaction* trans = nullptr;
  };
  std::vector<Detached> all;
  // Every third shares the branch of the one before, from another port; the last two are alike.
  for (int i = 0; i < kCount - 1; i++)
    all.push_back({"z9hG4bK-burst-" + std::to_string(i % 3 == 2 ? i - 1 : i), static_cast<uint32_t>(5060 + i % 3)});
  all.push_back(all.back());
  for (Detached& d : all) {
    SipTransaction* t = nullptr;
    ASSERT_EQ(SIPStack_Trans_New(session, RVB_SIPSTK_TRANS_SRVNONINV, &t), 0);
    t->branch = strdup(d.branch.c_str());
    t->via_host = strdup("127.0.0.7");
    t->via_port = d.port;
    t->method = SIP_METHOD_OPTIONS;
    t->state = SIP_TRANS_COMPLETED;
    const uint16_t id = t->id;
    ASSERT_EQ(SIPStack_Trans_Detach(stack, session, t, nullptr), 0);
    ASSERT_EQ(SIPStack_PendingTrans_Find(stack, id, &d.trans), 0);
  }
  // What a retransmission of `d`'s request finds.
  auto found = [&](const Detached& d) {
    SipTransFilter filter{};
    filter.criteria = SIP_FILTER_METHOD | SIP_FILTER_VIA_PORT | SIP_FILTER_VIA_HOST | SIP_FILTER_BRANCH;
    filter.method = SIP_METHOD_OPTIONS;
    filter.via_host = const_cast<char*>("127.0.0.7");
    filter.via_port = d.port;
    filter.branch = const_cast<char*>(d.branch.c_str());
    SipTransaction* out = nullptr;
    return SIPStack_Trans_Filter(stack, nullptr, &filter, &out) == 0 ? out : nullptr;
  };
  ASSERT_EQ(found(all[kCount - 1]), all[kCount - 2].trans) << "the older of two alike";
  // What a search for `i` must find: the oldest left of those alike to it.
  std::vector<bool> freed(kCount, false);
  auto expected = [&](int i) -> SipTransaction* {
    const bool paired = i >= kCount - 2;
    for (int j = paired ? kCount - 2 : i; j <= (paired ? kCount - 1 : i); j++)
      if (!freed[j]) return all[j].trans;
    return nullptr;
  };
  for (int step = 0; step < kCount; step++) {
    const int gone = static_cast<int>((static_cast<uint32_t>(step) * 7919u + 13u) % kCount);
    ASSERT_EQ(SIPStack_Trans_Free(stack, nullptr, all[gone].trans), 0);
    freed[gone] = true;
    std::vector<SipTransaction*> left, forward, backward;
    for (int i = 0; i < kCount; i++) {
      ASSERT_EQ(found(all[i]), expected(i)) << "step " << step << ", transaction " << i;
      if (!freed[i]) left.push_back(all[i].trans);
    }
    for (SipPendingTrans* node = stack->pending; node; node = node->next) forward.push_back(node->trans);
    for (SipPendingTrans* node = stack->pending_last; node; node = node->prev)
      backward.insert(backward.begin(), node->trans);
    ASSERT_EQ(forward, left) << "step " << step;
    ASSERT_EQ(backward, left) << "step " << step;
    ASSERT_EQ(stack->pending_count, left.size());
  }
  EXPECT_EQ(stack->pending, nullptr);
}

// An INVITE still waiting for its final response cannot be detached without its ACK.
TEST_F(TransLifecycle, DetachOfACallingInviteNeedsItsAck) {
  SipSession* session = nullptr;
  ASSERT_EQ(SIPStack_Session_New(stack, &session), 0);
  SipTransaction* t = nullptr;
  ASSERT_EQ(SIPStack_Trans_New(session, RVB_SIPSTK_TRANS_CLIINV, &t), 0);
  t->branch = strdup("z9hG4bK78");
  t->state = SIP_TRANS_CALLING;
  EXPECT_EQ(SIPStack_Trans_Detach(stack, session, t, nullptr), 1);
  EXPECT_EQ(stack->pending, nullptr);
  EXPECT_EQ(t->state, static_cast<uint32_t>(SIP_TRANS_CALLING));
}

}  // namespace

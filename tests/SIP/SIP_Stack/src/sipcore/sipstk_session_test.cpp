// Sessions, transaction slots and the filter, session timers and message templates.
#include "sipstk_session.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "core_fixture.h"
#include "sipstk_hdrset.h"
#include "sipstk_util.h"
#include "trace_reader.h"

namespace {

std::string lines_of(const SipHeaderSet* set) {
  std::string out;
  for (SipHeaderLine* line = set->lines; line; line = line->next) out += std::to_string(line->id) + " ";
  return out;
}

struct SetHolder {
  SipHeaderSet* set = nullptr;
  ~SetHolder() { SIPStack_HdrSet_Free(&set); }
};

TEST(HeaderSet, NewTemplateWritesTwelveLinesWithAnEmptyOne) {
  SetHolder h;
  ASSERT_EQ(SIPStack_HdrSet_New(&h.set, SIP_HDRSET_REQUEST), 0);
  EXPECT_EQ(lines_of(h.set), "0 6 5 2 1 4 3 35 13 14 17 15 ");
  char* text = nullptr;
  ASSERT_EQ(SIPStack_HdrSet_ToText(h.set, &text), 0);
  // The empty-line entry writes only CR LF; the body goes out as it stands, nothing after it.
  std::string expected;
  for (int i = 0; i < 11; i++) expected += i == 10 ? "\r\n" : "Dummy\r\n";
  EXPECT_EQ(text, expected + "Dummy");
  free(text);
}

// What follows the empty line is the body's bytes and nothing else, whether or not the body
// ends with CR LF, so a Content-Length that counts the body counts what is on the wire.
TEST(HeaderSet, BodyIsWrittenExactlyAsStored) {
  for (const char* body : {"v=0\r\ns=-\r\n", "SIP/2.0 200 OK", ""}) {
    SetHolder h;
    ASSERT_EQ(SIPStack_HdrSet_New(&h.set, SIP_HDRSET_REQUEST), 0);
    ASSERT_EQ(SIPStack_HdrSet_Add(h.set, SIP_HDR_BODY, body, 0), 0);
    ASSERT_EQ(SIPStack_HdrSet_Add(h.set, SIP_HDR_EMPTY_LINE, "", 0), 0);
    char* text = nullptr;
    ASSERT_EQ(SIPStack_HdrSet_ToText(h.set, &text), 0);
    const std::string all = text;
    free(text);
    const size_t end = all.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << all;
    EXPECT_EQ(all.substr(end + 4), body);
  }
}

TEST(HeaderSet, InsertionRules) {
  SetHolder h;
  ASSERT_EQ(SIPStack_HdrSet_New(&h.set, SIP_HDRSET_REQUEST), 0);
  EXPECT_EQ(SIPStack_HdrSet_Add(h.set, SIP_HDR_VIA, "Via: first", 0), 0);  // replaces
  EXPECT_EQ(SIPStack_HdrSet_Add(h.set, SIP_HDR_VIA, "Via: second", 1), 0);
  EXPECT_EQ(SIPStack_HdrSet_Add(h.set, SIP_HDR_EXPIRES, "Expires: 60", 0), 0);
  EXPECT_EQ(SIPStack_HdrSet_Add(h.set, SIP_HDR_AUTHORIZATION, "Authorization: x", 1), 0);
  EXPECT_EQ(SIPStack_HdrSet_Add(h.set, SIP_HDR_AUTHORIZATION, "Authorization: y", 1), 0);
  EXPECT_EQ(lines_of(h.set), "0 6 6 5 2 1 4 9 16 16 3 35 13 14 17 15 ");
  char* value = nullptr;
  EXPECT_EQ(SIPStack_HdrSet_GetValue(h.set, SIP_HDR_EXPIRES, &value), 0);
  EXPECT_STREQ(value, "60");
  EXPECT_EQ(SIPStack_HdrSet_GetValue(h.set, SIP_HDR_ROUTE, &value), 1);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(SIPStack_HdrSet_Exclude(h.set, SIP_HDR_EXPIRES), 0);
  EXPECT_EQ(SIPStack_HdrSet_IsPresent(h.set, SIP_HDR_EXPIRES), 0);
  EXPECT_EQ(SIPStack_HdrSet_Include(h.set, 80), 1);
  EXPECT_EQ(SIPStack_HdrSet_Remove(h.set, SIP_HDR_START_LINE), 1);
  EXPECT_EQ(SIPStack_HdrSet_Remove(h.set, SIP_HDR_VIA), 0);
  EXPECT_EQ(SIPStack_HdrSet_Replace(h.set, SIP_HDR_VIA, "Via: again"), 0);
  EXPECT_EQ(SIPStack_HdrSet_Replace(h.set, SIP_HDR_ROUTE, "Route: <x>"), 1);
  // Without a Call-ID line a new header has no place.
  SetHolder bare;
  ASSERT_EQ(SIPStack_HdrSet_New(&bare.set, SIP_HDRSET_RESPONSE), 0);
  SIPStack_HdrSet_Remove(bare.set, SIP_HDR_CALL_ID);
  EXPECT_EQ(SIPStack_HdrSet_Add(bare.set, SIP_HDR_EXPIRES, "Expires: 1", 0), 1);
}

class Sessions : public coretest::StartedStack {};

TEST_F(Sessions, ElevenSessionsGiveEightAndChangeNothing) {
  SipSession* taken[10];
  for (int i = 0; i < 10; i++) {
    ASSERT_EQ(SIPStack_Session_New(stack, &taken[i]), 0);
    EXPECT_EQ(taken[i]->index, i);
    EXPECT_EQ(taken[i]->call_state, (uint32_t)SIP_CALL_IDLE);
    EXPECT_EQ(taken[i]->min_se, 90u);
    EXPECT_STREQ(taken[i]->refresher, "uac");
  }
  SipSession* eleventh = taken[0];
  EXPECT_EQ(SIPStack_Session_New(stack, &eleventh), 8);
  EXPECT_EQ(eleventh, nullptr);
  for (int i = 0; i < 10; i++) EXPECT_EQ(taken[i]->call_state, (uint32_t)SIP_CALL_IDLE);
  EXPECT_NE(imstest::read_trace().find("No session available"), std::string::npos);
  SIPStack_Session_Release(stack, taken[3]);
  SipSession* again = nullptr;
  ASSERT_EQ(SIPStack_Session_New(stack, &again), 0);
  EXPECT_EQ(again, taken[3]);
}

TEST_F(Sessions, FindByIndexAndCallId) {
  SipSession* session = nullptr;
  ASSERT_EQ(SIPStack_Session_New(stack, &session), 0);
  session->call_id = SIPStack_StrDup("abc@host");
  SipSession* found = nullptr;
  EXPECT_EQ(SIPStack_Session_FindByCallId(stack, &found, "abc@host"), 0);
  EXPECT_EQ(found, session);
  EXPECT_EQ(SIPStack_Session_FindByCallId(stack, &found, "ABC@host"), 1);
  EXPECT_EQ(SIPStack_Session_FindByCallId(stack, &found, nullptr), 1);
  EXPECT_EQ(SIPStack_Session_FindByIndex(stack, 0, &found), 0);
  EXPECT_EQ(SIPStack_Session_FindByIndex(stack, 1, &found), 1);  // free
  EXPECT_EQ(SIPStack_Session_FindByIndex(stack, 65535, &found), 1);
  EXPECT_EQ(SIPStack_Session_AddEvent(session, "reg"), 0);
  EXPECT_EQ(SIPStack_Session_AddEvent(session, "reg"), 0);
  EXPECT_EQ(SIPStack_List_Count(session->events), 1);
  EXPECT_EQ(SIPStack_Session_AddEvent(session, nullptr), 1);
}

TEST_F(Sessions, TransactionIdsContinueAcrossSessionsAndWrap) {
  SipSession* a = nullptr;
  SipSession* b = nullptr;
  ASSERT_EQ(SIPStack_Session_New(stack, &a), 0);
  ASSERT_EQ(SIPStack_Session_New(stack, &b), 0);
  stack->trans_counter = 65534;
  SipTransaction* t1 = nullptr;
  SipTransaction* t2 = nullptr;
  SipTransaction* t3 = nullptr;
  ASSERT_EQ(SIPStack_Trans_New(a, RVB_SIPSTK_TRANS_CLINONINV, &t1), 0);
  ASSERT_EQ(SIPStack_Trans_New(b, RVB_SIPSTK_TRANS_SRVINV, &t2), 0);
  ASSERT_EQ(SIPStack_Trans_New(a, RVB_SIPSTK_TRANS_CLIINV, &t3), 0);
  EXPECT_EQ(t1->id, 65535);
  EXPECT_EQ(t2->id, 1);
  EXPECT_EQ(t3->id, 2);
  EXPECT_EQ(t1, &a->transactions[9]);  // highest free slot first
  EXPECT_EQ(t3, &a->transactions[8]);
  EXPECT_EQ(t1->status, -1);
  EXPECT_EQ(t2->flags & SIP_TRANS_TYPE_MASK, RVB_SIPSTK_TRANS_SRVINV);
  SipTransaction* found = nullptr;
  EXPECT_EQ(SIPStack_Session_FindTrans(a, 2, &found), 0);
  EXPECT_EQ(found, t3);
  EXPECT_EQ(SIPStack_Session_FindTrans(a, 1, &found), 1);
  for (int i = 0; i < 8; i++) ASSERT_EQ(SIPStack_Trans_New(a, 1, &found), 0);
  EXPECT_EQ(SIPStack_Trans_New(a, 1, &found), 2);
}

TEST_F(Sessions, FilterCriteria) {
  SipSession* session = nullptr;
  ASSERT_EQ(SIPStack_Session_New(stack, &session), 0);
  SipTransaction* trans = nullptr;
  ASSERT_EQ(SIPStack_Trans_New(session, RVB_SIPSTK_TRANS_SRVNONINV, &trans), 0);
  trans->branch = SIPStack_StrDup("z9hG4bK1");
  trans->cseq = 7;
  trans->method = SIP_METHOD_MESSAGE;
  trans->via_host = SIPStack_StrDup("127.0.0.1");
  trans->via_port = 5062;
  char branch[] = "z9hG4bK1", other[] = "z9hG4bK2", host[] = "127.0.0.1", tag[] = "t1";
  struct Case {
    SipTransFilter rule;
    int result;
  } cases[] = {
      {{SIP_FILTER_BRANCH, branch, nullptr, 0, 0, nullptr, 0}, 0},
      {{SIP_FILTER_BRANCH, other, nullptr, 0, 0, nullptr, 0}, 1},
      {{SIP_FILTER_BRANCH, nullptr, nullptr, 0, 0, nullptr, 0}, 1},
      {{SIP_FILTER_REMOTE_TAG_IF_HELD, nullptr, nullptr, 0, 0, nullptr, 0}, 0},  // none held
      {{SIP_FILTER_REMOTE_TAG, nullptr, tag, 0, 0, nullptr, 0}, 1},
      {{SIP_FILTER_CSEQ | SIP_FILTER_METHOD, nullptr, nullptr, 7, SIP_METHOD_MESSAGE, nullptr, 0}, 0},
      {{SIP_FILTER_CSEQ | SIP_FILTER_METHOD, nullptr, nullptr, 7, SIP_METHOD_INFO, nullptr, 0}, 1},
      {{SIP_FILTER_VIA_HOST | SIP_FILTER_VIA_PORT, nullptr, nullptr, 0, 0, host, 5062}, 0},
      {{SIP_FILTER_VIA_HOST | SIP_FILTER_VIA_PORT, nullptr, nullptr, 0, 0, host, 5060}, 1},
      {{0, branch, nullptr, 0, 0, nullptr, 0}, 1},  // no criterion
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    SipTransaction* found = nullptr;
    EXPECT_EQ(SIPStack_Trans_Filter(stack, session, &cases[i].rule, &found), cases[i].result) << "case " << i;
    EXPECT_EQ(found, cases[i].result == 0 ? trans : nullptr) << "case " << i;
  }
  trans->remote_tag = SIPStack_StrDup("t1");
  SipTransFilter held{SIP_FILTER_REMOTE_TAG_IF_HELD, nullptr, tag, 0, 0, nullptr, 0};
  SipTransaction* found = nullptr;
  EXPECT_EQ(SIPStack_Trans_Filter(stack, session, &held, &found), 0);
  held.remote_tag = nullptr;
  EXPECT_EQ(SIPStack_Trans_Filter(stack, session, &held, &found), 1);
  EXPECT_NE(imstest::read_trace().find("Invalid transaction filter rule"), std::string::npos);
  // The filter finds a transaction of the pending list without a session.
  auto* pending = static_cast<SipPendingTrans*>(calloc(1, sizeof(SipPendingTrans)));
  pending->trans = static_cast<SipTransaction*>(calloc(1, sizeof(SipTransaction)));
  pending->trans->id = 99;
  pending->trans->cseq = 42;
  ASSERT_EQ(SIPStack_PendingTrans_Add(stack, pending), 0);
  SipTransFilter byCseq{SIP_FILTER_CSEQ, nullptr, nullptr, 42, 0, nullptr, 0};
  EXPECT_EQ(SIPStack_Trans_Filter(stack, nullptr, &byCseq, &found), 0);
  EXPECT_EQ(found, pending->trans);
  EXPECT_EQ(SIPStack_PendingTrans_Has(stack, 99), 0);
  EXPECT_EQ(SIPStack_Trans_FindAnywhere(stack, session, 99, &found), 0);
  SipTransaction* owned = pending->trans;
  EXPECT_EQ(SIPStack_PendingTrans_Remove(stack, owned), 0);
  EXPECT_EQ(SIPStack_PendingTrans_Has(stack, 99), 1);
  free(owned);
}

TEST_F(Sessions, StaleSessionTimerDoesNothing) {
  SipSession* session = nullptr;
  ASSERT_EQ(SIPStack_Session_New(stack, &session), 0);
  int16_t index = session->index;
  uint32_t generation = session->generation;
  // The timer started for this session; the session is released and its slot taken again.
  SIPStack_Session_Release(stack, session);
  ASSERT_EQ(SIPStack_Session_New(stack, &session), 0);
  ASSERT_EQ(session->index, index);
  ASSERT_NE(session->generation, generation);
  for (uint32_t kind : {SIP_STIMER_REFRESH, SIP_STIMER_BYE}) {
    imstest::clear_trace();
    auto* info = static_cast<SipSessionTimerInfo*>(calloc(1, sizeof(SipSessionTimerInfo)));
    info->stack = stack;
    info->session_index = index;
    info->generation = generation;
    info->dialog_index = 0;
    info->kind = kind;
    EXPECT_EQ(SIPStack_Session_TimerCallback(info), 0);
    std::string trace = imstest::read_trace();
    EXPECT_EQ(trace.find("SIPStack_reRequest"), std::string::npos);
    EXPECT_EQ(trace.find("call back called"), std::string::npos);
  }
  // A live one reaches the re-request.
  auto* info = static_cast<SipSessionTimerInfo*>(calloc(1, sizeof(SipSessionTimerInfo)));
  info->stack = stack;
  info->session_index = index;
  info->generation = session->generation;
  info->kind = SIP_STIMER_BYE;
  info->dialog_index = SIPSTK_NO_DIALOG;
  EXPECT_EQ(SIPStack_Session_TimerCallback(info), 0);
  EXPECT_NE(imstest::read_trace().find("call back called for BYE"), std::string::npos);
}

TEST_F(Sessions, TimerKindsOutsideTheTableAreRefused) {
  SipSession* session = nullptr;
  ASSERT_EQ(SIPStack_Session_New(stack, &session), 0);
  EXPECT_EQ(SIPStack_Session_StartTimer(session, nullptr, nullptr, nullptr, 100, SIP_STIMER_RING + 1), 6);
  EXPECT_EQ(SIPStack_Session_StopTimer(session, nullptr, 0), 6);
  EXPECT_EQ(SIPStack_Session_StopTimer(session, nullptr, SIP_STIMER_BYE), 0);  // none running
  // The timer service is not running: the start is refused and its record freed.
  EXPECT_EQ(SIPStack_Session_StartTimer(session, nullptr, nullptr, nullptr, 100, SIP_STIMER_BYE), 1);
  EXPECT_EQ(session->bye_timer, 0u);
  EXPECT_NE(imstest::read_trace().find("property not correct, cannot stop timer; prop value = 0"),
            std::string::npos);
}

}  // namespace

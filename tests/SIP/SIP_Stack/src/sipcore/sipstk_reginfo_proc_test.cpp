// Registration-state documents: every check with its numbered trace, and the contact timers
// armed for our own contact only.
#include "sipstk_reginfo_proc.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "trace_reader.h"
#include "uac_fixture.h"

namespace {

RegInfoContact* contact(const char* id, const char* state, const char* event, const char* uri) {
  auto* c = static_cast<RegInfoContact*>(calloc(1, sizeof(RegInfoContact)));
  c->id = id ? strdup(id) : nullptr;
  c->state = state ? strdup(state) : nullptr;
  c->event = event ? strdup(event) : nullptr;
  c->uri = uri ? strdup(uri) : nullptr;
  return c;
}

RegInfo* document(const char* regState, RegInfoContact* c) {
  auto* info = static_cast<RegInfo*>(calloc(1, sizeof(RegInfo)));
  info->version = 1;
  info->state = strdup("full");
  info->registration_count = 1;
  auto* r = static_cast<RegInfoRegistration*>(calloc(1, sizeof(RegInfoRegistration)));
  r->aor = strdup("sip:1001@ims.example");
  r->id = strdup("r1");
  r->state = regState ? strdup(regState) : nullptr;
  r->contacts = c;
  for (RegInfoContact* n = c; n; n = n->next) r->contact_count++;
  info->registrations = r;
  return info;
}

class RegInfoProcessing : public coretest::UacStack {
 protected:
  SipSession* session = nullptr;

  void SetUp() override {
    UacStack::SetUp();
    session = new_session();
    imstest::clear_trace();
  }
  void take(RegInfo* info) {
    SIPStack_RegInfo_Free(&session->reginfo);
    session->reginfo = info;
  }
};

TEST_F(RegInfoProcessing, EveryFaultIsTracedWithItsNumber) {
  struct Case {
    const char* regState;
    const char* contactState;
    const char* event;
    uint32_t expires;
    uint32_t retryAfter;
    int32_t version;
    const char* trace;
  } cases[] = {
      {"active", "active", "registered", 0, 0, 0, "reginfo: version 0"},
      {"gone", "active", "registered", 0, 0, 1, "registration 1: invalid state"},
      {nullptr, "active", "registered", 0, 0, 1, "registration 1: null state"},
      {"active", "maybe", "registered", 0, 0, 1, "contact 1: invalid state"},
      {"active", "active", nullptr, 0, 0, 1, "contact 1: null event"},
      {"active", "active", "bounced", 0, 0, 1, "contact 1: invalid event"},
      {"active", "active", "shortened", 0, 0, 1, "contact 1: event is shortened, but expires not present"},
      {"active", "active", "probation", 0, 0, 1, "contact 1: event is probation, but retry-after not present"},
      {"active", "active", "registered", 0, 30, 1, "contact 1: event is not probation, but retry-after is present"},
  };
  for (const Case& c : cases) {
    imstest::clear_trace();
    RegInfoContact* k = contact("c1", c.contactState, c.event, "sip:1001@127.0.17.2");
    k->expires = c.expires;
    k->retry_after = c.retryAfter;
    RegInfo* info = document(c.regState, k);
    info->version = c.version;
    take(info);
    EXPECT_EQ(SIPStack_RegInfo_Process(info, session), 1) << c.trace;
    std::string trace = imstest::read_trace();
    EXPECT_NE(trace.find(c.trace), std::string::npos) << trace;
    EXPECT_NE(trace.find("Validation Failed"), std::string::npos);
    EXPECT_EQ(trace.find("Timer started"), std::string::npos);
  }
}

TEST_F(RegInfoProcessing, OwnContactArmsItsTimersAndALaterDocumentReplacesThem) {
  RegInfoContact* own = contact("c1", "active", "shortened", "sip:1001@127.0.17.2:5060");
  own->expires = 600;
  own->duration_registered = 100;
  RegInfoContact* other = contact("c2", "active", "shortened", "sip:1001@127.0.18.9");
  other->expires = 600;
  own->next = other;
  RegInfo* info = document("active", own);
  take(info);
  ASSERT_EQ(SIPStack_RegInfo_Process(info, session), 0);
  std::string trace = imstest::read_trace();
  EXPECT_NE(trace.find("Timer started with value = 450000 : 5"), std::string::npos) << trace;
  EXPECT_NE(trace.find("Timer started with value = 75000 : 7"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("Timer started with value = 450000 : 5", trace.find("value = 450000 : 5") + 1),
            std::string::npos)
      << "the other device's contact arms nothing";
  EXPECT_NE(own->timer_ids[0], 0u);
  EXPECT_EQ(other->timer_ids[0], 0u);
  EXPECT_NE(trace.find("Processing Successful"), std::string::npos);

  imstest::clear_trace();
  own->expires = 100;
  own->duration_registered = 0;
  ASSERT_EQ(SIPStack_RegInfo_Process(info, session), 0);
  trace = imstest::read_trace();
  EXPECT_NE(trace.find("stopped session timer"), std::string::npos) << trace;
  EXPECT_NE(trace.find("Timer started with value = 75000 : 5"), std::string::npos) << trace;

  // Probation arms the retry timer at whole seconds.
  imstest::clear_trace();
  free(own->event);
  own->event = strdup("probation");
  own->retry_after = 30;
  ASSERT_EQ(SIPStack_RegInfo_Process(info, session), 0);
  EXPECT_NE(imstest::read_trace().find("Timer started with value = 30000 : 6"), std::string::npos);
  // The document's timers stop before it goes.
  SIPStack_RegInfo_StopTimers(info, session);
  EXPECT_EQ(own->timer_ids[0], 0u);
  EXPECT_EQ(own->timer_ids[1], 0u);
}

}  // namespace

// Request builders and the outgoing-request code: the template a request leaves behind (line
// order, CSeq and Call-ID rules, Privacy, routes, credentials), refusals of methods in
// progress, the reason phrases and the Date line.
#include "sipstk_builder.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <regex>
#include <string>

#include "cehost/host.h"
#include "uac_fixture.h"
#include "sipstk_uac.h"

namespace {

using Builders = coretest::UacStack;

// Masks the random parts (Call-ID number, tags) and the Via so templates can be compared whole.
std::string masked(std::string text) {
  text = std::regex_replace(text, std::regex("Call-ID: [0-9]+@"), "Call-ID: N@");
  // The Via is the transport's, written only when the request goes on the wire.
  text = std::regex_replace(text, std::regex("Via: [^\n]*\n"), "");
  return std::regex_replace(text, std::regex("tag=[0-9]+"), "tag=T");
}

TEST_F(Builders, FirstInviteThroughTheOutboundProxy) {
  use_proxy();
  SIPStack_UA_SetAllowList(stack, ua, "INVITE,ACK,BYE,CANCEL,UPDATE");
  SIPStack_UA_SetSupportedList(stack, ua, "timer,100rel");
  free(stack->ua[ua].ppi);
  stack->ua[ua].ppi = strdup("");
  SipSession* s = new_session();
  SipAppMsg r = call_to("sip:1002@ims.example", "Bob");
  SipTransaction* trans = nullptr;
  SIPStack_SIPMethod_Invite(s, &r, &s->dialogs[0], &trans);
  ASSERT_NE(trans, nullptr);
  EXPECT_EQ(masked(text(s)),
            "INVITE sip:1002@ims.example SIP/2.0\n"
            "Max-Forwards: 70\n"
            "From: 1001 <sip:1001@ims.example>;tag=T\n"
            "To: Bob <sip:1002@ims.example>\n"
            "Call-ID: N@127.0.17.2\n"
            "P-Preferred-Identity: \n"
            "Session-Expires: 3600;refresher=uac\n"
            "Supported: timer,100rel\n"
            "Allow: INVITE,ACK,BYE,CANCEL,UPDATE\n"
            "Contact: <sip:1001@127.0.17.2:5060>;transport=udp\n"
            "CSeq: 1 INVITE\n"
            "Privacy: None\n"
            "Content-Length: 0\n"
            "\n");
  EXPECT_EQ(std::string(trans->branch).rfind("z9hG4bK", 0), 0u);
  EXPECT_EQ(trans->cseq, 1u);
  EXPECT_EQ(s->dialogs[0].state, SIP_DLG_PROCEED);
  EXPECT_TRUE(s->in_progress & SIP_METHOD_INVITE);
  // A second INVITE while the first is outstanding is refused.
  SipTransaction* second = nullptr;
  EXPECT_EQ(SIPStack_SIPMethod_Invite(s, &r, &s->dialogs[0], &second), SIPSTK_IN_PROGRESS);
  EXPECT_EQ(second, nullptr);
  // Other methods are refused in Proceed; CANCEL goes out with the INVITE's CSeq and no To tag.
  SipTransaction* info = nullptr;
  EXPECT_EQ(SIPStack_SIPMethod_Info(s, &r, &s->dialogs[0], &info), 1);
  free(s->dialogs[0].remote_tag);
  s->dialogs[0].remote_tag = strdup("peer");
  SipTransaction* cancel = nullptr;
  SIPStack_SIPMethod_Cancel(s, nullptr, &s->dialogs[0], &cancel);
  ASSERT_NE(cancel, nullptr);
  std::string t = text(s);
  EXPECT_NE(t.find("CANCEL sip:1002@ims.example SIP/2.0\n"), std::string::npos) << t;
  EXPECT_NE(t.find("CSeq: 1 CANCEL\n"), std::string::npos) << t;
  EXPECT_NE(t.find("To: Bob <sip:1002@ims.example>\n"), std::string::npos) << t;
  EXPECT_EQ(t.find("Contact"), std::string::npos) << t;
  EXPECT_EQ(s->dialogs[0].local_cseq, 1u);
  EXPECT_EQ(cancel->cseq, 1u);
}

TEST_F(Builders, RegistersShareTheCallIdAndCountCSeq) {
  use_proxy();
  stack->ua[ua].reg_call_id = 4242;
  stack->ua[ua].server_type = 2;
  std::string cseqs;
  for (int i = 0; i < 2; ++i) {
    SipSession* s = new_session();
    SipAppMsg r = register_request("<sip:1001@127.0.17.2:5060>", 600);
    SipTransaction* trans = nullptr;
    SIPStack_SIPMethod_Register(s, &r, &s->dialogs[0], &trans);
    std::string t = text(s);
    EXPECT_NE(t.find("Call-ID: 4242@ims.example\n"), std::string::npos) << t;
    EXPECT_NE(t.find("REGISTER sip:ims.example SIP/2.0\n"), std::string::npos) << t;
    EXPECT_NE(t.find("Contact: \"ipDialog\" <<sip:1001@127.0.17.2:5060>>\n"), std::string::npos) << t;
    EXPECT_NE(t.find("Expires: 600\n"), std::string::npos) << t;
    EXPECT_NE(t.find("To: 1001 <sip:1001@ims.example>\n"), std::string::npos) << t;
    cseqs += t.substr(t.find("CSeq: "), t.find('\n', t.find("CSeq: ")) - t.find("CSeq: ")) + ";";
    // The flag a REGISTER sets refuses the next until its final response clears it.
    SipTransaction* again = nullptr;
    s->in_progress = 0;
    stack->ua[ua].state_flags |= SIP_UA_REGISTERING;
    EXPECT_EQ(SIPStack_SIPMethod_Register(s, &r, &s->dialogs[0], &again), SIPSTK_IN_PROGRESS);
    stack->ua[ua].state_flags = 0;
    release(s);
  }
  EXPECT_EQ(cseqs, "CSeq: 1 REGISTER;CSeq: 2 REGISTER;");
}

TEST_F(Builders, PrivacyListsTheAskedValuesAndAsksTheProxy) {
  struct Case {
    uint8_t flags;
    const char* line;
  } cases[] = {{0, "Privacy: None"}, {0x3, "Privacy: id; header"}, {0x1F, "Privacy: id; header; session; user; critical"}};
  for (const Case& c : cases) {
    SipSession* s = new_session();
    SipAppMsg r = call_to("sip:1002@127.0.17.1", "");
    r.anonymous = c.flags;
    SipTransaction* trans = nullptr;
    SIPStack_SIPMethod_Options(s, &r, &s->dialogs[0], &trans);
    std::string t = text(s);
    EXPECT_NE(t.find(std::string(c.line) + "\n"), std::string::npos) << t;
    EXPECT_NE(t.find("To: <sip:1002@127.0.17.1>\n"), std::string::npos) << t;
    if (c.flags) {
      EXPECT_NE(t.find("Proxy-Require: privacy\n"), std::string::npos) << t;
    }
    release(s);
  }
}

TEST_F(Builders, LooseAndStrictRoutes) {
  struct Case {
    const char* proxy;
    const char* requestLine;
    const char* route;
  } cases[] = {
      {"sip:127.0.17.1;lr", "OPTIONS sip:1002@ims.example SIP/2.0", nullptr},
      {"sip:127.0.17.1", "OPTIONS sip:127.0.17.1 SIP/2.0", nullptr},
  };
  for (const Case& c : cases) {
    free(stack->proxy_uri);
    stack->proxy_uri = strdup(c.proxy);
    SipSession* s = new_session();
    SipAppMsg r = call_to("sip:1002@ims.example", "");
    SipTransaction* trans = nullptr;
    SIPStack_SIPMethod_Options(s, &r, &s->dialogs[0], &trans);
    std::string t = text(s);
    EXPECT_NE(t.find(std::string(c.requestLine) + "\n"), std::string::npos) << t;
    EXPECT_EQ(t.find("Route:"), std::string::npos) << "an out-of-dialog OPTIONS goes without Route\n" << t;
    release(s);
  }
  // Inside a dialog the route set is the Route; a strict first entry becomes the Request-URI
  // and the remote target goes to the end.
  free(stack->proxy_uri);
  stack->proxy_uri = nullptr;
  for (bool loose : {true, false}) {
    SipSession* s = new_session();
    SipAppMsg r = call_to("sip:1002@ims.example", "");
    SipTransaction* trans = nullptr;
    SIPStack_SIPMethod_Options(s, &r, &s->dialogs[0], &trans);
    SipDlg* d = &s->dialogs[0];
    d->state = SIP_DLG_CONFIRMED;
    d->remote_tag = strdup("peer");
    free(d->remote_target);
    d->remote_target = strdup("sip:1002@127.0.17.9:5070");
    const char* first = loose ? "sip:127.0.17.1;lr" : "sip:127.0.17.1";
    SIPStack_List_Append(&d->route_set, first, static_cast<int>(strlen(first)), 0);
    SIPStack_List_Append(&d->route_set, "sip:127.0.17.5;lr", 17, 0);
    ASSERT_EQ(SIPStack_Dialog_CompTarget(s, d), 0);
    s->in_progress = 0;
    SipTransaction* bye = nullptr;
    SIPStack_SIPMethod_Bye(s, nullptr, d, &bye);
    std::string t = text(s);
    if (loose) {
      EXPECT_NE(t.find("BYE sip:1002@127.0.17.9:5070 SIP/2.0\n"), std::string::npos) << t;
      EXPECT_NE(t.find("Route: <sip:127.0.17.1;lr>,<sip:127.0.17.5;lr>\n"), std::string::npos) << t;
    } else {
      EXPECT_NE(t.find("BYE sip:127.0.17.1 SIP/2.0\n"), std::string::npos) << t;
      EXPECT_NE(t.find("Route: <sip:127.0.17.5;lr>,<sip:1002@127.0.17.9:5070>\n"), std::string::npos) << t;
    }
    EXPECT_NE(t.find("CSeq: 2 BYE\n"), std::string::npos) << t;
    EXPECT_NE(t.find("To: <sip:1002@ims.example>;tag=peer\n"), std::string::npos) << t;
    release(s);
  }
}

// A dialog the peer confirmed while this side still waits (a 481 to the own CANCEL): the
// plain BYE is refused in that state, the one for an unconfirmed dialog goes as in a
// confirmed dialog, with the route set, and the dialog's state stays as it was.
TEST_F(Builders, ByeForADialogThePeerConfirmedAlone) {
  use_proxy();
  SipSession* s = new_session();
  SipAppMsg r = call_to("sip:1002@ims.example", "");
  SipTransaction* invite = nullptr;
  SIPStack_SIPMethod_Invite(s, &r, &s->dialogs[0], &invite);
  SipDlg* d = &s->dialogs[0];
  ASSERT_EQ(d->state, SIP_DLG_PROCEED);
  d->remote_tag = strdup("peer");
  SipTransaction* bye = nullptr;
  EXPECT_EQ(SIPStack_SIPMethod_Bye(s, nullptr, d, &bye), 1);
  EXPECT_EQ(bye, nullptr);
  SIPStack_SIPMethod_ByeUnconfirmed(s, nullptr, d, &bye);  // the next hop here never sends
  ASSERT_NE(bye, nullptr);
  EXPECT_EQ(d->state, SIP_DLG_PROCEED);
  std::string t = text(s);
  EXPECT_NE(t.find("BYE sip:1002@ims.example SIP/2.0\n"), std::string::npos) << t;
  EXPECT_NE(t.find("Route: <sip:127.0.17.1;lr>\n"), std::string::npos) << t;
  EXPECT_NE(t.find("To: <sip:1002@ims.example>;tag=peer\n"), std::string::npos) << t;
  EXPECT_NE(t.find("CSeq: 2 BYE\n"), std::string::npos) << t;
  release(s);
}

TEST_F(Builders, RegisterCarriesTheStoredChallengeOnlyForItsRealm) {
  use_proxy();
  SipUserAgent* u = &stack->ua[ua];
  stack->proxy_user = strdup("1001@ims.example");
  stack->proxy_password = strdup("secret");
  u->nonce = strdup("n42");
  u->qop = strdup("auth");
  u->algorithm = strdup("MD5");
  for (const char* realm : {"IMS.example", "evil"}) {
    free(u->realm);
    u->realm = strdup(realm);
    SipSession* s = new_session();
    SipAppMsg r = register_request();
    SipTransaction* trans = nullptr;
    SIPStack_SIPMethod_Register(s, &r, &s->dialogs[0], &trans);
    std::string t = text(s);
    if (strcmp(realm, "evil") == 0) {
      EXPECT_EQ(t.find("Authorization"), std::string::npos) << t;
    } else {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(t, m, std::regex("Authorization: Digest username=\"1001\",realm=\"IMS.example\","
                                                     "nonce=\"n42\",algorithm=MD5,uri=\"sip:ims.example\","
                                                     "response= \"[0-9a-f]{32}\",qop=auth,nc=00000001,"
                                                     "cnonce=\"[A-Za-z0-9]{19}\"\n")))
          << t;
      EXPECT_EQ(t.find("secret"), std::string::npos);
    }
    EXPECT_EQ(t.find("Contact"), std::string::npos) << "no contact: a query of the bindings\n" << t;
    u->state_flags = 0;
    release(s);
  }
}

TEST(ReasonPhrase, TableWithinTheClass) {
  struct Case {
    int16_t code;
    const char* phrase;
    int result;
  } cases[] = {{100, "Trying", 0},     {199, "Unknown", 1},
               {480, "Temporarily not available", 0}, {481, "Call Leg/Transaction Does Not Exist", 0},
               {606, "Not Acceptable", 0}, {406, "Not Acceptable", 0},
               {422, "Session Interval Too Small", 0}, {0, "Unknown", 1},
               {-1, "Unknown", 1},      {700, "Unknown", 1}};
  for (const Case& c : cases) {
    char out[40];
    EXPECT_EQ(SIPStack_ReasonPhrase(c.code, out), c.result) << c.code;
    EXPECT_STREQ(out, c.phrase) << c.code;
  }
}

TEST(DateLine, Rfc1123FormInGmt) {
  cehost::clock_set_wall(1704630896000LL);  // Sunday 7 January 2024, 12:34:56 UTC
  SipHeaderSet* set = nullptr;
  ASSERT_EQ(SIPStack_HdrSet_New(&set, SIP_HDRSET_REQUEST), 0);
  ASSERT_EQ(SIPStack_Builder_AddDateTo(set), 0);
  char* value = nullptr;
  ASSERT_EQ(SIPStack_HdrSet_GetValue(set, SIP_HDR_DATE, &value), 0);
  EXPECT_STREQ(value, "Sun, 07 Jan 2024 12:34:56 GMT");
  SIPStack_HdrSet_Free(&set);
}

}  // namespace

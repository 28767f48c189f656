// Dialog slots: creation, copy, lookups, release and the dispatch of a free dialog.
#include "sipstk_dialog.h"

#include <gtest/gtest.h>

#include "core_fixture.h"
#include "trace_reader.h"

namespace {

class Dialogs : public coretest::StartedStack {
 protected:
  SipSession* session = nullptr;
  void SetUp() override {
    StartedStack::SetUp();
    ASSERT_EQ(SIPStack_Session_New(stack, &session), 0);
  }
  SipDlgParams params(const char* localTag, const char* remoteTag, const char* remoteUri) {
    return SipDlgParams{"sip:1001@x", "1001", remoteUri, "Bob", localTag, remoteTag, "sip:called@x", 5, 9};
  }
};

TEST_F(Dialogs, NewTakesFreeSlotsAndAThirdFails) {
  SipDlg* first = nullptr;
  SipDlgParams p = params("l1", "r1", "sip:b@x");
  ASSERT_EQ(SIPStack_Dlg_New(session, &p, &first), 0);
  EXPECT_EQ(first, &session->dialogs[0]);
  EXPECT_EQ(first->state, SIP_DLG_OOD);
  EXPECT_STREQ(first->remote_display_name, "Bob");
  EXPECT_EQ(first->local_cseq, 5u);
  SipDlg* second = nullptr;
  ASSERT_EQ(SIPStack_Dlg_New(session, &p, &second), 0);
  EXPECT_EQ(second->index, 1);
  SipDlg* third = nullptr;
  EXPECT_EQ(SIPStack_Dlg_New(session, &p, &third), 1);
  EXPECT_EQ(third, nullptr);
  EXPECT_STREQ(session->dialogs[0].local_tag, "l1");
  EXPECT_NE(imstest::read_trace().find("No free dialog 0"), std::string::npos);
}

TEST_F(Dialogs, CopyLeavesTheRemoteSideEmpty) {
  SipDlg* source = nullptr;
  SipDlgParams p = params("l1", "r1", "sip:b@x");
  ASSERT_EQ(SIPStack_Dlg_New(session, &p, &source), 0);
  source->remote_target = SIPStack_StrDup("sip:b@10.0.0.1");
  source->flags = 3;
  SIPStack_List_FromText(&source->route_set, "<sip:p1;lr>");
  SipDlg* copy = nullptr;
  ASSERT_EQ(SIPStack_Dlg_Copy(session, source, &copy), 0);
  EXPECT_EQ(copy, &session->dialogs[1]);
  EXPECT_EQ(copy->flags, 3);
  EXPECT_STREQ(copy->local_tag, "l1");
  EXPECT_STREQ(copy->remote_uri, "sip:b@x");
  EXPECT_EQ(copy->remote_tag, nullptr);
  EXPECT_EQ(copy->remote_target, nullptr);
  EXPECT_EQ(copy->route_set, nullptr);
  EXPECT_EQ(copy->state, SIP_DLG_OOD);
  EXPECT_EQ(SIPStack_Dlg_Copy(session, source, &copy), 1);
  EXPECT_EQ(SIPStack_Dlg_Copy(session, nullptr, &copy), 1);
}

TEST_F(Dialogs, FindByTagsAndRemoteUri) {
  SipDlg* a = nullptr;
  SipDlg* b = nullptr;
  SipDlgParams pa = params("l1", "r1", "sip:a@x");
  SipDlgParams pb = params("l2", "r2", "sip:b@x");
  SIPStack_Dlg_New(session, &pa, &a);
  SIPStack_Dlg_New(session, &pb, &b);
  SipDlg* found = nullptr;
  EXPECT_EQ(SIPStack_Dlg_FindByTags(session, "l2", nullptr, &found), 0);
  EXPECT_EQ(found, b);
  EXPECT_EQ(SIPStack_Dlg_FindByTags(session, nullptr, "r1", &found), 0);
  EXPECT_EQ(found, a);
  EXPECT_EQ(SIPStack_Dlg_FindByTags(session, "l2", "r1", &found), 0);  // either tag
  EXPECT_EQ(found, a);
  EXPECT_EQ(SIPStack_Dlg_FindByTags(session, nullptr, nullptr, &found), 1);
  EXPECT_EQ(SIPStack_Dlg_FindByTags(session, "zz", "yy", &found), 1);
  EXPECT_EQ(SIPStack_Dlg_FindByRemoteUri(session, "sip:b@x", &found), 0);
  EXPECT_EQ(found, b);
  EXPECT_EQ(SIPStack_Dlg_FindByRemoteUri(session, "sip:B@x", &found), 1);
}

TEST_F(Dialogs, ReleaseOfAnEmptyDialogZeroesIt) {
  SipDlg& dialog = session->dialogs[1];
  dialog.index = 1;
  dialog.local_cseq = 7;
  dialog.state = SIP_DLG_CONFIRMED;
  EXPECT_EQ(SIPStack_Dlg_Release(stack, -1, &dialog), 0);
  SipDlg zero{};
  EXPECT_EQ(memcmp(&dialog, &zero, sizeof zero), 0);
  EXPECT_EQ(dialog.state, SIP_DLG_TERMINATED);
}

TEST_F(Dialogs, TerminatedDialogAnswersOneForEveryDirection) {
  SipDlg* dialog = &session->dialogs[0];
  for (uint8_t direction = 0; direction <= 5; direction++)
    EXPECT_EQ(g_sipDlgHandlers[SIP_DLG_TERMINATED](session, dialog, direction, nullptr, nullptr), 1);
  EXPECT_NE(imstest::read_trace().find("Dialog terminated"), std::string::npos);
  // A direction outside 1 to 4 is refused by every state.
  for (int state = 1; state < SIPSTK_DLG_STATES; state++)
    EXPECT_EQ(g_sipDlgHandlers[state](session, dialog, 7, nullptr, nullptr), 1);
}

}  // namespace

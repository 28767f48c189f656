// imsctl's command lines: what each command keeps of its argument and which lines are refused.
#include <gtest/gtest.h>

#include "imsctl_command.h"

namespace {

struct Parsed {
  const char* line;
  CommandKind kind;
  const char* text;
  bool hasText;
  int event;
  int number;
};

TEST(ImsctlCommand, LinesParseIntoTheirCommands) {
  const Parsed cases[] = {
      {"init", CommandKind::Init, "", false, 0, 0},
      {"  deinit  # end", CommandKind::DeInit, "", false, 0, 0},
      {"dial 1 (234) 56-78*#", CommandKind::Dial, "12345678*#", true, 0, 0},
      {"call sip:2002@ims.example;user=phone", CommandKind::Call, "sip:2002@ims.example;user=phone", true, 0, 0},
      {"call  20 02\r", CommandKind::Call, "20 02", true, 0, 0},
      {"call", CommandKind::Call, "", false, 0, 0},
      {"dtmf 12*#", CommandKind::Dtmf, "12*#", false, 0, 0},
      {"tone \\windows\\Busy.wav", CommandKind::Tone, "\\windows\\Busy.wav", true, 0, 0},
      {"tone stop", CommandKind::Tone, "stop", false, 0, 0},
      {"wait 9", CommandKind::Wait, "", false, 9, 10000},
      {"wait EVT_UI_IMS_REGISTER_SUCCESS 2.5", CommandKind::Wait, "", false, 5, 2500},
      {"wait incoming_call 1 # comment", CommandKind::Wait, "", false, 9, 1000},
      {"sleep 250", CommandKind::Sleep, "", false, 0, 250},
      {"quit", CommandKind::Quit, "", false, 0, 0},
  };
  for (const Parsed& c : cases) {
    SCOPED_TRACE(c.line);
    Command command;
    bool empty = true;
    std::string error;
    ASSERT_TRUE(command_parse(c.line, &command, &empty, &error)) << error;
    EXPECT_FALSE(empty);
    EXPECT_EQ(command.kind, c.kind);
    EXPECT_EQ(command.text, c.text);
    EXPECT_EQ(command.hasText, c.hasText);
    EXPECT_EQ(command.event, c.event);
    EXPECT_EQ(command.number, c.number);
  }
}

TEST(ImsctlCommand, BadLinesAreRefusedWithTheirReason) {
  const std::pair<const char*, const char*> cases[] = {
      {"ring", "unknown command \"ring\""},
      {"init now", "init takes no argument"},
      {"dial abc", "dial needs a number"},
      {"dtmf 12a", "\"a\" is not a key"},
      {"dtmf", "dtmf needs DIGITS"},
      {"tone", "tone needs FILE or stop"},
      {"wait 31", "names no event"},
      {"wait EVT_UI_IMS_NOTHING", "names no event"},
      {"wait 5 -1", "is not a number of seconds"},
      {"wait 5 3601", "is not a number of seconds"},
      {"sleep", "sleep needs MS"},
      {"sleep 1.5", "sleep needs MS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    Command command;
    bool empty = false;
    std::string error;
    EXPECT_FALSE(command_parse(c.first, &command, &empty, &error));
    EXPECT_NE(error.find(c.second), std::string::npos) << error;
  }
}

TEST(ImsctlCommand, CommentsAndBlankLinesHoldNoCommand) {
  for (const char* line : {"", "   ", "# a comment", "\t# x"}) {
    Command command;
    bool empty = false;
    std::string error;
    EXPECT_TRUE(command_parse(line, &command, &empty, &error));
    EXPECT_TRUE(empty) << line;
  }
}

TEST(ImsctlCommand, EventNamesAndKeys) {
  EXPECT_EQ(command_event_code("24"), 24);
  EXPECT_EQ(command_event_code("180_ringing"), 24);
  EXPECT_EQ(command_event_code("EVT_UI_IMS_MAX"), 30);
  EXPECT_EQ(command_event_code("007"), -1);
  EXPECT_STREQ(command_event_name(9), "EVT_UI_IMS_INCOMING_CALL");
  EXPECT_STREQ(command_event_name(31), "EVT_UI_IMS_UNKNOWN");
  EXPECT_EQ(command_dtmf_digit('*'), 10);
  EXPECT_EQ(command_dtmf_digit('#'), 11);
  EXPECT_EQ(command_dtmf_digit('A'), -1);
  const std::vector<std::string> split = command_split("init; wait 1 ;quit");
  ASSERT_EQ(split.size(), 3u);
  EXPECT_EQ(split[1], " wait 1 ");
}

// Which events end a wait before its time: the start, log-in or call that it waits for went
// the other way.
TEST(ImsctlCommand, AWaitEndsWhenItsOutcomeWentTheOtherWay) {
  const struct {
    unsigned awaited, event;
    bool ends;
  } cases[] = {
      {14, 17, true},  {14, 15, true},  {14, 18, true},  {14, 16, true},  {24, 17, true},  {18, 17, true},
      {14, 24, false}, {14, 9, false},  {14, 14, false}, {17, 17, false}, {18, 14, false}, {14, 5, false},
      {5, 28, true},   {5, 6, true},    {5, 26, true},   {6, 5, true},    {5, 17, false},  {5, 1, false},
      {1, 2, true},    {5, 2, true},    {14, 2, true},   {14, 3, true},   {3, 4, true},    {7, 8, true},
      {3, 3, false},   {2, 3, true},    {7, 5, false},   {1, 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.awaited) + " " + std::to_string(c.event));
    EXPECT_EQ(command_wait_ended_by(c.awaited, c.event), c.ends);
  }
}

}  // namespace

// imsctl's commands: one per line of a script or standard input, or separated by ";" in -e.
#pragma once
#include <string>
#include <vector>

enum class CommandKind {
  Init, Login, Logout, DeInit, Dial, Call, Answer, Reject, Ignore, Hangup, Mute, Unmute, Dtmf,
  Tone, Wait, Sleep, Help, Quit
};

struct Command {
  CommandKind kind = CommandKind::Quit;
  std::string text;       // dial: the digits kept; call: TEXT as given; dtmf: the digits; tone: FILE
  bool hasText = false;   // call without TEXT passes no text at all; tone without FILE is "stop"
  int event = 0;          // wait: the event code
  int number = 0;         // wait: milliseconds to wait; sleep: milliseconds
};

// Parses one command line (a comment after "#" and surrounding blanks are dropped, except
// that call keeps its TEXT as given). false with the reason for a bad line; *empty when the
// line holds no command.
bool command_parse(const std::string& line, Command* out, bool* empty, std::string* error);
// Splits the text of -e at ";" into command lines.
std::vector<std::string> command_split(const std::string& text);
// The event code of a wait argument: a number 0 to 30, or a name with or without its
// "EVT_UI_IMS_" prefix, in any case. -1 when it names no event.
int command_event_code(const std::string& name);
// The name of a dialer event code ("EVT_UI_IMS_..."), "EVT_UI_IMS_UNKNOWN" outside 0 to 30.
const char* command_event_name(unsigned int code);
// The DTMF digit number of a key: 0-9, * is 10, # is 11; -1 for any other character.
int command_dtmf_digit(char key);
// The commands, one a line, as `help` and the usage show them.
extern const char kCommandList[];
// Whether `event` decides a wait for `awaited` the other way: the call, log-in or start that
// the wait is for has failed or ended, so `awaited` will not come.
bool command_wait_ended_by(unsigned int awaited, unsigned int event);

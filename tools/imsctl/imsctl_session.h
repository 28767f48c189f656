// One run of imsctl: the UI thread with its window, the command thread, the initialisation
// thread and the callback, standing where the dialer stands.
#pragma once
#include <functional>
#include <string>

#include "imsctl_command.h"
#include "imsctl_library.h"

struct SessionOptions {
  bool login = true;       // log in from inside the callback on EVT_UI_IMS_INIT_SUCCESS
  int answerAfterMs = -1;  // answer an incoming call after this many ms; -1 never
  std::string ringback;    // a tone file played on EVT_UI_IMS_180_RINGING
  bool wire = false;       // a line for each SIP message sent or received
};

// Where the commands come from: returns false at the end of input or at a stop; a bad line
// sets *error.
using CommandSource = std::function<bool(Command* out, std::string* error)>;

// Runs the commands on the library; before it returns it ends a call in progress, logs out
// when logged in and de-initialises. The exit code: 0 done, 1 a wait timed out or was ended
// by a failure, 2 a bad command, 128 + the signal after session_stop.
int session_run(const ImsLibrary& library, const SessionOptions& options, const CommandSource& source);
// Asks the run to stop for `signal` (SIGINT, SIGTERM): waits and sleeps end, and the run ends
// as after quit. Safe from any thread.
void session_stop(int signal);
// A descriptor that becomes readable once a stop was asked, for a reader of commands.
int session_stop_fd();

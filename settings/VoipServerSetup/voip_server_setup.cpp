// VoipServerSetup: the hidden screen of the SIP account and server profile. One instance runs;
// the program ends after one Save or Exit.
#include "server_form.h"
#include "settings_shell.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPWSTR, int showCommand) {
  if (!InitDialogInstance(instance, showCommand, ServerProfileDlgProc)) return 0;
  return RunMessageLoop();
}

// VoipAccountSetup: the user's VoIP screen. One instance runs; a second start brings it
// forward.
#include "account_window.h"
#include "settings_shell.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPWSTR, int showCommand) {
  if (!InitFormInstance(instance, showCommand, AccountStatusWndProc)) return 0;
  return RunMessageLoop();
}

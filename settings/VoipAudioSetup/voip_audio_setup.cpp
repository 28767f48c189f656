// VoipAudioSetup: the hidden screen of the voice engine's noise and scaling settings. One
// instance runs; the program ends after one Save or Exit.
#include "audio_form.h"
#include "settings_shell.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPWSTR, int showCommand) {
  if (!InitDialogInstance(instance, showCommand, NoiseSettingsDlgProc)) return 0;
  return RunMessageLoop();
}

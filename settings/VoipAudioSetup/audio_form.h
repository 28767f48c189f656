// The audio settings form: the dialog procedure of VoipAudioSetup.
#pragma once
#include "windows.h"

INT_PTR CALLBACK NoiseSettingsDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

// The Wi-Fi signal indicator: a shell notification (id 8001 of the dialer's class id) whose
// icon shows the signal level 0 to 4, shown while the dialer is registered.
#pragma once
#include "windows.h"

constexpr DWORD kIndicatorId = 8001;
extern const CLSID kVoipIndicatorClsid;

// Shows the level's icon (the level clamped to 0-4), adding the notification or updating
// it; "Show Indicator fail" in the debug log when the shell refuses.
void ShowIndicator(int level);
// Removes the notification when shown (or always with `force`).
void HideIndicator(bool force);
bool IndicatorShown();
// Lets the level icons go (after the last show).
void FreeIndicatorIcons();

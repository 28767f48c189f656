// The account screen's texts in English and Korean.
#pragma once
#include "windows.h"

enum class AccountText {
  DeRegistered,
  Registering,
  Registered,
  WifiNotConnected,
  InvalidServerName,
  InvalidIdOrPassword,
  NotInZelko,
  AppStopped,
  CheckBox,
};

// The text in the program's language (English when the user interface is 1033).
LPCWSTR AccountTextOf(AccountText text);
// The text for a failure number 1 to 4; null for any other.
LPCWSTR FailureTextOf(DWORD failure);

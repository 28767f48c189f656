// The two hidden service codes typed on the phone screen, and the programs they open. The
// codes are device settings (HKLM Software\Tarvell\Voip, texts `ServerSetupCode` and
// `AudioSetupCode`) with built-in defaults.
#pragma once
#include <string>

#include "windows.h"

constexpr WCHAR kDefaultServerSetupCode[] = u"57460913";
constexpr WCHAR kDefaultAudioSetupCode[] = u"468204573";
constexpr WCHAR kServerSetupProgram[] = u"\\Windows\\VoipServerSetup.exe";
constexpr WCHAR kAudioSetupProgram[] = u"\\Windows\\VoipAudioSetup.exe";
constexpr size_t kMinServiceCodeDigits = 4;
constexpr size_t kMaxServiceCodeDigits = 16;

struct ServiceCodes {
  std::u16string serverSetup;
  std::u16string audioSetup;
};

// The codes in force: a stored value that is not 4 to 16 decimal digits, or that equals the
// other code, gives way to its default.
ServiceCodes ReadServiceCodes();

// The program that `number` opens, or null when it is no service code.
LPCWSTR ServiceProgramFor(LPCWSTR number);

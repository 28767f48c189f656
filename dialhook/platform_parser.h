// The platform's own dial parser, to which the plug-in hands what it does not handle.
#pragma once
#include "dialparser_ce.h"
#include "windows.h"

struct PlatformParser {
  HMODULE library = 0;
  PFN_PreprocessDialRequest preprocess = nullptr;
  PFN_IsImmediateDialRequestRequired immediate = nullptr;
  PFN_PhExtFormatPhoneNumber format = nullptr;
};

// The library and its three entry points, loaded together on the first call and kept until
// the plug-in is unloaded. Entries that are missing stay null.
const PlatformParser& GetPlatformParser();

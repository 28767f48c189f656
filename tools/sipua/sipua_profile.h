// The account profile sipua starts the stack with: from the registry key
// Software\Tarvell\VOIP or from a file of Name=value lines.
#pragma once
#include <stdint.h>

#include <string>

struct SipuaProfile {
  std::string number;
  std::string password;  // never printed
  std::string address;   // the server (outbound proxy)
  uint32_t port = 0;     // 0: none given
  std::string domain;
  uint32_t registerExpire = 3600;
  uint32_t serverType = 0;
};

// Each returns an empty text on success, else the reason for the user.
std::string sipua_profile_from_registry(SipuaProfile* profile);
std::string sipua_profile_from_file(const char* path, SipuaProfile* profile);
std::string sipua_profile_check(const SipuaProfile& profile);

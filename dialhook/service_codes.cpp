#include "service_codes.h"

#include <string_view>

#include "dialer_window.h"

namespace {

bool is_code(std::u16string_view text) {
  if (text.size() < kMinServiceCodeDigits || text.size() > kMaxServiceCodeDigits) return false;
  for (char16_t c : text)
    if (c < u'0' || c > u'9') return false;
  return true;
}

// The stored code, or empty when it is missing, not a text or not a code.
std::u16string stored_code(LPCWSTR value) {
  // Room for one character more than a code, so a longer text fails the read.
  WCHAR text[kMaxServiceCodeDigits + 2] = u"";
  if (FAILED(RegistryGetString(HKEY_LOCAL_MACHINE, kVoipStateKey, value, text, kMaxServiceCodeDigits + 2))) return {};
  return is_code(text) ? std::u16string(text) : std::u16string();
}

}  // namespace

ServiceCodes ReadServiceCodes() {
  const std::u16string server = stored_code(u"ServerSetupCode");
  const std::u16string audio = stored_code(u"AudioSetupCode");
  ServiceCodes codes{server.empty() ? kDefaultServerSetupCode : server,
                     audio.empty() ? kDefaultAudioSetupCode : audio};
  // Two equal codes could not tell the programs apart: a stored one that collides gives way.
  if (codes.serverSetup == codes.audioSetup) {
    if (!server.empty()) codes.serverSetup = kDefaultServerSetupCode;
    if (!audio.empty()) codes.audioSetup = kDefaultAudioSetupCode;
  }
  return codes;
}

LPCWSTR ServiceProgramFor(LPCWSTR number) {
  if (!number) return nullptr;
  // A code has at most 16 digits: a longer text is never read further.
  size_t length = 0;
  while (length <= kMaxServiceCodeDigits && number[length]) ++length;
  if (length > kMaxServiceCodeDigits) return nullptr;
  const std::u16string_view typed(number, length);
  const ServiceCodes codes = ReadServiceCodes();
  if (typed == codes.serverSetup) return kServerSetupProgram;
  if (typed == codes.audioSetup) return kAudioSetupProgram;
  return nullptr;
}

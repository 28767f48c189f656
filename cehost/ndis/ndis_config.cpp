// The adapter's configuration: the values under HKLM\Comm\INSTANCE\Parms as NDIS parameters.
#include <cstring>
#include <deque>
#include <mutex>

#include "ndis_internal.h"

namespace {

using cehost::ndis::detail::Adapter;

// Serves a miniport's configuration reads from the registry through a handle that
// NdisOpenConfiguration makes and NdisCloseConfiguration destroys. Each read fetches one registry
// value, converts it to the parameter type the caller asks for and stores the result inside the
// handle's Configuration, so the pointer given back needs no freeing of its own. A value that is
// missing, too long or of an unsuitable type leaves the status at failure. The adapter state is
// consulted only while opening; reads and the close work on the handle alone and take no lock.
constexpr DWORD kMaxTextBytes = 0x7FFE;  // an NDIS_STRING counts its bytes in 16 bits

struct Configuration {
  HKEY key = 0;
  // Parameters handed out stay valid until the configuration is closed.
  std::deque<NDIS_CONFIGURATION_PARAMETER> parameters;
  // StringData.Buffer points into these strings. A deque leaves its existing elements in place on
  // push_back, which matters because a short string may keep its characters inside the object
  // itself.
  std::deque<std::u16string> texts;
};

// A whole decimal (with an optional '-') or hex text as a 32-bit value; false otherwise.
bool parse_number(const std::u16string& text, bool hex, ULONG* out) {
  size_t i = 0;
  bool negative = false;
  if (!hex && i < text.size() && text[i] == u'-') {
    negative = true;
    ++i;
  }
  // The prefix is skipped only when something follows it: "0x1F" is read from the '1', while a
  // bare "0x" stays whole and fails at the 'x'.
  if (hex && text.size() > 2 && text[0] == u'0' && (text[1] == u'x' || text[1] == u'X')) i = 2;
  // Nothing left to read: an empty text or a lone "-" is not a number.
  if (i == text.size()) return false;
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    char16_t c = text[i];
    unsigned digit;
    if (c >= u'0' && c <= u'9') digit = c - u'0';
    else if (hex && c >= u'a' && c <= u'f') digit = c - u'a' + 10;
    else if (hex && c >= u'A' && c <= u'F') digit = c - u'A' + 10;
    else return false;
    value = value * (hex ? 16 : 10) + digit;
    // Checking after every digit keeps the 64-bit value from ever wrapping, however long the text.
    // "4294967295" passes and "4294967296" fails; "-2147483648" is the lowest negative and comes
    // out as 0x80000000.
    if (value > (negative ? 0x80000000ull : 0xFFFFFFFFull)) return false;
  }
  *out = static_cast<ULONG>(negative ? (~value + 1) : value);
  return true;
}

}  // namespace

extern "C" {

void NdisOpenConfiguration(PNDIS_STATUS status, PNDIS_HANDLE configurationHandle, NDIS_HANDLE context) {
  if (!status || !configurationHandle) return;
  *configurationHandle = nullptr;
  std::u16string path;
  {
    auto& s = cehost::ndis::detail::state();
    std::lock_guard<std::mutex> guard(s.lock);
    Adapter* a = cehost::ndis::detail::adapter_of(context);
    if (!a) {
      *status = NDIS_STATUS_FAILURE;
      return;
    }
    // The instance name is copied while the lock is held, so the registry can be opened after the
    // lock is let go.
    path = u"Comm\\" + a->instance + u"\\Parms";
  }
  HKEY key = 0;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
    *status = NDIS_STATUS_FAILURE;
    return;
  }
  auto* config = new Configuration();
  config->key = key;
  *configurationHandle = config;
  *status = NDIS_STATUS_SUCCESS;
}

void NdisReadConfiguration(PNDIS_STATUS status, PNDIS_CONFIGURATION_PARAMETER* value,
                           NDIS_HANDLE configurationHandle, PNDIS_STRING keyword, NDIS_PARAMETER_TYPE type) {
  if (!status) return;
  *status = NDIS_STATUS_FAILURE;
  auto* config = static_cast<Configuration*>(configurationHandle);
  if (!config || !value || !keyword || !keyword->Buffer) return;
  *value = nullptr;
  std::u16string name = cehost::ndis::detail::text_of(keyword);
  DWORD regType = 0, size = 0;
  if (RegQueryValueExW(config->key, name.c_str(), nullptr, &regType, nullptr, &size) != ERROR_SUCCESS)
    return;
  if (size > kMaxTextBytes + sizeof(WCHAR)) return;  // refused whole, never cut
  // Rounds an odd byte count up and adds one zero character, so the text ends even if the stored
  // value has no terminator: 5 bytes give 4 characters.
  std::u16string data((size + 1) / sizeof(WCHAR) + 1, u'\0');
  if (RegQueryValueExW(config->key, name.c_str(), nullptr, &regType, reinterpret_cast<BYTE*>(data.data()),
                       &size) != ERROR_SUCCESS)
    return;
  NDIS_CONFIGURATION_PARAMETER parameter{};
  parameter.ParameterType = type;
  if (type == NdisParameterInteger || type == NdisParameterHexInteger) {
    if (regType == REG_DWORD && size == sizeof(DWORD)) {
      memcpy(&parameter.ParameterData.IntegerData, data.data(), sizeof(DWORD));
    } else if (regType == REG_SZ) {
      // Cuts at the first null, since the stored size usually counts the terminator and
      // parse_number would refuse it as a non-digit.
      data.resize(std::char_traits<char16_t>::length(data.c_str()));
      if (!parse_number(data, type == NdisParameterHexInteger, &parameter.ParameterData.IntegerData)) return;
    } else {
      return;
    }
  } else if (type == NdisParameterString) {
    if (regType != REG_SZ) return;
    data.resize(std::char_traits<char16_t>::length(data.c_str()));
    // The text is moved to its lasting place before its address is taken; `data` is gone when this
    // call returns.
    config->texts.push_back(data);
    std::u16string& text = config->texts.back();
    parameter.ParameterData.StringData.Buffer = text.data();
    parameter.ParameterData.StringData.Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    parameter.ParameterData.StringData.MaximumLength = static_cast<USHORT>((text.size() + 1) * sizeof(WCHAR));
  } else {
    return;
  }
  config->parameters.push_back(parameter);
  *value = &config->parameters.back();
  *status = NDIS_STATUS_SUCCESS;
}

void NdisCloseConfiguration(NDIS_HANDLE configurationHandle) {
  auto* config = static_cast<Configuration*>(configurationHandle);
  if (!config) return;
  // After this, every parameter and string read through the handle is gone as well.
  RegCloseKey(config->key);
  delete config;
}

}  // extern "C"

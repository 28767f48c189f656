// Fuzz target of the URI destination and the user-agent matching: any text as a URI (never
// resolved), then as a request URI and a tel URI against three user agents.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "sipstk_stack.h"
#include "sipstk_util.h"

namespace {

SipStackContext* make_stack() {
  static SipStackContext stack{};
  static SipNwkFd listener{};
  listener.endpoint.port = 5070;
  strcpy(listener.endpoint.address, "127.0.0.2");
  stack.listeners[0] = &listener;
  stack.flags = SIP_STACK_STARTED;
  stack.local_domain = SIPStack_StrDup("ims.example");
  const char* aors[] = {"sip:1001@ims.example", "sip:+4930123@ims.example", "sip:x@127.0.0.2"};
  const char* tels[] = {"tel:+4930123456", "tel:123456", nullptr};
  for (int16_t i = 0; i < SIPSTK_MAX_UA; i++) {
    SipUaSettings settings{};
    settings.aor = aors[i];
    settings.tel_uri = tels[i];
    int16_t id = i;
    SIPStack_UA_Add(&stack, &settings, &id);
  }
  return &stack;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static SipStackContext* stack = make_stack();
  if (size > 4000) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  SipUriDest dest{};
  dest.flags = SIP_URI_COMP;  // no name resolution while fuzzing
  if (Util_ParseSIPURI(text.c_str(), &dest) == 0) {
    if (!dest.host || dest.endpoint.port == 0 || dest.endpoint.port > 65535) abort();
  } else if (dest.host || dest.user) {
    abort();  // a refusal leaves nothing behind
  }
  Util_FreeURIDest(&dest);
  uint16_t ua = 99;
  SIPStack_UA_FromURI(stack, text.c_str(), &ua);
  if (ua >= SIPSTK_MAX_UA) abort();
  for (uint16_t id = 0; id < SIPSTK_MAX_UA; id++) {
    UA_From_TelURI(stack, text.c_str(), id);
    SIPStack_UA_FROM_ID_IP_PORT(stack, text.c_str(), id);
  }
  return 0;
}

// Fuzz target of registration-state processing: up to three documents separated by NUL
// bytes are read in turn into a session's record and each is checked and processed.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "fuzz_stack.h"
#include "sipstk_reginfo_proc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 32768) return 0;
  static fuzzstack::Stack* harness = new fuzzstack::Stack();
  SipSession* session = harness->session();
  if (!session) return 0;
  const char* text = reinterpret_cast<const char*>(data);
  const char* end = text + size;
  for (int document = 0; document < 3 && text < end; document++) {
    const char* stop = static_cast<const char*>(memchr(text, '\0', end - text));
    if (stop == nullptr) stop = end;
    SIPStack_RegInfo_StopTimers(session->reginfo, session);
    if (SIPStack_RegInfo_Parse(&session->reginfo, text, static_cast<uint32_t>(stop - text)) != 2 &&
        session->reginfo)
      SIPStack_RegInfo_Process(session->reginfo, session);
    text = stop + 1;
  }
  harness->release(session);
  return 0;
}

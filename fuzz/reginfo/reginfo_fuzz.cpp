// Fuzz target of the registration-state parser: the input holds up to three documents
// separated by NUL bytes, read in turn into one stored record (full, partial and refused
// documents against what earlier ones left).
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "sipstk_reginfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 32768) return 0;
  RegInfo* info = nullptr;
  const char* text = reinterpret_cast<const char*>(data);
  const char* end = text + size;
  for (int document = 0; document < 3 && text < end; document++) {
    const char* stop = static_cast<const char*>(memchr(text, '\0', end - text));
    if (stop == nullptr) stop = end;
    int result = SIPStack_RegInfo_Parse(&info, text, static_cast<uint32_t>(stop - text));
    if (result < 0 || result > 2) abort();
    if (info != nullptr) {
      uint32_t regs = 0;
      for (const RegInfoRegistration* reg = info->registrations; reg != nullptr; reg = reg->next) {
        regs++;
        uint32_t contacts = 0;
        for (const RegInfoContact* c = reg->contacts; c != nullptr; c = c->next) contacts++;
        if (contacts != reg->contact_count) abort();
      }
      if (regs != info->registration_count) abort();
    }
    text = stop + 1;
  }
  SIPStack_RegInfo_Free(&info);
  return 0;
}

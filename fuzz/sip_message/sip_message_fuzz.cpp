// Fuzz target of the SIP parser wrapper: parse any text, then take every text the core takes
// from a message (Call-ID, route set, Subscription-State, headers by name) and release it.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "sipstk_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  SIPStack_ParserInit();
  std::string text(reinterpret_cast<const char*>(data), size);
  msg_t* msg = nullptr;
  int result = SIPStack_ParseMessage(text.c_str(), text.size(), &msg);
  if (msg == nullptr) abort();  // a record is handed back unless memory ran out
  if (result == 0 && msg->body != nullptr && strlen(msg->body) > msg->body_length) abort();

  char* callId = nullptr;
  if (SIPStack_GetCallIdText(msg, &callId) == 0 && strlen(callId) > SIPSTACK_CALLID_TEXT_MAX) abort();
  free(callId);

  SipStrList* routes = nullptr;
  SIPStack_CopyRecordRoutes(&routes, msg, static_cast<int8_t>(size % 2 == 0 ? 0 : -1));
  SIPStack_List_Free(&routes);

  char contactText[512];
  auto* contact = static_cast<osip_contact_t*>(osip_list_get(&msg->sip->contacts, 0));
  if (contact != nullptr && SIPStack_RouteToText(contact, contactText, sizeof(contactText)) == 0 &&
      strlen(contactText) >= sizeof(contactText))
    abort();

  osip_header_t* header = nullptr;
  for (int at = SIPStack_FindHeader(msg, "event", 0, &header); at >= 0;
       at = SIPStack_FindHeader(msg, "event", at + 1, &header)) {
  }
  SIPStack_FreeMessage(msg);
  return 0;
}

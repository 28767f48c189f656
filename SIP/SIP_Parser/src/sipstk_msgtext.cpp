// Texts that the core keeps from a parsed message: the Call-ID text by which a session is
// found and the route texts of a dialog's route set.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qel_trace.h"
#include "sipstk_parser.h"

namespace {

// Appends `piece` at *used; false (nothing written) when it and a NUL do not fit.
bool append(char* out, size_t size, size_t* used, const char* piece) {
  size_t len = strlen(piece);
  if (len >= size - *used) return false;
  memcpy(out + *used, piece, len + 1);
  *used += len;
  return true;
}

}  // namespace

extern "C" {

int SIPStack_GetCallIdText(const msg_t* msg, char** out) {
  if (out == nullptr) return 1;
  *out = nullptr;
  if (msg == nullptr || msg->sip == nullptr || msg->sip->call_id == nullptr ||
      msg->sip->call_id->number == nullptr)
    return 1;
  const osip_call_id_t* callId = msg->sip->call_id;
  char text[SIPSTACK_CALLID_TEXT_MAX + 1];
  int written = callId->host != nullptr
                    ? snprintf(text, sizeof(text), "%s@%s", callId->number, callId->host)
                    : snprintf(text, sizeof(text), "%s", callId->number);
  if (written < 0 || static_cast<size_t>(written) >= sizeof(text)) {
    QEL_TRACE(QEL_TRACE_LEVEL_ERROR, "Call-ID longer than %d characters refused\n", SIPSTACK_CALLID_TEXT_MAX);
    return 1;
  }
  *out = SIPStack_StrDup(text);
  return *out != nullptr ? 0 : 1;
}

int SIPStack_RouteToText(const osip_from_t* value, char* out, size_t size) {
  if (value == nullptr || value->url == nullptr || out == nullptr || size == 0) return 1;
  char* uri = nullptr;
  if (osip_uri_to_str(value->url, &uri) != OSIP_SUCCESS || uri == nullptr) return 1;
  // Formed in a work buffer so that a text that does not fit leaves `out` untouched.
  char work[SIPSTACK_ROUTE_TEXT_SIZE];
  size_t limit = size < sizeof(work) ? size : sizeof(work);
  size_t used = 0;
  work[0] = '\0';
  bool fits = append(work, limit, &used, uri);
  osip_free(uri);
  int count = osip_list_size(&value->gen_params);
  for (int i = 0; fits && i < count; i++) {
    auto* param =
        static_cast<osip_generic_param_t*>(osip_list_get(&value->gen_params, i));
    if (param == nullptr || param->gname == nullptr) continue;
    fits = append(work, limit, &used, ";") && append(work, limit, &used, param->gname);
    if (fits && param->gvalue != nullptr)
      fits = append(work, limit, &used, "=") && append(work, limit, &used, param->gvalue);
  }
  if (!fits) {
    QEL_TRACE(QEL_TRACE_LEVEL_ERROR, "route text longer than %lu characters refused\n",
              static_cast<unsigned long>(limit - 1));
    return 1;
  }
  memcpy(out, work, used + 1);
  return 0;
}

int SIPStack_CopyRecordRoutes(SipStrList** routeSet, const msg_t* msg, int8_t order) {
  if (routeSet == nullptr || msg == nullptr || msg->sip == nullptr) return 0;
  int count = osip_list_size(&msg->sip->record_routes);
  for (int i = 0; i < count; i++) {
    auto* value =
        static_cast<osip_record_route_t*>(osip_list_get(&msg->sip->record_routes, i));
    char text[SIPSTACK_ROUTE_TEXT_SIZE];
    if (SIPStack_RouteToText(value, text, sizeof(text)) != 0) continue;
    SIPStack_List_Append(routeSet, text, static_cast<int>(strlen(text)), order);
  }
  return 0;
}

}  // extern "C"

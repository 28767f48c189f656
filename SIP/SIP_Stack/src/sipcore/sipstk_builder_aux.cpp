// Lines the response side shares with the builders: Date, P-Asserted-Identity, and the
// reason phrase of a status code.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qel_platform.h"
#include "qel_trace.h"
#include "sipstk_builder.h"
#include "sipstk_session.h"

namespace {

struct Phrase {
  int16_t code;
  const char* text;
};

constexpr Phrase kPhrases[] = {
    {100, "Trying"},
    {180, "Ringing"},
    {181, "Call Is Being Forwarded"},
    {182, "Queued"},
    {183, "Session Progress"},
    {200, "OK"},
    {202, "Accepted"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Moved Temporarily"},
    {305, "Use Proxy"},
    {380, "Alternative Service"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request-URI Too Large"},
    {415, "Unsupported Media Type"},
    {416, "Unsupported URI Scheme"},
    {420, "Bad Extension"},
    {422, "Session Interval Too Small"},
    {423, "Interval Too Short"},
    {480, "Temporarily not available"},
    {481, "Call Leg/Transaction Does Not Exist"},
    {482, "Loop Detected"},
    {483, "Too Many Hops"},
    {484, "Address Incomplete"},
    {485, "Ambiguous"},
    {486, "Busy Here"},
    {487, "Request Terminated"},
    {488, "Not Acceptable Here"},
    {489, "Bad Event"},
    {491, "Request Pending"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Time-out"},
    {505, "SIP Version not supported"},
    {600, "Busy Everywhere"},
    {603, "Decline"},
    {604, "Does not exist anywhere"},
    {606, "Not Acceptable"},
};

constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

extern "C" {

int SIPStack_ReasonPhrase(int16_t code, char* out) {
  if (!out) return SIPSTK_FAILURE;
  for (const Phrase& phrase : kPhrases) {
    if (phrase.code / 100 != code / 100 || phrase.code != code) continue;
    strcpy(out, phrase.text);
    return SIPSTK_OK;
  }
  strcpy(out, "Unknown");
  return SIPSTK_FAILURE;
}

int SIPStack_Builder_AddDateField(SipSession* session) {
  QEL_TRACE(SIPSTK_TRACE_INFO, "SIPStack_Builder_AddDateField\n");
  return session ? SIPStack_Builder_AddDateTo(session->response_set) : 1;
}

int SIPStack_Builder_AddDateTo(SipHeaderSet* set) {
  if (!set) return SIPSTK_FAILURE;
  QelDateTime now{};
  qel_get_date_time(&now);
  if (now.weekday < 0 || now.weekday > 6 || now.month < 0 || now.month > 11) return SIPSTK_FAILURE;
  char line[64];
  snprintf(line, sizeof line, "Date: %s, %02d %s %04d %02d:%02d:%02d GMT", kWeekdays[now.weekday],
           now.day, kMonths[now.month], now.year + 1900, now.hour, now.minute, now.second);
  return SIPStack_HdrSet_Add(set, SIP_HDR_DATE, line, 0);
}

int SIPStack_Builder_PAsserted_Identity(SipDlg* dialog, SipSession* session) {
  if (!dialog || !session || !session->response_set) return SIPSTK_FAILURE;
  const char* name = dialog->local_display_name ? dialog->local_display_name : "";
  const char* uri = dialog->local_uri ? dialog->local_uri : "";
  const size_t size = strlen(name) + strlen(uri) + 32;
  char* line = static_cast<char*>(malloc(size));
  if (!line) return SIPSTK_FAILURE;
  snprintf(line, size, "P-Asserted-Identity: %s <%s>", name, uri);
  const int result = SIPStack_HdrSet_Add(session->response_set, SIP_HDR_P_ASSERTED_IDENTITY, line, 0);
  free(line);
  return result;
}

}  // extern "C"

// Registration-state documents (RFC 3680, root element "reginfo") read into one record per
// subscribed session: a "full" document replaces the record, a "partial" one is merged into it.
#pragma once
#include <stdint.h>

#include "sipstk_timer.h"

#ifdef __cplusplus
extern "C" {
#endif

struct _xmlNode;

// One contact of a registration. Texts are copies owned by the record; null when absent.
typedef struct RegInfoContact {
  char* id;
  char* state;
  char* event;
  uint32_t expires;
  uint32_t retry_after;
  uint32_t duration_registered;
  char* q;
  char* callid;
  uint32_t cseq;
  char* uri;                 // text of the child element "uri"
  char* unknown_param;       // text of the child element "unknown-param"
  char* unknown_param_name;  // its attribute "name"
  char* display_name;        // text of the child element "display-name"
  char* display_name_lang;   // the xml:lang in effect for it
  char* contact_value;       // the whole text content of the "contact" element
  SipTimerId timer_ids[3];   // the core's timer places for the contact timers of kinds 5, 6, 7
  struct RegInfoContact* next;
} RegInfoContact;

typedef struct RegInfoRegistration {
  uint32_t contact_count;
  char* aor;
  char* id;
  char* state;
  RegInfoContact* contacts;
  struct RegInfoRegistration* next;
} RegInfoRegistration;

typedef struct RegInfo {
  uint32_t registration_count;
  char* ns;     // namespace name of the root element
  char* state;  // "full", "partial", or whatever the document said (judged by the core)
  int32_t version;
  RegInfoRegistration* registrations;
} RegInfo;

// Reads a document into the session's stored record (*info, null at first).
// 0 read; 1 read, but a partial document skipped versions (the subscription should be
// refreshed); 2 refused, the stored record unchanged.
int SIPStack_RegInfo_Parse(RegInfo** info, const char* text, uint32_t size);

// Merges the partial document under `root` into the record; 0.
int SIPStack_RegInfo_ApplyPartial(RegInfo* info, struct _xmlNode* root);

// Releases the stored record and sets *info to null; 0, or 1 when none is stored.
int SIPStack_RegInfo_Free(RegInfo** info);

#ifdef __cplusplus
}
#endif

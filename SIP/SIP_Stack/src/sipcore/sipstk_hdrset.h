// The message template of a session: an ordered list of header lines with a presence bitmap,
// from which a request or a response is written.
#pragma once
#include <stdint.h>

#include "sipstk_types.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  SIP_HDRSET_REQUEST = 1,
  SIP_HDRSET_RESPONSE = 2,
  SIP_HDRSET_COMPLETE = 0x4,  // flags bit 2: the template is made
};

// The text of a template line not yet written.
#define SIPSTK_HDRSET_PLACEHOLDER "Dummy"

typedef struct SipHeaderLine {
  uint32_t id;  // SipHeaderId
  char* text;   // the whole line without CR LF (the body: exactly its bytes); owned
  struct SipHeaderLine* next;
} SipHeaderLine;

struct SipHeaderSet {
  uint8_t flags;                                 // kind | SIP_HDRSET_COMPLETE
  uint32_t present[(SIPSTK_HDR_IDS + 31) / 32];  // id n is bit 31 - n % 32 of word n / 32
  SipHeaderLine* lines;
};

int SIPStack_HdrSet_New(SipHeaderSet** out, uint8_t kind);
void SIPStack_HdrSet_Free(SipHeaderSet** set);
// mode 0: set the line (replace or insert one); other: add one more line of a repeating kind.
int SIPStack_HdrSet_Add(SipHeaderSet* set, uint32_t id, const char* text, uint8_t mode);
// SIPStack_HdrSet_Add with a printf-style line of any length.
int SIPStack_HdrSet_Printf(SipHeaderSet* set, uint32_t id, uint8_t mode, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
int SIPStack_HdrSet_Replace(SipHeaderSet* set, uint32_t id, const char* text);
int SIPStack_HdrSet_Remove(SipHeaderSet* set, uint32_t id);
int SIPStack_HdrSet_Include(SipHeaderSet* set, uint32_t id);
int SIPStack_HdrSet_Exclude(SipHeaderSet* set, uint32_t id);
int SIPStack_HdrSet_IsPresent(const SipHeaderSet* set, uint32_t id);
int SIPStack_HdrSet_Find(const SipHeaderSet* set, uint32_t id, SipHeaderLine** out);
// The value of a line (the whole text for ids 0 and 15); points into the set.
int SIPStack_HdrSet_GetValue(const SipHeaderSet* set, uint32_t id, char** out);
// The message text (caller frees): each present line and CR LF, the body as it stands. 0; 1
// no memory or null arguments.
int SIPStack_HdrSet_ToText(const SipHeaderSet* set, char** out);

#ifdef __cplusplus
}
#endif

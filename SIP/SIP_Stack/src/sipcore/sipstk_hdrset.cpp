// Message templates: header lines in wire order with a presence bitmap. A new template holds
// placeholder lines in the order of a new message; later lines are placed by fixed rules.
#include "sipstk_hdrset.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qel_trace.h"
#include "sipstk_strutil.h"

namespace {

constexpr char kPlaceholder[] = SIPSTK_HDRSET_PLACEHOLDER;
// Placeholder lines of a new template, in wire order.
constexpr uint32_t kInitialLines[] = {
    SIP_HDR_START_LINE, SIP_HDR_VIA,     SIP_HDR_MAX_FORWARDS,   SIP_HDR_FROM,
    SIP_HDR_TO,         SIP_HDR_CALL_ID, SIP_HDR_CSEQ,           SIP_HDR_PRIVACY,
    SIP_HDR_CONTENT_TYPE, SIP_HDR_CONTENT_LENGTH, SIP_HDR_EMPTY_LINE, SIP_HDR_BODY,
};
constexpr uint32_t kInitiallyPresent[] = {
    0, 1, 2, 3, 4, 5, 6, 13, 14, 15, SIP_HDR_AUTHORIZATION, 17, SIP_HDR_PRIVACY,
};

uint32_t bit_of(uint32_t id) { return 1u << (31 - id % 32); }

void set_present(SipHeaderSet* set, uint32_t id, bool on) {
  if (on)
    set->present[id / 32] |= bit_of(id);
  else
    set->present[id / 32] &= ~bit_of(id);
}

SipHeaderLine* new_line(uint32_t id, const char* text) {
  auto* line = static_cast<SipHeaderLine*>(calloc(1, sizeof(SipHeaderLine)));
  if (!line) return nullptr;
  line->id = id;
  line->text = SIPStack_StrDup(text);
  if (!line->text) {
    free(line);
    return nullptr;
  }
  return line;
}

SipHeaderLine* find(const SipHeaderSet* set, uint32_t id) {
  for (SipHeaderLine* line = set ? set->lines : nullptr; line; line = line->next)
    if (line->id == id) return line;
  return nullptr;
}

void insert_after(SipHeaderLine* where, SipHeaderLine* line) {
  line->next = where->next;
  where->next = line;
}

// The body goes out exactly as stored, so that the bytes after the empty line are the ones
// its Content-Length counts (RFC 3261 18.3); every other line ends with CR LF.
size_t line_length(const SipHeaderLine* line) {
  if (line->id == SIP_HDR_BODY) return strlen(line->text);
  if (line->id == SIP_HDR_EMPTY_LINE) return 2;
  return strlen(line->text) + 2;
}

}  // namespace

extern "C" {

int SIPStack_HdrSet_New(SipHeaderSet** out, uint8_t kind) {
  if (!out) return SIPSTK_FAILURE;
  auto* set = static_cast<SipHeaderSet*>(calloc(1, sizeof(SipHeaderSet)));
  if (!set) return SIPSTK_FAILURE;
  set->flags = static_cast<uint8_t>(kind & ~SIP_HDRSET_COMPLETE);
  SipHeaderLine** tail = &set->lines;
  for (uint32_t id : kInitialLines) {
    *tail = new_line(id, kPlaceholder);
    if (!*tail) {
      SIPStack_HdrSet_Free(&set);
      return SIPSTK_FAILURE;
    }
    tail = &(*tail)->next;
  }
  for (uint32_t id : kInitiallyPresent) set_present(set, id, true);
  set->flags = static_cast<uint8_t>(kind | SIP_HDRSET_COMPLETE);
  *out = set;
  return SIPSTK_OK;
}

void SIPStack_HdrSet_Free(SipHeaderSet** set) {
  if (!set || !*set) return;
  while (SipHeaderLine* line = (*set)->lines) {
    (*set)->lines = line->next;
    free(line->text);
    free(line);
  }
  free(*set);
  *set = nullptr;
}

int SIPStack_HdrSet_Add(SipHeaderSet* set, uint32_t id, const char* text, uint8_t mode) {
  if (!set || !text || id >= SIPSTK_HDR_IDS) return SIPSTK_FAILURE;
  set_present(set, id, true);
  if (mode == 0) {
    if (SipHeaderLine* line = find(set, id)) {
      char* copy = SIPStack_StrDup(text);
      if (!copy) return SIPSTK_FAILURE;
      free(line->text);
      line->text = copy;
      return SIPSTK_OK;
    }
  }
  if (!set->lines) {
    set->lines = new_line(id, text);
    return set->lines ? SIPSTK_OK : SIPSTK_FAILURE;
  }
  if (!(set->flags & SIP_HDRSET_COMPLETE)) {
    SipHeaderLine* last = set->lines;
    while (last->next) last = last->next;
    last->next = new_line(id, text);
    return last->next ? SIPSTK_OK : SIPSTK_FAILURE;
  }
  if (mode != 0) {
    // Another line of a repeating kind: after the first line of its id, else before CSeq.
    for (SipHeaderLine** link = &set->lines; *link; link = &(*link)->next) {
      SipHeaderLine* line = *link;
      if (line->id != id && line->id != SIP_HDR_CSEQ) continue;
      SipHeaderLine* added = new_line(id, text);
      if (!added) return SIPSTK_FAILURE;
      if (line->id == id) {
        insert_after(line, added);
      } else {
        added->next = line;
        *link = added;
      }
      return SIPSTK_OK;
    }
    return SIPSTK_FAILURE;
  }
  SipHeaderLine* callId = find(set, SIP_HDR_CALL_ID);
  if (!callId) return SIPSTK_FAILURE;
  SipHeaderLine* added = new_line(id, text);
  if (!added) return SIPSTK_FAILURE;
  insert_after(callId, added);
  return SIPSTK_OK;
}

int SIPStack_HdrSet_Printf(SipHeaderSet* set, uint32_t id, uint8_t mode, const char* format, ...) {
  if (!set || !format) return SIPSTK_FAILURE;
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  int result = 1;
  if (length >= 0) {
    char* line = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
    if (line) {
      vsnprintf(line, static_cast<size_t>(length) + 1, format, again);
      result = SIPStack_HdrSet_Add(set, id, line, mode);
      free(line);
    }
  }
  va_end(again);
  return result;
}

int SIPStack_HdrSet_Replace(SipHeaderSet* set, uint32_t id, const char* text) {
  SipHeaderLine* line = find(set, id);
  if (!line || !text) return SIPSTK_FAILURE;
  char* copy = SIPStack_StrDup(text);
  if (!copy) return SIPSTK_FAILURE;
  free(line->text);
  line->text = copy;
  return SIPSTK_OK;
}

int SIPStack_HdrSet_Remove(SipHeaderSet* set, uint32_t id) {
  if (!set || id == SIP_HDR_START_LINE || id >= SIPSTK_HDR_IDS) return SIPSTK_FAILURE;
  for (SipHeaderLine** link = &set->lines; *link; link = &(*link)->next) {
    SipHeaderLine* line = *link;
    if (line->id != id) continue;
    *link = line->next;
    free(line->text);
    free(line);
    set_present(set, id, false);
    return SIPSTK_OK;
  }
  return SIPSTK_FAILURE;
}

int SIPStack_HdrSet_Include(SipHeaderSet* set, uint32_t id) {
  if (!set || id >= SIPSTK_HDR_IDS) return SIPSTK_FAILURE;
  set_present(set, id, true);
  return SIPSTK_OK;
}

int SIPStack_HdrSet_Exclude(SipHeaderSet* set, uint32_t id) {
  if (!set || id >= SIPSTK_HDR_IDS) return SIPSTK_FAILURE;
  set_present(set, id, false);
  return SIPSTK_OK;
}

int SIPStack_HdrSet_IsPresent(const SipHeaderSet* set, uint32_t id) {
  return set && id < SIPSTK_HDR_IDS && (set->present[id / 32] & bit_of(id)) ? 1 : 0;
}

int SIPStack_HdrSet_Find(const SipHeaderSet* set, uint32_t id, SipHeaderLine** out) {
  if (!out) return SIPSTK_FAILURE;
  *out = find(set, id);
  return *out ? SIPSTK_OK : SIPSTK_FAILURE;
}

int SIPStack_HdrSet_GetValue(const SipHeaderSet* set, uint32_t id, char** out) {
  if (!out) return SIPSTK_FAILURE;
  *out = nullptr;
  SipHeaderLine* line = find(set, id);
  if (!line) return SIPSTK_FAILURE;
  if (id == SIP_HDR_START_LINE || id == SIP_HDR_BODY) {
    *out = line->text;
    return SIPSTK_OK;
  }
  char* colon = strchr(line->text, ':');
  if (colon) *out = colon[1] ? colon + 2 : colon + 1;
  return SIPSTK_OK;
}

int SIPStack_HdrSet_ToText(const SipHeaderSet* set, char** out) {
  if (!set || !out) return SIPSTK_FAILURE;
  size_t length = 0;
  for (SipHeaderLine* line = set->lines; line; line = line->next)
    if (SIPStack_HdrSet_IsPresent(set, line->id)) length += line_length(line);
  QEL_TRACE(SIPSTK_TRACE_INFO, "Msg Builder: Length of buffer == %d\n", (int)length);
  char* text = static_cast<char*>(calloc(length + 1, 1));
  if (!text) return SIPSTK_FAILURE;
  size_t used = 0;
  for (SipHeaderLine* line = set->lines; line; line = line->next) {
    if (!SIPStack_HdrSet_IsPresent(set, line->id)) continue;
    if (line->id != SIP_HDR_EMPTY_LINE) {
      size_t n = strlen(line->text);
      memcpy(text + used, line->text, n);
      used += n;
    }
    if (line->id == SIP_HDR_BODY) continue;
    memcpy(text + used, "\r\n", 2);
    used += 2;
  }
  *out = text;
  return SIPSTK_OK;
}

}  // extern "C"

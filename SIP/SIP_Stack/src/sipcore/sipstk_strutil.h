// Text helpers shared by the SIP layers.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// One node of a string list; a list is a pointer to its first node (null when empty).
typedef struct SipStrList {
  char* text;  // own, NUL-terminated copy
  struct SipStrList* next;
} SipStrList;

// New zeroed copy of text (caller frees), null for null or when out of memory.
char* SIPStack_StrDup(const char* text);
// Adds a node holding a NUL-terminated copy of length (1..7000) bytes of data:
// position -1 at the front, anything else at the end. 0 added, 1 bad arguments or no memory.
int SIPStack_List_Append(SipStrList** head, const char* data, int length, int8_t position);
// Frees every node of a list and its text; the head becomes null.
void SIPStack_List_Free(SipStrList** head);

#ifdef __cplusplus
}
#endif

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

#ifdef __cplusplus
#include <stddef.h>

#include <initializer_list>

// Builds a text in a buffer of fixed size: an append adds all of its pieces or none of them,
// so the text never runs past the buffer and is always terminated.
class BoundedText {
 public:
  BoundedText(char* buffer, size_t size);
  // true: every piece was added; false: they did not fit together and nothing was added.
  bool append(std::initializer_list<const char*> pieces);
  bool append(const char* piece) { return append({piece}); }
  bool empty() const { return length_ == 0; }
  size_t length() const { return length_; }

 private:
  char* buffer_;
  size_t size_;
  size_t length_ = 0;
};
#endif

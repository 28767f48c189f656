#include "sipstk_strutil.h"

#include <stdlib.h>
#include <string.h>

#include "qel_trace.h"

extern "C" {

char* SIPStack_StrDup(const char* text) {
  if (!text) return nullptr;
  size_t length = strlen(text);
  char* copy = static_cast<char*>(calloc(length + 1, 1));
  if (copy) memcpy(copy, text, length);
  return copy;
}

int SIPStack_List_Append(SipStrList** head, const char* data, int length, int8_t position) {
  if (!head || !data || length < 1 || length > 7000) return 1;
  auto* node = static_cast<SipStrList*>(calloc(1, sizeof(SipStrList)));
  if (!node) {
    QEL_TRACE(QEL_TRACE_LEVEL_ERROR, "SIP Core: %s\n", "No memory");
    return 1;
  }
  node->text = static_cast<char*>(calloc(static_cast<size_t>(length) + 1, 1));
  if (!node->text) {
    QEL_TRACE(QEL_TRACE_LEVEL_ERROR, "SIP Core: %s\n", "No memory");
    free(node);
    return 1;
  }
  memcpy(node->text, data, static_cast<size_t>(length));
  if (position == -1 || !*head) {
    node->next = position == -1 ? *head : nullptr;
    *head = node;
    return 0;
  }
  SipStrList* last = *head;
  while (last->next) last = last->next;
  last->next = node;
  return 0;
}

void SIPStack_List_Free(SipStrList** head) {
  if (!head) return;
  while (SipStrList* node = *head) {
    *head = node->next;
    free(node->text);
    free(node);
  }
}

}  // extern "C"

BoundedText::BoundedText(char* buffer, size_t size) : buffer_(size ? buffer : nullptr), size_(size) {
  if (buffer_) buffer_[0] = '\0';
}

bool BoundedText::append(std::initializer_list<const char*> pieces) {
  if (!buffer_) return false;
  size_t added = 0;
  for (const char* piece : pieces) {
    if (!piece) return false;
    added += strlen(piece);
  }
  if (added >= size_ - length_) return false;
  for (const char* piece : pieces) {
    const size_t n = strlen(piece);
    memcpy(buffer_ + length_, piece, n);
    length_ += n;
  }
  buffer_[length_] = '\0';
  return true;
}

// Fuzz target of the comma-list splitters: the first byte sizes the output buffers, the rest
// is split into a list, joined, partitioned against that list, and reversed.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "sipstk_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 5000) return 0;
  size_t outSize = 1 + data[0] * 8;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t half = text.size() / 2;
  std::string listText = text.substr(0, half), items = text.substr(half);
  SipStrList* list = nullptr;
  SIPStack_List_FromText(&list, listText.c_str());
  for (SipStrList* node = list; node; node = node->next)
    if (!node->text || !*node->text || strlen(node->text) > 1023) abort();
  std::unique_ptr<char[]> joined(new char[outSize]);
  if (SIPStack_List_Join(list, "<", ">", ",", joined.get(), outSize) == 0 && strlen(joined.get()) >= outSize) abort();
  std::unique_ptr<char[]> found(new char[outSize]), other(new char[outSize]);
  int result = SIPStack_List_Partition(list, items.c_str(), found.get(), outSize, other.get(), outSize);
  if (result != 6 && list && (strlen(found.get()) >= outSize || strlen(other.get()) >= outSize)) abort();
  std::string reversed = text;
  SIPStack_StrReverse(reversed.data());
  SIPStack_List_Free(&list);
  return 0;
}

#include "dial_request.h"

#include "phone_number.h"

bool ParseDialRequest(WPARAM wParam, const COPYDATASTRUCT* block, std::u16string* number) {
  number->clear();
  if (wParam != 0 || !block || !block->lpData) return false;
  const size_t chars = block->dwData;
  if (chars == 0 || chars > kMaxDialRequestChars || block->cbData != (chars + 2) * sizeof(WCHAR)) return false;
  const std::u16string_view text(static_cast<const WCHAR*>(block->lpData), chars);
  if (KeepDialChars(text).empty()) return false;
  *number = FormatPhoneNumber(text);
  return true;
}

#include "sipstk_hdrscan.h"

#include <string.h>
#include <strings.h>

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

size_t sip_line_end(const char* text, size_t length, size_t pos, size_t* next) {
  // The first CR or LF: the LF found first bounds the search for a CR before it.
  size_t end = pos;
  if (pos < length) {
    const char* lf = static_cast<const char*>(memchr(text + pos, '\n', length - pos));
    const size_t limit = lf ? static_cast<size_t>(lf - text) : length;
    const char* cr = static_cast<const char*>(memchr(text + pos, '\r', limit - pos));
    end = cr ? static_cast<size_t>(cr - text) : limit;
  }
  size_t after = end;
  if (after < length) {
    if (text[after] == '\r' && after + 1 < length && text[after + 1] == '\n')
      after += 2;
    else
      after += 1;
  }
  *next = after;
  return end;
}

bool sip_header_named(const char* text, size_t pos, size_t end, const char* name,
                      const char* compact, size_t* value) {
  const char* colon = static_cast<const char*>(memchr(text + pos, ':', end - pos));
  if (colon == nullptr) return false;
  size_t nameEnd = static_cast<size_t>(colon - text);
  while (nameEnd > pos && is_blank(text[nameEnd - 1])) nameEnd--;
  const size_t nameLength = nameEnd - pos;
  const bool match = (nameLength == strlen(name) && strncasecmp(text + pos, name, nameLength) == 0) ||
                     (compact != nullptr && nameLength == strlen(compact) &&
                      strncasecmp(text + pos, compact, nameLength) == 0);
  if (match) *value = static_cast<size_t>(colon - text) + 1;
  return match;
}

SipHeaderScanner::SipHeaderScanner(const char* text, size_t length)
    : text_(text), length_(length), emptyLine_(length), bodyStart_(length) {
  sip_line_end(text_, length_, 0, &pos_);  // the start line
}

bool SipHeaderScanner::next(size_t* begin, size_t* end) {
  while (!over_ && pos_ < length_) {
    size_t next = 0;
    const size_t lineEnd = sip_line_end(text_, length_, pos_, &next);
    const size_t lineBegin = pos_;
    pos_ = next;
    if (lineEnd == lineBegin) {
      emptyLine_ = lineBegin;
      bodyStart_ = next;
      over_ = true;
      break;
    }
    if (is_blank(text_[lineBegin])) continue;  // folded continuation of the previous header
    *begin = lineBegin;
    *end = lineEnd;
    return true;
  }
  return false;
}

// The header section of a SIP message as text: its lines one at a time, so that framing
// (the completeness test) and the parser wrapper read the same headers the same way.
#pragma once
#include <stddef.h>

// End of the line at `pos` (its first CR or LF, or `length`) and in *next where the next
// line starts; a line ends with CR LF, a lone CR or a lone LF.
size_t sip_line_end(const char* text, size_t length, size_t pos, size_t* next);

// Whether the header line text[pos..end) is named `name` or `compact` (null: none),
// without regard to case and with blanks before the colon ignored; *value gets the offset
// after the colon.
bool sip_header_named(const char* text, size_t pos, size_t end, const char* name,
                      const char* compact, size_t* value);

// The header lines of text[0..length): the start line is skipped, so are folded
// continuation lines (they begin with a blank); the first empty line ends the section.
class SipHeaderScanner {
 public:
  SipHeaderScanner(const char* text, size_t length);
  // The next header line, text[*begin..*end) without its line end; false once the section
  // is over.
  bool next(size_t* begin, size_t* end);
  // Offset of the empty line that ended the section, and of what follows it; both the
  // text's length while none was met.
  size_t empty_line() const { return emptyLine_; }
  size_t body_start() const { return bodyStart_; }

 private:
  const char* text_;
  size_t length_;
  size_t pos_ = 0;
  size_t emptyLine_;
  size_t bodyStart_;
  bool over_ = false;
};

// Bounded wide printf: numbers are formatted by the C library into a narrow scratch text,
// texts are copied as UTF-16; everything goes through one writer that stops at the bound.
#include <stdio.h>

#include <string>

#include "cehost/host.h"
#include "strsafe_ce.h"
#include "windows.h"

namespace {

// Appends to dst[0 .. cch-1) and remembers whether anything did not fit.
class BoundedWriter {
 public:
  BoundedWriter(WCHAR* dst, size_t cch) : dst_(dst), room_(cch - 1) {}
  void put(WCHAR c) {
    if (used_ < room_) dst_[used_++] = c;
    else cut_ = true;
  }
  void put(std::u16string_view text) {
    for (WCHAR c : text) put(c);
  }
  void pad(size_t n, WCHAR c) {
    for (size_t i = 0; i < n && !cut_; ++i) put(c);
  }
  bool full() const { return cut_; }
  void finish() { dst_[used_] = 0; }

 private:
  WCHAR* dst_;
  size_t room_;
  size_t used_ = 0;
  bool cut_ = false;
};

enum class Size { Default, Short, Long, LongLong };

// One conversion of the format text: its flags, width, precision and argument size.
struct Directive {
  std::string flags;
  int width = -1;
  int precision = -1;
  Size size = Size::Default;
  bool leftAlign = false;
};

// Field widths and precisions beyond this are taken as this, so a scratch text stays small.
constexpr int kMaxField = 4096;

int clamp_field(int v) { return v > kMaxField ? kMaxField : v; }

// A number formatted by the C library with the same flags, width and precision.
template <typename T>
void put_number(BoundedWriter& out, const Directive& directive, const char* length, char conversion, T value) {
  std::string format = "%" + directive.flags;
  if (directive.width >= 0) format += std::to_string(directive.width);
  if (directive.precision >= 0) format += "." + std::to_string(directive.precision);
  format += length;
  format += conversion;
  char scratch[kMaxField + 64];
  int n = snprintf(scratch, sizeof scratch, format.c_str(), value);
  if (n < 0) return;
  size_t len = static_cast<size_t>(n) < sizeof scratch ? static_cast<size_t>(n) : sizeof scratch - 1;
  for (size_t i = 0; i < len; ++i) out.put(static_cast<WCHAR>(static_cast<unsigned char>(scratch[i])));
}

// A text with width (spaces) and precision (at most that many characters).
void put_text(BoundedWriter& out, const Directive& directive, std::u16string_view text) {
  if (directive.precision >= 0 && text.size() > static_cast<size_t>(directive.precision))
    text = text.substr(0, static_cast<size_t>(directive.precision));
  size_t padding = directive.width > 0 && static_cast<size_t>(directive.width) > text.size()
                       ? static_cast<size_t>(directive.width) - text.size()
                       : 0;
  if (!directive.leftAlign) out.pad(padding, u' ');
  out.put(text);
  if (directive.leftAlign) out.pad(padding, u' ');
}

std::u16string_view wide_arg(const WCHAR* s) { return s ? std::u16string_view(s) : u"(null)"; }

void signed_arg(BoundedWriter& out, const Directive& directive, char conversion, va_list& args) {
  switch (directive.size) {
    case Size::LongLong: put_number(out, directive, "ll", conversion, va_arg(args, long long)); break;
    case Size::Long: put_number(out, directive, "l", conversion, va_arg(args, long)); break;
    case Size::Short: put_number(out, directive, "", conversion, static_cast<short>(va_arg(args, int))); break;
    default: put_number(out, directive, "", conversion, va_arg(args, int));
  }
}

void unsigned_arg(BoundedWriter& out, const Directive& directive, char conversion, va_list& args) {
  switch (directive.size) {
    case Size::LongLong: put_number(out, directive, "ll", conversion, va_arg(args, unsigned long long)); break;
    case Size::Long: put_number(out, directive, "l", conversion, va_arg(args, unsigned long)); break;
    case Size::Short:
      put_number(out, directive, "", conversion, static_cast<unsigned short>(va_arg(args, unsigned)));
      break;
    default: put_number(out, directive, "", conversion, va_arg(args, unsigned));
  }
}

// Reads a width or precision: digits or "*" (an int argument).
int field(const WCHAR*& p, va_list& args, bool* fromArgument) {
  *fromArgument = false;
  if (*p == u'*') {
    ++p;
    *fromArgument = true;
    return va_arg(args, int);
  }
  int v = 0;
  while (*p >= u'0' && *p <= u'9') {
    v = clamp_field(v * 10 + (*p - u'0'));
    ++p;
  }
  return v;
}

// One conversion after '%'; p is left after it.
void convert(BoundedWriter& out, const WCHAR*& p, va_list& args) {
  Directive directive;
  while (*p == u'-' || *p == u'+' || *p == u' ' || *p == u'#' || *p == u'0') {
    if (*p == u'-') directive.leftAlign = true;
    directive.flags += static_cast<char>(*p++);
  }
  bool star = false;
  if ((*p >= u'0' && *p <= u'9') || *p == u'*') {
    directive.width = field(p, args, &star);
    if (star && directive.width < 0) {  // a negative width from "*" aligns left
      directive.leftAlign = true;
      directive.flags += '-';
      directive.width = -directive.width;
    }
    directive.width = clamp_field(directive.width);
  }
  if (*p == u'.') {
    ++p;
    directive.precision = field(p, args, &star);
    if (directive.precision < 0) directive.precision = -1;  // a negative precision counts as none
    else directive.precision = clamp_field(directive.precision);
  }
  bool narrowText = false, wideText = false;
  if (*p == u'h') {
    ++p;
    directive.size = Size::Short;
    narrowText = true;
  } else if (*p == u'l') {
    ++p;
    directive.size = Size::Long;
    wideText = true;
    if (*p == u'l') {
      ++p;
      directive.size = Size::LongLong;
    }
  } else if (*p == u'w') {
    ++p;
    wideText = true;
  } else if (p[0] == u'I' && p[1] == u'6' && p[2] == u'4') {
    p += 3;
    directive.size = Size::LongLong;
  } else if (*p == u'L') {
    ++p;
  }
  const WCHAR conversion = *p;
  if (!conversion) return;
  ++p;
  switch (conversion) {
    case u'd':
    case u'i':
      signed_arg(out, directive, 'd', args);
      break;
    case u'u':
    case u'x':
    case u'X':
    case u'o':
      unsigned_arg(out, directive, static_cast<char>(conversion), args);
      break;
    case u'e':
    case u'E':
    case u'f':
    case u'g':
    case u'G':
      put_number(out, directive, "", static_cast<char>(conversion), va_arg(args, double));
      break;
    case u'p':
      put_number(out, directive, "", 'p', va_arg(args, void*));
      break;
    case u'c':
    case u'C': {
      const int c = va_arg(args, int);
      const bool narrow = conversion == u'C' ? !wideText : narrowText;
      WCHAR one = narrow ? static_cast<WCHAR>(static_cast<unsigned char>(c)) : static_cast<WCHAR>(c);
      put_text(out, directive, std::u16string_view(&one, 1));
      break;
    }
    case u's':
    case u'S': {
      const bool narrow = conversion == u'S' ? !wideText : narrowText;
      if (narrow) {
        const char* s = va_arg(args, const char*);
        put_text(out, directive, s ? cehost::to_utf16(s) : std::u16string(u"(null)"));
      } else {
        put_text(out, directive, wide_arg(va_arg(args, const WCHAR*)));
      }
      break;
    }
    case u'n':
      (void)va_arg(args, void*);  // never written through
      break;
    case u'%':
      out.put(u'%');
      break;
    default:  // an unknown conversion stands as it was written
      out.put(u'%');
      out.put(conversion);
  }
}

}  // namespace

extern "C" {

HRESULT StringCchVPrintfW(LPWSTR dst, size_t cch, LPCWSTR format, va_list args) {
  if (!dst || cch == 0 || cch > STRSAFE_MAX_CCH) return STRSAFE_E_INVALID_PARAMETER;
  if (!format) {
    dst[0] = 0;
    return STRSAFE_E_INVALID_PARAMETER;
  }
  BoundedWriter out(dst, cch);
  va_list copy;
  va_copy(copy, args);
  for (const WCHAR* p = format; *p && !out.full();) {
    if (*p != u'%') {
      out.put(*p++);
      continue;
    }
    ++p;
    convert(out, p, copy);
  }
  va_end(copy);
  out.finish();
  return out.full() ? STRSAFE_E_INSUFFICIENT_BUFFER : S_OK;
}

HRESULT StringCchPrintfW(LPWSTR dst, size_t cch, LPCWSTR format, ...) {
  va_list args;
  va_start(args, format);
  HRESULT result = StringCchVPrintfW(dst, cch, format, args);
  va_end(args);
  return result;
}

}  // extern "C"

// Parser of received multipart/mixed bodies. Every call works on its own state, so one
// malformed body cannot affect the next.
#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "qel_mime.h"
#include "qel_trace.h"

namespace {

// Extracts the boundary from a Content-Type value, cuts a multipart body at its delimiter lines
// and copies the newest MIME_MAX_PARTS parts to the heap. The boundary found by MIME_Get_Boundary
// goes to MIME_Get_Parts, which has MIME_Get_Multipart record offsets into the body, reads each
// part's headers with read_part and copies type and content into one block per part. The offsets
// hold only as long as the body itself; the copies belong to the caller. MIME_Get_Boundary reports
// success as 1, MIME_Get_Parts as 0.
constexpr char kBadBoundary[] =
    "MIME_Get_Boundary: Content-Type header doesn't contain proper boundary value.\n";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// RFC 2045 token characters: no space, control or tspecial.
bool is_token_char(unsigned char c) {
  // The range test must come first: strchr also matches the NUL that ends its list, and a NUL has
  // to fail here so that the scan in MIME_Get_Boundary stops at the end of the header.
  return c > 0x20 && c < 0x7f && strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

const char* find_no_case(const char* text, const char* word) {
  size_t length = strlen(word);
  for (; *text != '\0'; text++)
    if (strncasecmp(text, word, length) == 0) return text;
  return nullptr;
}

const char* find(const char* begin, const char* end, const std::string& needle) {
  // Compares as signed values, so a range shorter than the needle never reaches memmem, whose
  // sizes are unsigned.
  if (end - begin < static_cast<ptrdiff_t>(needle.size())) return nullptr;
  return static_cast<const char*>(memmem(begin, end - begin, needle.data(), needle.size()));
}

void keep_part(MimeSplit* split, uint32_t offset, uint32_t length) {
  // Newest first: earlier parts move back, and beyond the fourth they drop out.
  int kept = split->count < MIME_MAX_PARTS ? split->count : MIME_MAX_PARTS - 1;
  // Runs from the back so that no entry is overwritten before it has moved. With four parts held,
  // kept is 3: entries 2, 1 and 0 move to 3, 2 and 1.
  for (int i = kept; i > 0; i--) {
    split->offset[i] = split->offset[i - 1];
    split->length[i] = split->length[i - 1];
  }
  split->offset[0] = offset;
  split->length[0] = length;
  if (split->count < MIME_MAX_PARTS) split->count++;
}

// Reads the Content-Type line and the body start of one part; false when the part has no
// Content-Type header, its header section does not end, or the type is too long.
bool read_part(const char* part, const char* end, std::string* type, const char** bodyStart) {
  const char* headersEnd = find(part, end, "\r\n\r");
  if (headersEnd == nullptr) return false;
  bool found = false;
  for (const char* line = part; line < headersEnd && !found;) {
    // The range includes the CR LF at headersEnd, so a line that starts before headersEnd has an
    // end and the result is not null.
    const char* lineEnd = find(line, headersEnd + 2, "\r\n");
    const char* name = line;
    const char* afterName = name + strlen("content-type");
    // The length test keeps the comparison inside the line. A longer name such as Content-Type-X
    // passes here but fails the colon test below.
    if (afterName <= lineEnd && strncasecmp(name, "content-type", strlen("content-type")) == 0) {
      const char* p = afterName;
      while (p < lineEnd && is_blank(*p)) p++;
      if (p < lineEnd && *p == ':') {
        p++;
        while (p < lineEnd && is_blank(*p)) p++;
        type->assign(p, lineEnd);
        found = true;
      }
    }
    line = lineEnd + 2;
  }
  if (!found || type->size() > MIME_CONTENT_TYPE_MAX) return false;
  // Starts after the CR of the empty line and skips its LF and any further CR or LF; body can
  // reach end, which gives a length of 0.
  const char* body = headersEnd + 3;
  while (body < end && (*body == '\r' || *body == '\n')) body++;
  *bodyStart = body;
  return true;
}

// Frees content_type alone, because body_start points into the same block. Slots not yet filled
// are null and free accepts them, so this works after a failure at any part.
void release(MimeMultipartParts* parts) {
  for (int i = 0; i < MIME_MAX_PARTS; i++) {
    free(parts->content_type[i]);
    parts->content_type[i] = nullptr;
    parts->body_start[i] = nullptr;
    parts->body_length[i] = 0;
  }
  parts->count = 0;
}

}  // namespace

extern "C" {

// Leaves boundary empty when it returns 0. A null contentType returns 1, also with an empty
// boundary, which MIME_Get_Parts refuses. The buffer needs room for MIME_BOUNDARY_MAX characters
// and a NUL.
int MIME_Get_Boundary(const char* contentType, char* boundary) {
  if (boundary == nullptr) return 0;
  boundary[0] = '\0';
  if (contentType == nullptr) return 1;
  const char* p = find_no_case(contentType, "boundary");
  if (p == nullptr) return 0;
  p = strchr(p, '=');
  if (p == nullptr) return 0;
  p++;
  while (is_blank(*p)) p++;
  const char* begin = p;
  const char* end = nullptr;
  if (*p == '"') {
    begin = p + 1;
    end = strchr(begin, '"');
  } else {
    end = begin;
    while (is_token_char(static_cast<unsigned char>(*end))) end++;
  }
  size_t length = end != nullptr ? static_cast<size_t>(end - begin) : 0;
  if (end == nullptr || length == 0 || length > MIME_BOUNDARY_MAX) {
    QEL_TRACE(QEL_TRACE_LEVEL_ERROR, "%s", kBadBoundary);
    return 0;
  }
  memcpy(boundary, begin, length);
  boundary[length] = '\0';
  return 1;
}

// The split is zeroed before the other arguments are checked, so a refused call leaves a count of
// 0. With boundary "b" and body "--b\r\nX\r\n--b--", the one part has offset 5 and length 3: the X
// and its CR LF.
void MIME_Get_Multipart(MimeSplit* split, const char* body, uint32_t length, const char* boundary) {
  QEL_TRACE(QEL_TRACE_LEVEL_NOTE, "MIME: DEBUG: Enter function MIME_Get_Multipart\n");
  if (split != nullptr) memset(split, 0, sizeof(*split));
  if (split == nullptr || body == nullptr || boundary == nullptr || boundary[0] == '\0') {
    QEL_TRACE(QEL_TRACE_LEVEL_NOTE, "MIME: DEBUG: Exit function MIME_Get_Multipart\n");
    return;
  }
  const std::string delimiter = std::string("--") + boundary;
  const std::string innerDelimiter = "\r\n" + delimiter;
  const char* end = body + length;
  // The first delimiter opens the body, or ends a preamble.
  const char* at = nullptr;
  if (length >= delimiter.size() && memcmp(body, delimiter.data(), delimiter.size()) == 0) {
    at = body;
  } else if ((at = find(body, end, innerDelimiter)) != nullptr) {
    at += 2;
  }
  while (at != nullptr) {
    const char* p = at + delimiter.size();
    if (end - p >= 2 && p[0] == '-' && p[1] == '-') break;  // closing delimiter
    const char* lineEnd = static_cast<const char*>(memchr(p, '\n', end - p));
    if (lineEnd == nullptr) break;
    const char* part = lineEnd + 1;
    const char* next = find(part, end, innerDelimiter);
    const char* partEnd = next != nullptr ? next + 2 : end;  // keeps the CR LF before it
    keep_part(split, static_cast<uint32_t>(part - body), static_cast<uint32_t>(partEnd - part));
    at = next != nullptr ? next + 2 : nullptr;
  }
  QEL_TRACE(QEL_TRACE_LEVEL_NOTE, "MIME: DEBUG: Exit function MIME_Get_Multipart\n");
}

// All or nothing: one bad part releases the copies made so far and returns 1. The memset drops
// pointers from an earlier call, so their blocks must be freed before. Slot 0 holds the last part
// of the body, as in the split; a body without delimiters returns 0 with no parts.
int MIME_Get_Parts(const char* body, uint32_t length, const char* boundary,
                   MimeMultipartParts* parts) {
  if (parts == nullptr) return 1;
  memset(parts, 0, sizeof(*parts));
  if (body == nullptr || boundary == nullptr) return 1;
  size_t boundaryLength = strlen(boundary);
  if (boundaryLength == 0 || boundaryLength > MIME_BOUNDARY_MAX) {
    QEL_TRACE(QEL_TRACE_LEVEL_ERROR, "%s", kBadBoundary);
    return 1;
  }
  memcpy(parts->boundary, boundary, boundaryLength + 1);
  MimeSplit split;
  MIME_Get_Multipart(&split, body, length, boundary);
  for (int i = 0; i < split.count; i++) {
    const char* part = body + split.offset[i];
    const char* partEnd = part + split.length[i];
    std::string type;
    const char* bodyStart = nullptr;
    bool ok = read_part(part, partEnd, &type, &bodyStart);
    size_t bodyLength = ok ? static_cast<size_t>(partEnd - bodyStart) : 0;
    // body_length has 16 bits, so a longer body fails the call instead of being cut.
    if (ok && bodyLength > UINT16_MAX) ok = false;
    if (!ok) {
      QEL_TRACE(QEL_TRACE_LEVEL_ERROR, "MIME: DEBUG: Parsing failed\n");
      release(parts);
      return 1;
    }
    // One allocation: the content type, its NUL, then the part's body and a NUL.
    char* block = static_cast<char*>(malloc(type.size() + 1 + bodyLength + 1));
    if (block == nullptr) {
      QEL_TRACE(QEL_TRACE_LEVEL_ERROR, "MIME: DEBUG: Malloc Failed!\n");
      release(parts);
      return 1;
    }
    memcpy(block, type.c_str(), type.size() + 1);
    char* copy = block + type.size() + 1;
    memcpy(copy, bodyStart, bodyLength);
    copy[bodyLength] = '\0';
    parts->content_type[i] = block;
    parts->body_start[i] = copy;
    parts->body_length[i] = static_cast<uint16_t>(bodyLength);
    parts->count = static_cast<uint16_t>(i + 1);
  }
  return 0;
}

}  // extern "C"

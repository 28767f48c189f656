// Builder of multipart/mixed bodies: parts are listed one by one, then joined once with the
// fixed boundary "++".
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qel_mime.h"
#include "qel_trace.h"

namespace {

// Builds a multipart body in memory with malloc'd buffers. Header lines and body bytes are
// appended to a caller's part, which is then copied into a list shared by the whole process.
// Joining sizes the list first and then writes it into one buffer, leaving the list as it was, so
// it must be freed before the next body is begun. Allocation failures are traced, and most calls
// give the caller no other sign of them.
constexpr char kBoundary[] = "++";
constexpr char kCrLf[] = "\r\n";

// A listed part; it owns its data, a copy independent of the caller's part.
struct MimePartNode {
  char* data;
  uint32_t length;
  uint32_t has_headers;
  MimePartNode* next;
};

// The builder's part list; the core's request path builds one body at a time.
MimePartNode* g_first = nullptr;
MimePartNode* g_last = nullptr;

// Grows the part by `extra` bytes; false (part unchanged) when that cannot be done.
bool grow(MimePart* part, uint64_t extra) {
  // Summed in 64 bits: 4294967290 + 10 would wrap to 4 in 32 bits and pass the check.
  uint64_t size = static_cast<uint64_t>(part->length) + extra;
  if (size > UINT32_MAX) return false;
  // A zeroed part works because realloc of null allocates. The extra byte holds the NUL that
  // append writes, which length does not count.
  auto* data = static_cast<char*>(realloc(part->data, size + 1));
  if (data == nullptr) return false;
  part->data = data;
  return true;
}

// Needs room made by grow beforehand; nothing is checked here.
void append(MimePart* part, const char* bytes, size_t count) {
  memcpy(part->data + part->length, bytes, count);
  part->length += static_cast<uint32_t>(count);
  part->data[part->length] = '\0';
}

void malloc_failed() { QEL_TRACE(QEL_TRACE_LEVEL_ERROR, "MIME: DEBUG: Malloc Failed!\n"); }

}  // namespace

extern "C" {

void QEL_MIME_AddHeader(MimePart* part, const char* name, const char* value) {
  QEL_TRACE(QEL_TRACE_LEVEL_NOTE, "MIME: DEBUG: Enter function QEL_ MIME_AddHeader\n");
  if (part != nullptr && name != nullptr && value != nullptr) {
    size_t nameLength = strlen(name);
    size_t valueLength = strlen(value);
    // The 4 covers ": " and CR LF: name "To" with value "a" takes 7 bytes.
    if (!grow(part, static_cast<uint64_t>(nameLength) + valueLength + 4)) {
      malloc_failed();
    } else {
      append(part, name, nameLength);
      append(part, ": ", 2);
      append(part, value, valueLength);
      append(part, kCrLf, 2);
      part->has_headers = 1;
    }
  }
  QEL_TRACE(QEL_TRACE_LEVEL_NOTE, "MIME: DEBUG: Exit function QEL_ MIME_AddHeader\n");
}

void QEL_MIME_AddBody(MimePart* part, const char* bytes, uint32_t length, int raw) {
  QEL_TRACE(QEL_TRACE_LEVEL_NOTE, "MIME: DEBUG: Enter function QEL_MIME_AddBody\n");
  if (part != nullptr && (bytes != nullptr || length == 0)) {
    uint64_t extra = static_cast<uint64_t>(length) + (raw ? 0 : 2);
    if (!grow(part, extra)) {
      malloc_failed();
    } else {
      if (!raw) append(part, kCrLf, 2);
      if (length > 0) append(part, bytes, length);
    }
  }
  QEL_TRACE(QEL_TRACE_LEVEL_NOTE, "MIME: DEBUG: Exit function QEL_MIME_AddBody\n");
}

void QEL_MIME_AddPart(const MimePart* part) {
  if (part == nullptr) return;
  auto* node = static_cast<MimePartNode*>(calloc(1, sizeof(MimePartNode)));
  char* data = static_cast<char*>(malloc(static_cast<size_t>(part->length) + 1));
  // Both allocations are checked together, since free accepts null; on failure the list is
  // unchanged.
  if (node == nullptr || data == nullptr) {
    malloc_failed();
    free(node);
    free(data);
    return;
  }
  // A part that was never filled has null data, which memcpy must not get.
  if (part->length > 0) memcpy(data, part->data, part->length);
  data[part->length] = '\0';
  node->data = data;
  node->length = part->length;
  node->has_headers = part->has_headers;
  if (g_last != nullptr)
    g_last->next = node;
  else
    g_first = node;
  g_last = node;
}

char* QEL_MIME_MakeMultipart(uint32_t* length, char** buffer) {
  QEL_TRACE(QEL_TRACE_LEVEL_NOTE, "MIME: DEBUG: Enter function QEL_MIME_MakeMultipart\n");
  char* boundary = nullptr;
  if (length != nullptr && buffer != nullptr) {
    // Cleared before anything can fail, so a failure leaves a null buffer and zero length.
    free(*buffer);
    *buffer = nullptr;
    *length = 0;
    const uint64_t delimiter = 2 + strlen(kBoundary);
    uint64_t total = 2 + delimiter + 2;  // CR LF "--" B "--"
    // This sum must match the writes below byte for byte, as put checks no bounds. One part with
    // headers and 10 bytes gives 8 + 4 + 2 + 10 = 24.
    for (const MimePartNode* node = g_first; node != nullptr; node = node->next)
      total += delimiter + 2 + (node->has_headers ? 0 : 2) + node->length;
    char* text = total <= UINT32_MAX ? static_cast<char*>(malloc(total)) : nullptr;
    // Copied because the caller frees the returned text.
    boundary = strdup(kBoundary);
    if (text == nullptr || boundary == nullptr) {
      malloc_failed();
      free(text);
      free(boundary);
      boundary = nullptr;
    } else {
      char* out = text;
      auto put = [&out](const char* bytes, size_t count) {
        memcpy(out, bytes, count);
        out += count;
      };
      for (const MimePartNode* node = g_first; node != nullptr; node = node->next) {
        put("--", 2);
        put(kBoundary, strlen(kBoundary));
        put(kCrLf, 2);
        if (!node->has_headers) put(kCrLf, 2);
        put(node->data, node->length);
      }
      put(kCrLf, 2);
      put("--", 2);
      put(kBoundary, strlen(kBoundary));
      put("--", 2);
      *buffer = text;
      *length = static_cast<uint32_t>(out - text);
      QEL_TRACE(QEL_TRACE_LEVEL_NOTE, "MIME: DEBUG: boundary %s\n", boundary);
    }
  }
  QEL_TRACE(QEL_TRACE_LEVEL_NOTE, "MIME: DEBUG: Exit function QEL_MIME_MakeMultipart\n");
  return boundary;
}

int QEL_MIME_MakeContentType(char* out, size_t size, const char* boundary) {
  if (out == nullptr || size == 0 || boundary == nullptr) return 1;
  int written = snprintf(out, size, "%s; boundary=\"%s\"", "multipart/mixed", boundary);
  // snprintf returns the full length without the NUL: boundary "++" gives 30, so 31 bytes are
  // needed.
  if (written < 0 || static_cast<size_t>(written) >= size) {
    out[0] = '\0';
    return 1;
  }
  return 0;
}

void QEL_MIME_FreeParts(void) {
  while (g_first != nullptr) {
    MimePartNode* next = g_first->next;
    free(g_first->data);
    free(g_first);
    g_first = next;
  }
  // Otherwise the next added part would be linked to a freed node.
  g_last = nullptr;
}

}  // extern "C"

// Fuzz target of the multipart parser: the first line is a Content-Type value whose boundary
// splits the rest; every reported part must lie inside its own copy.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "qel_mime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 16384) return 0;
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t lineEnd = input.find('\n');
  std::string contentType = input.substr(0, lineEnd);
  std::string body = lineEnd == std::string::npos ? std::string() : input.substr(lineEnd + 1);

  char boundary[MIME_BOUNDARY_SIZE];
  if (MIME_Get_Boundary(contentType.c_str(), boundary) != 1 || boundary[0] == '\0') return 0;
  if (strlen(boundary) > MIME_BOUNDARY_MAX) abort();

  MimeMultipartParts parts;
  int result = MIME_Get_Parts(body.c_str(), static_cast<uint32_t>(body.size()), boundary, &parts);
  if (result != 0 && parts.count != 0) abort();
  if (parts.count > MIME_MAX_PARTS) abort();
  for (int i = 0; i < parts.count; i++) {
    if (strlen(parts.content_type[i]) > MIME_CONTENT_TYPE_MAX) abort();
    // Reading the whole body of each part must stay inside what the parser allocated.
    volatile char sink = 0;
    for (uint16_t j = 0; j < parts.body_length[i]; j++) sink ^= parts.body_start[i][j];
    (void)sink;
    free(parts.content_type[i]);
  }
  return 0;
}

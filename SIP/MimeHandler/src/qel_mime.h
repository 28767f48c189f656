// Multipart MIME bodies (multipart/mixed): a builder for outgoing requests and a parser that
// splits a received body into its parts. Neither knows anything of SIP.
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  MIME_MAX_PARTS = 4,          // parts that MIME_Get_Parts reports
  MIME_BOUNDARY_MAX = 70,      // longest boundary (RFC 2046)
  MIME_BOUNDARY_SIZE = 72,     // size of a boundary text buffer
  MIME_CONTENT_TYPE_MAX = 119  // longest content type of a part
};

// One body part under construction; zero it before the first call. The caller frees data
// with free() when done with the part.
typedef struct MimePart {
  char* data;            // header lines, then the empty line and the body
  uint32_t length;       // bytes of data in use
  uint32_t has_headers;  // 1 once a header line was added
} MimePart;

// What MIME_Get_Parts reports, last part of the body first.
typedef struct MimeMultipartParts {
  char boundary[MIME_BOUNDARY_SIZE];
  // Content type of each part, allocated for the caller, which frees each with free(). Each
  // allocation also holds the part's copy that body_start points into, so a part stays usable
  // after the received body is gone, until its content type is freed.
  char* content_type[MIME_MAX_PARTS];
  const char* body_start[MIME_MAX_PARTS];
  uint16_t body_length[MIME_MAX_PARTS];
  uint16_t count;
} MimeMultipartParts;

// Builder. The part list is kept by the library between QEL_MIME_AddPart and
// QEL_MIME_FreeParts; one body is built at a time.

// Appends the header line "name: value" CR LF to the part.
void QEL_MIME_AddHeader(MimePart* part, const char* name, const char* value);
// Appends the bytes; with raw 0 the empty line (CR LF) that ends the header lines goes first.
void QEL_MIME_AddBody(MimePart* part, const char* bytes, uint32_t length, int raw);
// Adds a copy of the part at the end of the part list; the caller keeps its part.
void QEL_MIME_AddPart(const MimePart* part);
// Writes the multipart text of the listed parts into a new buffer that replaces *buffer (a
// buffer given in, from malloc, is freed) and its byte count (not NUL-terminated) into *length.
// Returns the boundary text (new, the caller frees it), or null on failure.
char* QEL_MIME_MakeMultipart(uint32_t* length, char** buffer);
// Writes `multipart/mixed; boundary="<boundary>"` into out. 0 written, 1 when it does not fit
// in `size` bytes (out then holds an empty text).
int QEL_MIME_MakeContentType(char* out, size_t size, const char* boundary);
// Releases every listed part and empties the builder.
void QEL_MIME_FreeParts(void);

// Parser. No state is kept between calls.

// Takes the boundary parameter out of a Content-Type value into boundary (MIME_BOUNDARY_SIZE
// bytes). 1 found (also for a missing value: an empty boundary); 0 absent or malformed.
int MIME_Get_Boundary(const char* contentType, char* boundary);

// Where the parts of one body lie: the newest MIME_MAX_PARTS of them, last part first.
typedef struct MimeSplit {
  uint32_t offset[MIME_MAX_PARTS];
  uint32_t length[MIME_MAX_PARTS];
  uint16_t count;
} MimeSplit;
// Cuts a body into its parts at the delimiter lines "--" boundary (at the start of the body or
// after CR LF). A part keeps the CR LF in front of the next delimiter. Used by MIME_Get_Parts.
void MIME_Get_Multipart(MimeSplit* split, const char* body, uint32_t length, const char* boundary);

// Splits a body into at most MIME_MAX_PARTS parts and reads each part's Content-Type.
// 0 parsed (count may be 0); 1 failed, with no part reported and nothing allocated.
int MIME_Get_Parts(const char* body, uint32_t length, const char* boundary,
                   MimeMultipartParts* parts);

#ifdef __cplusplus
}
#endif

// Small services used everywhere in the core: a SIP URI as a transport destination, the user
// agent a request is addressed to, method names and bits, and comma-separated string lists.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "sipstk_nwk.h"
#include "sipstk_strutil.h"
#include "sipstk_types.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  SIP_URI_TCP = 0x1,     // send over TCP
  SIP_URI_SECURE = 0x2,  // secure scheme (refused: there is no TLS)
  SIP_URI_COMP = 0x4,    // "comp" parameter
  SIP_URI_LR = 0x8,      // "lr" parameter
};

// Longest user, tel number or host text the matching code copies from a peer's URI.
enum { SIP_URI_PART_MAX = 99 };

// Where a SIP URI sends to. Texts are owned copies (free with Util_FreeURIDest).
typedef struct SipUriDest {
  uint8_t flags;  // SIP_URI_*; non-zero on entry: do not resolve the host
  char* user;
  char* password;
  char* host;
  SipNwkEndpoint endpoint;
} SipUriDest;

// 0 (or the resolution's result) with the destination filled; 1 refused (unparsable, no host,
// secure scheme, oversized parts), the record then zeroed.
int Util_ParseSIPURI(const char* uri, SipUriDest* dest);
// Frees the texts of a destination and zeroes it.
void Util_FreeURIDest(SipUriDest* dest);

// The user agent a request URI is addressed to; user agent 0 when none matches. Always 0.
int SIPStack_UA_FromURI(SipStackContext* stack, const char* uri, uint16_t* uaId);
int SIPStack_UA_FROM_ID_IP_PORT(SipStackContext* stack, const char* uri, uint16_t uaId);
int UA_From_TelURI(SipStackContext* stack, const char* text, uint16_t uaId);
// 0 with the user agent whose AOR equals text; 1 with 65535 otherwise.
int SIPStack_UA_FromAOR(SipStackContext* stack, const char* text, uint16_t* uaId);

// SipMethodBit of an exactly matching method name, 0 for any other.
uint32_t SIPStack_GetSIPMethod_ID(const char* method);
// Name of a single method bit (-513 is "SUBSCRIBE") into out (at least 10 bytes); 0, or 1.
int SIPStack_GetSIPMethod_FromID(int32_t bit, char* out);
// 1-based position of the lowest set bit; 0 for 0.
int SIPStack_LowestBitIndex(uint32_t value);
// The method of a received message: the request line's method or, for a response, the CSeq
// method. Null when there is none.
const char* SIPStack_MessageMethod(const msg_t* msg);

// Appends each trimmed comma-separated item of the text's first 1023 characters; 0, 1 bad
// arguments or no memory (items appended before stay).
int SIPStack_List_FromText(SipStrList** list, const char* text);
int SIPStack_List_Find(const SipStrList* list, const char* text);
int SIPStack_List_Count(const SipStrList* list);
int SIPStack_List_Length(const SipStrList* list, int16_t* out);
int SIPStack_List_RemoveText(SipStrList** list, const char* text);
int SIPStack_List_RemoveNode(SipStrList** list, SipStrList* node);
int SIPStack_List_AppendAll(SipStrList** list, const SipStrList* source);
// prefix, text, suffix of every node, separator between nodes, into out of outSize bytes.
// 0; 6 null list or buffer, or the result does not fit (out then empty).
int SIPStack_List_Join(const SipStrList* list, const char* prefix, const char* suffix,
                       const char* separator, char* out, size_t outSize);
// Sorts the items of text into found (present in the list) and other, each item followed by
// ','; found loses its last ','. 1 when found is not empty, 0 when it is; 1 for a null
// argument; 6 when an output does not fit (both outputs then empty).
int SIPStack_List_Partition(const SipStrList* list, const char* text, char* found,
                            size_t foundSize, char* other, size_t otherSize);
// Reverses a text of at most 1023 characters in place; 0, 1 for null or longer.
int SIPStack_StrReverse(char* text);

// A peer's number: 1 to 9 digits, blanks around, then the end or ';'. 0 read; 1 refused.
int SIPStack_ParseDigits(const char* text, uint32_t* out);

// Whether a header's comma-separated option tags (Require, Supported) name `tag`: each tag is
// a whole token, blanks around it ignored, compared without regard to case. 1 named, 0 not.
int SIPStack_OptionTagListed(const char* list, const char* tag);

// The refresher parameter of a Session-Expires value (RFC 4028): parameter names and values
// are compared without regard to case; a value naming neither side is SIP_REFRESHER_OTHER.
// Reads at most `length` characters of `value`.
typedef enum SipRefresher {
  SIP_REFRESHER_ABSENT = 0,
  SIP_REFRESHER_UAC = 1,
  SIP_REFRESHER_UAS = 2,
  SIP_REFRESHER_OTHER = 3,
} SipRefresher;
SipRefresher SIPStack_SessionExpires_Refresher(const char* value, size_t length);

// Hook for an address learnt from a received message; does nothing.
void ImsSetDnsIp(const char* address);

#ifdef __cplusplus
}
#endif

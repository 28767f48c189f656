// HTTP digest authentication (RFC 2617) for the core's Authorization lines.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { SIP_DIGEST_HEX = 33 };

int SIPStack_Digest_Response(const char* nonce, const char* cnonce, char* user,
                             const char* password, const char* realm, const char* algorithm,
                             const char* nonceCount, const char* method, const char* qop,
                             const char* digestUri, char out[SIP_DIGEST_HEX]);
int SIPStack_Digest_ResponseEntity(const char* nonce, const char* cnonce, const char* user,
                                   const char* password, const char* realm,
                                   const char* algorithm, const char* nonceCount,
                                   const char* method, const char* qop, const char* digestUri,
                                   const char* entityHash, char out[SIP_DIGEST_HEX]);
void DigestCalcHA1(const char* algorithm, const char* user, const char* realm,
                   const char* password, const char* nonce, const char* cnonce,
                   char out[SIP_DIGEST_HEX]);
void DigestCalcResponse(const char* ha1, const char* nonce, const char* nonceCount,
                        const char* cnonce, const char* qop, const char* method,
                        const char* digestUri, const char* entityHash, char out[SIP_DIGEST_HEX]);
void DigestCvtHex(const uint8_t bytes[16], char out[SIP_DIGEST_HEX]);

#ifdef __cplusplus
}
#endif

// HTTP digest authentication (RFC 2617) for the core's Authorization lines.
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct msg_t msg_t;
typedef struct SipStackContext SipStackContext;

enum {
  SIP_DIGEST_HEX = 33,
  SIP_DIGEST_CNONCE = 20,     // 19 characters and the terminating zero
  SIP_DIGEST_NC = 9,          // eight hexadecimal digits and the terminating zero
  SIP_DIGEST_USER_MAX = 512,  // user name as read from the profile
  SIP_DIGEST_FIELD = 256,     // longest challenge field taken from a peer (with its NUL)
  SIP_DIGEST_LINE = 2048,     // longest credentials line
};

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

// The fields of one challenge (WWW-Authenticate or Proxy-Authenticate), each bounded and
// without its quotes except opaque, which is echoed as it came. An empty field is absent.
typedef struct SipDigestChallenge {
  char realm[SIP_DIGEST_FIELD];
  char nonce[SIP_DIGEST_FIELD];
  char qop[SIP_DIGEST_FIELD];  // the option answered: "auth", "auth-int" or empty
  char opaque[SIP_DIGEST_FIELD];
  char algorithm[SIP_DIGEST_FIELD];
} SipDigestChallenge;

// Reads the first challenge of a 401/494 (WWW-Authenticate) or 407 (Proxy-Authenticate).
// 0 read (nonce and realm present, every field within its bound); 1 none or refused.
int SIPStack_Digest_ReadChallenge(const msg_t* msg, int32_t status, SipDigestChallenge* out);
// The qop option answered from a challenge's list: "auth" whenever offered, "auth-int" only
// when it is the only option, else none (empty). Always 0.
int SIPStack_Digest_ChooseQop(const char* options, char* out, size_t size);
// Whether a realm is the one the stack answers (its local domain, without regard to case).
int SIPStack_Digest_RealmAllowed(const SipStackContext* stack, const char* realm);
// A fresh client nonce of 19 random letters and digits. 0; 1 when no randomness was given.
int SIPStack_Digest_NewCnonce(char out[SIP_DIGEST_CNONCE]);
// The MD5 of length bytes as hexadecimal text (the auth-int entity hash).
void SIPStack_Digest_Md5Hex(const char* data, size_t length, char out[SIP_DIGEST_HEX]);

// The nonce a digest counter runs for and the client nonce made for it.
typedef struct SipDigestNonceState {
  char nonce[SIP_DIGEST_FIELD];
  char cnonce[SIP_DIGEST_CNONCE];
} SipDigestNonceState;

// The nonce count and client nonce of the next line answering `nonce`: a nonce not seen
// before gets a fresh client nonce and count 1, a reused one the next count. 0; 1 when the
// nonce is too long or no client nonce could be made.
int SIPStack_Digest_NextCount(uint32_t* count, SipDigestNonceState* state, const char* nonce,
                              char nc[SIP_DIGEST_NC], char cnonce[SIP_DIGEST_CNONCE]);

// What one credentials line says; texts may be empty but not null (user, realm, nonce, uri).
typedef struct SipDigestLine {
  uint8_t proxy;        // 1: Proxy-Authorization (407), 0: Authorization
  uint8_t storedBlank;  // 1: the line repeats a stored challenge (a blank after response=)
  const char* user;
  const char* realm;
  const char* nonce;
  const char* algorithm;
  const char* uri;
  const char* response;
  const char* qop;  // null or empty: no qop, nc or cnonce
  const char* nonceCount;
  const char* cnonce;
  const char* opaque;  // null or empty: none
} SipDigestLine;

// Writes the line (no line end) into out. 0; 1 when it does not fit (out then empty).
int SIPStack_Digest_HeaderText(const SipDigestLine* line, char* out, size_t size);

#ifdef __cplusplus
}
#endif

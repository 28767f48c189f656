// Digest access authentication (RFC 2617, algorithm MD5): the request-digest, the challenge
// a peer sends, and the text of the Authorization and Proxy-Authorization lines.
#include "sipstk_digest.h"

#include <nettle/md5.h>
#include <osipparser2/osip_message.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/random.h>

#include "sipstk_parser.h"
#include "sipstk_stack.h"

namespace {

constexpr char kEmptyBodyHash[] = "d41d8cd98f00b204e9800998ecf8427e";

// MD5 context cleared when it is finished, so no digest input lingers on the stack.
class Md5 {
 public:
  Md5() { md5_init(&ctx_); }
  ~Md5() { memset(&ctx_, 0, sizeof ctx_); }
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  Md5& add(const void* data, size_t length) {
    md5_update(&ctx_, length, static_cast<const uint8_t*>(data));
    return *this;
  }
  Md5& add(const char* text) { return text ? add(text, strlen(text)) : *this; }
  Md5& colon() { return add(":", 1); }
  void finish(uint8_t out[MD5_DIGEST_SIZE]) {
    md5_digest(&ctx_, MD5_DIGEST_SIZE, out);
    memset(&ctx_, 0, sizeof ctx_);
  }

 private:
  md5_ctx ctx_;
};

bool given(const char* text) { return text != nullptr && *text != '\0'; }

// Copies a challenge field into out without enclosing quotes (unless keepQuotes); false when it
// does not fit.
bool take_field(const char* value, char* out, size_t size, bool keepQuotes) {
  out[0] = '\0';
  if (!value) return true;
  size_t length = strlen(value);
  if (!keepQuotes && length >= 2 && value[0] == '"' && value[length - 1] == '"') {
    ++value;
    length -= 2;
  }
  if (length >= size) return false;
  memcpy(out, value, length);
  out[length] = '\0';
  return true;
}

}  // namespace

extern "C" {

void DigestCvtHex(const uint8_t bytes[16], char out[SIP_DIGEST_HEX]) {
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0xF];
  }
  out[32] = '\0';
}

void DigestCalcHA1(const char* algorithm, const char* user, const char* realm,
                   const char* password, const char* nonce, const char* cnonce,
                   char out[SIP_DIGEST_HEX]) {
  uint8_t ha1[MD5_DIGEST_SIZE];
  Md5().add(user).colon().add(realm).colon().add(password).finish(ha1);
  // md5-sess hashes the raw HA1 bytes, not their hexadecimal text.
  if (algorithm && strcasecmp(algorithm, "md5-sess") == 0) {
    uint8_t session[MD5_DIGEST_SIZE];
    Md5().add(ha1, sizeof ha1).colon().add(nonce).colon().add(cnonce).finish(session);
    memcpy(ha1, session, sizeof ha1);
    memset(session, 0, sizeof session);
  }
  DigestCvtHex(ha1, out);
  memset(ha1, 0, sizeof ha1);
}

void DigestCalcResponse(const char* ha1, const char* nonce, const char* nonceCount,
                        const char* cnonce, const char* qop, const char* method,
                        const char* digestUri, const char* entityHash, char out[SIP_DIGEST_HEX]) {
  uint8_t bytes[MD5_DIGEST_SIZE];
  Md5 ha2;
  ha2.add(method).colon().add(digestUri);
  if (qop && strcmp(qop, "auth-int") == 0) {
    ha2.colon();
    if (entityHash) ha2.add(entityHash, strnlen(entityHash, 32));
  }
  ha2.finish(bytes);
  char ha2Hex[SIP_DIGEST_HEX];
  DigestCvtHex(bytes, ha2Hex);
  Md5 response;
  response.add(ha1).colon().add(nonce).colon();
  if (given(qop)) response.add(nonceCount).colon().add(cnonce).colon().add(qop).colon();
  response.add(ha2Hex).finish(bytes);
  DigestCvtHex(bytes, out);
}

int SIPStack_Digest_ResponseEntity(const char* nonce, const char* cnonce, const char* user,
                                   const char* password, const char* realm,
                                   const char* algorithm, const char* nonceCount,
                                   const char* method, const char* qop, const char* digestUri,
                                   const char* entityHash, char out[SIP_DIGEST_HEX]) {
  if (!out || !nonce || !realm) return SIPSTK_OK;
  char ha1[SIP_DIGEST_HEX];
  DigestCalcHA1(algorithm, user, realm, password, nonce, cnonce, ha1);
  DigestCalcResponse(ha1, nonce, nonceCount, cnonce, qop, method, digestUri ? digestUri : "",
                     entityHash, out);
  memset(ha1, 0, sizeof ha1);
  return SIPSTK_OK;
}

int SIPStack_Digest_Response(const char* nonce, const char* cnonce, char* user,
                             const char* password, const char* realm, const char* algorithm,
                             const char* nonceCount, const char* method, const char* qop,
                             const char* digestUri, char out[SIP_DIGEST_HEX]) {
  if (user) {
    // The user name becomes its first run of characters other than '@'.
    const char* start = user;
    while (*start == '@') ++start;
    const size_t length = strcspn(start, "@");
    memmove(user, start, length);
    user[length] = '\0';
  }
  if (!out || !nonce || !realm || !digestUri) return SIPSTK_OK;
  return SIPStack_Digest_ResponseEntity(nonce, cnonce, user, password, realm, algorithm,
                                        nonceCount, method, qop, digestUri, kEmptyBodyHash, out);
}

void SIPStack_Digest_Md5Hex(const char* data, size_t length, char out[SIP_DIGEST_HEX]) {
  uint8_t bytes[MD5_DIGEST_SIZE];
  Md5 md5;
  if (data) md5.add(data, length);
  md5.finish(bytes);
  DigestCvtHex(bytes, out);
}

int SIPStack_Digest_ChooseQop(const char* options, char* out, size_t size) {
  if (!out || size == 0) return SIPSTK_OK;
  out[0] = '\0';
  if (!options) return SIPSTK_OK;
  bool auth = false;
  int count = 0;
  bool authInt = false;
  const char* cursor = options;
  while (*cursor) {
    cursor += strspn(cursor, " \t,\"");
    const size_t length = strcspn(cursor, " \t,\"");
    if (length == 0) break;
    ++count;
    if (length == 4 && strncasecmp(cursor, "auth", 4) == 0) auth = true;
    if (length == 8 && strncasecmp(cursor, "auth-int", 8) == 0) authInt = true;
    cursor += length;
  }
  const char* chosen = auth ? "auth" : (authInt && count == 1 ? "auth-int" : "");
  snprintf(out, size, "%s", chosen);
  return SIPSTK_OK;
}

int SIPStack_Digest_ReadChallenge(const msg_t* msg, int32_t status, SipDigestChallenge* out) {
  if (!out) return SIPSTK_FAILURE;
  memset(out, 0, sizeof *out);
  if (!msg || !msg->sip) return SIPSTK_FAILURE;
  osip_www_authenticate_t* challenge = nullptr;
  if (status == 407) {
    osip_proxy_authenticate_t* proxy = nullptr;
    osip_message_get_proxy_authenticate(msg->sip, 0, &proxy);
    challenge = proxy;
  } else {
    osip_message_get_www_authenticate(msg->sip, 0, &challenge);
  }
  if (!challenge) return SIPSTK_FAILURE;
  char qopOptions[SIP_DIGEST_FIELD];
  const bool fits =
      take_field(osip_www_authenticate_get_realm(challenge), out->realm, sizeof out->realm, false) &&
      take_field(osip_www_authenticate_get_nonce(challenge), out->nonce, sizeof out->nonce, false) &&
      take_field(osip_www_authenticate_get_qop_options(challenge), qopOptions, sizeof qopOptions,
                 false) &&
      take_field(osip_www_authenticate_get_opaque(challenge), out->opaque, sizeof out->opaque,
                 true) &&
      take_field(osip_www_authenticate_get_algorithm(challenge), out->algorithm,
                 sizeof out->algorithm, false);
  if (!fits || !out->nonce[0] || !out->realm[0]) {
    memset(out, 0, sizeof *out);
    return SIPSTK_FAILURE;
  }
  SIPStack_Digest_ChooseQop(qopOptions, out->qop, sizeof out->qop);
  if (!out->algorithm[0]) snprintf(out->algorithm, sizeof out->algorithm, "%s", "md5");
  return SIPSTK_OK;
}

int SIPStack_Digest_RealmAllowed(const SipStackContext* stack, const char* realm) {
  return stack && realm && stack->local_domain && strcasecmp(stack->local_domain, realm) == 0;
}

int SIPStack_Digest_NewCnonce(char out[SIP_DIGEST_CNONCE]) {
  static const char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  uint8_t random[SIP_DIGEST_CNONCE - 1];
  if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    out[0] = '\0';
    return SIPSTK_FAILURE;
  }
  // 62 letters and digits; the slight bias of the modulo does not matter for a client nonce.
  for (size_t i = 0; i < sizeof random; ++i) out[i] = kAlphabet[random[i] % 62];
  out[SIP_DIGEST_CNONCE - 1] = '\0';
  return SIPSTK_OK;
}

int SIPStack_Digest_NextCount(uint32_t* count, SipDigestNonceState* state, const char* nonce,
                              char nc[SIP_DIGEST_NC], char cnonce[SIP_DIGEST_CNONCE]) {
  if (!count || !state || !nonce || !nc || !cnonce) return SIPSTK_FAILURE;
  if (strlen(nonce) >= sizeof state->nonce) return SIPSTK_FAILURE;
  if (strcmp(state->nonce, nonce) != 0 || !state->cnonce[0]) {
    if (SIPStack_Digest_NewCnonce(state->cnonce) != 0) return SIPSTK_FAILURE;
    snprintf(state->nonce, sizeof state->nonce, "%s", nonce);
    *count = 0;
  }
  ++*count;
  snprintf(nc, SIP_DIGEST_NC, "%08x", *count);
  snprintf(cnonce, SIP_DIGEST_CNONCE, "%s", state->cnonce);
  return SIPSTK_OK;
}

int SIPStack_Digest_HeaderText(const SipDigestLine* line, char* out, size_t size) {
  if (!line || !out || size == 0) return SIPSTK_FAILURE;
  int written = snprintf(out, size,
                         "%s: Digest username=\"%s\",realm=\"%s\",nonce=\"%s\",algorithm=%s,"
                         "uri=\"%s\",response=%s\"%s\"",
                         line->proxy ? "Proxy-Authorization" : "Authorization",
                         line->user ? line->user : "", line->realm ? line->realm : "",
                         line->nonce ? line->nonce : "", given(line->algorithm) ? line->algorithm : "md5",
                         line->uri ? line->uri : "", line->storedBlank ? " " : "",
                         line->response ? line->response : "");
  size_t used = written < 0 ? size : static_cast<size_t>(written);
  if (used < size && given(line->qop)) {
    written = snprintf(out + used, size - used, ",qop=%s,nc=%s,cnonce=\"%s\"", line->qop,
                       line->nonceCount ? line->nonceCount : "",
                       line->cnonce ? line->cnonce : "");
    used = written < 0 ? size : used + static_cast<size_t>(written);
  }
  if (used < size && given(line->opaque)) {
    written = snprintf(out + used, size - used, ",opaque=%s", line->opaque);
    used = written < 0 ? size : used + static_cast<size_t>(written);
  }
  if (used >= size) {
    out[0] = '\0';
    return SIPSTK_FAILURE;
  }
  return SIPSTK_OK;
}

}  // extern "C"

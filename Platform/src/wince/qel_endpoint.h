// A transport endpoint: the address, port and transport flags that a SIP URI resolves to.
// It lives in the platform layer because name resolution (DNSProc) fills it; the network
// layer opens and connects its sockets from it.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SIP_NWK_FLAG_IPV6 0x01
#define SIP_NWK_FLAG_TCP 0x02
#define SIP_NWK_FLAG_CLIENT 0x04
#define SIP_NWK_FLAG_SERVER 0x08

typedef struct SipNwkEndpoint {
  uint8_t flags;  // SIP_NWK_FLAG_IPV6, SIP_NWK_FLAG_TCP
  uint32_t port;  // host order
  char address[52];
} SipNwkEndpoint;

#ifdef __cplusplus
}
#endif

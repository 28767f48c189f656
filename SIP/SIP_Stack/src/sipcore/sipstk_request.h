// The request interface: applications fill a request record and hand it to the stack.
#pragma once
#include <stdint.h>

#include "sipstk_appevent.h"
#include "sipstk_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// 0 accepted; 1 bad user agent or session; 8 no free session; or the state machine's code.
int SIPStack_SendRequest(SipStackContext* stack, SipAppMsg* request);
int QEL_SipStack_ReqReg(SipStackContext* stack, SipAppMsg* request, int* result,
                        const char* appTag, uint16_t uaId, char* toUri, char* toDisplayName,
                        uint8_t statusByte, char* contact, int8_t contactByte,
                        int32_t contactValue, uint32_t expires, uint8_t anonymous);
int QEL_SipStack_ReqQuery(SipStackContext* stack, SipAppMsg* request, int* result, uint16_t uaId,
                          int16_t sessionId, char* toUri, char* toDisplayName, char* text,
                          uint8_t anonymous);
int QEL_SipStack_ReqCall(SipStackContext* stack, SipAppMsg* request, int* result, int16_t uaId,
                         const char* appTag, uint32_t ignored, char* toUri, char* toDisplayName,
                         char* body, uint32_t bodyLength, char* contentType, uint8_t anonymous,
                         uint8_t sessionKind);
int QEL_SipStack_ReqUpdate(SipStackContext* stack, SipAppMsg* request, int* result,
                           uint16_t uaId, uint16_t sessionId, uint32_t sessionExpires,
                           char* sdpBody, uint32_t bodyLength);

#ifdef __cplusplus
}
#endif

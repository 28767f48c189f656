// The VoIP profile in the registry (Software\Tarvell\VOIP): login details, server settings,
// the SDP offer template and the two media settings, with the checks that keep a bad value
// from reaching the wire. Texts are judged whole and never cut.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Bytes of a buffer that takes a whole profile text (a registry value converted to UTF-8).
#define QEL_PROFILE_TEXT_BYTES 400
// Longest `Number` and `Password` the library accepts.
#define QEL_PROFILE_LOGIN_MAX 29
// Longest `Address` and `DomainName` the library accepts.
#define QEL_PROFILE_HOST_MAX 63
// Bytes of the SDP offer template buffer.
#define QEL_SDP_TEMPLATE_BYTES 256

// Reads `Number` and `Password` (QEL_PROFILE_TEXT_BYTES each); a missing value reads empty.
// Returns the result of the last read: 1 found, 0 not; -1 when the registry could not be read
// at all (a storage error, which is no missing value).
int QelIms_GetLoginDetails(char* number, char* password);
// Reads `Address`, `DomainName` (QEL_PROFILE_TEXT_BYTES each) and `Port` (as atoi does).
// Returns the result of the last read: 1 found, 0 not; -1 on a storage error.
int QelIms_GetConfigDetails(char* address, int* port, char* domain);
// Reads the media values and `RegisterExpire`/`ServerType`, sets VadMode and DtmfMode and
// writes the SDP offer template (QEL_SDP_TEMPLATE_BYTES). Returns 1.
int QelIms_BuildSdpTemplate(char* sdpTemplate, int* expiry, int* serverType);

// 1 when the text is a usable `Number`: 1 to 29 characters, each valid in a SIP user part.
int QelIms_CheckNumber(const char* number);
// 1 when a SIP user part holds the character unescaped (unreserved and user-unreserved).
int QelIms_IsUserChar(char c);
// 1 when the text is a usable `Password`: 1 to 29 characters.
int QelIms_CheckPassword(const char* password);
// 1 when the text is a host name (or dotted address) of 1 to 63 characters.
int QelIms_CheckHostName(const char* host);
// 1 when the port is 1 to 65535.
int QelIms_CheckPort(int port);

#ifdef __cplusplus
}
#endif

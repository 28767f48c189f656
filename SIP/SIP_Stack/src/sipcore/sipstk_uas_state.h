// What the server side remembers of a session between a request and its responses: the
// transaction of the request being answered, the request that carried an offer, and the
// reliable provisional response numbered last.
#pragma once
#include <stdint.h>

#include "sipstk_types.h"

void UasState_SetCurrentRequest(const SipSession* session, const SipTransaction* trans);
bool UasState_IsCurrentRequest(const SipSession* session, const SipTransaction* trans);
void UasState_SetOfferIn(const SipSession* session, const SipTransaction* trans);
bool UasState_OfferIn(const SipSession* session, const SipTransaction* trans);
// The RSeq of a reliable provisional response: the dialog's next number, or the same number
// again when the same response is sent again.
uint32_t UasState_NextRSeq(SipSession* session, SipDlg* dialog, const SipTransaction* trans, int code);

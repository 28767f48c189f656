// A started stack without network or timers, with one user agent, a listener and a next hop
// that is never written to: what the client side needs to build requests and take responses.
#pragma once
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sipstk_parser.h"
#include "sipstk_session.h"
#include "sipstk_stack.h"

namespace fuzzstack {

struct Stack {
  SipStackContext* stack = new SipStackContext();
  SipNwkContext nwk{};
  SipNwkFd listener{};
  // The next hop is a slot of the layer's own table, as a server handle is, so code that
  // lets go of it never frees it.
  SipNwkFd& hop = nwk.fds[1];

  Stack() {
    stack->flags = SIP_STACK_STARTED;
    SIPStack_Session_InitAll(stack);
    SIPStack_ParserInit();
    stack->nwk = &nwk;
    snprintf(listener.endpoint.address, sizeof listener.endpoint.address, "%s", "127.0.0.2");
    listener.endpoint.port = 5060;
    stack->listeners[0] = &listener;
    hop.socket = SIP_NWK_INVALID_SOCKET;
    snprintf(hop.endpoint.address, sizeof hop.endpoint.address, "%s", "127.0.0.1");
    hop.endpoint.port = 5060;
    stack->local_domain = strdup("ims.example");
    stack->proxy_uri = strdup("sip:127.0.0.1;lr");
    snprintf(stack->proxy_host, sizeof stack->proxy_host, "%s", "127.0.0.1");
    stack->proxy_user = strdup("1001@ims.example");
    stack->proxy_password = strdup("pw");
    stack->session_expires = 1800;
    stack->update_interval = 1800;
    SipUaSettings settings{};
    settings.aor = "sip:1001@ims.example";
    settings.display_name = "1001";
    settings.challenge_allowed = 1;
    int16_t id = -1;
    SIPStack_UA_Add(stack, &settings, &id);
    SIPStack_UA_SetSupportedList(stack, id, "timer,100rel");
    SIPStack_UA_SetRequireList(stack, id, "100rel");
    SIPStack_UA_SetAllowList(stack, id, "INVITE,ACK,BYE,CANCEL,UPDATE,PRACK");
  }

  SipSession* session() {
    SipSession* s = nullptr;
    if (SIPStack_Session_New(stack, &s) != 0) return nullptr;
    s->ua_id = 0;
    s->dialogs[0].transport.fd = &hop;
    s->dialogs[0].transport.endpoint = hop.endpoint;
    return s;
  }

  // The descriptors are the harness's: they are taken off before a release.
  void release(SipSession* s) {
    for (SipDlg& d : s->dialogs) {
      free(d.transport.host);
      d.transport.host = nullptr;
      d.transport.fd = nullptr;
    }
    for (SipTransaction& t : s->transactions) t.transport.fd = nullptr;
    for (SipPendingTrans* p = stack->pending; p; p = p->next)
      if (p->trans) p->trans->transport.fd = nullptr;
    SIPStack_Session_Release(stack, s);
  }
};

}  // namespace fuzzstack

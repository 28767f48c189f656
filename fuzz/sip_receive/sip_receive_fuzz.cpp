// Fuzz target of the receive path: up to three datagrams (separated by "@@@\n"), each plain or,
// when its bit of the first byte is set, behind the SigComp prefix, into a started stack as
// the network layer hands them over: from the outbound proxy, or from a third host when bit 3
// is set. Between inputs every session is released and the timer requests are applied, so
// each input starts from the same stack.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "sipstk_queue.h"
#include "sipstk_recv.h"
#include "sipstk_session.h"
#include "sipstk_stack.h"
#include "winsock2.h"

namespace {

constexpr char kSeparator[] = "@@@\n";
constexpr int kMaxDatagrams = 3;
constexpr uint8_t kFromThirdHost = 0x8;

sockaddr_in source(const char* address, u_short port) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = inet_addr(address);
  at.sin_port = htons(port);
  return at;
}

void drain() {
  SipQueueMsg entry;
  while (RVB_DeQMessage(&entry, &g_sipQueue, SCHED_EVENT_SIP) == 1) {
    if (entry.type == SIP_TIMER_REQUEST)
      SIPStack_Timer_PollRequestQueue(SIPStack_MM_GetTimerCtx());
    else
      free(entry.data);
  }
}

SipStackContext* start_once() {
  static SipStackContext stack;
  qel_sched_events_create();
  SipNwkContext* nwk = SIPStack_MM_GetNwkCtx();
  SipTimerContext* timer = SIPStack_MM_GetTimerCtx();
  if (SIPStack_Nwk_Init(nwk) != 0 || SIPStack_Timer_Sys_Init(timer) != 0) abort();
  static char proxy[] = "sip:127.0.99.2:15998;lr", empty[] = "", domain[] = "ims.example";
  SipStackConfig config{};
  QEL_SipStack_FillConfig(&config, proxy, "127.0.99.2", empty, empty, domain, 15999, "127.0.99.1", 0, 0,
                          15999, "127.0.99.1", 0, 1);
  if (SIPStack_Init(&config, &stack, nwk, timer) != 0) abort();
  int16_t ua = -1;
  QEL_SipStack_AddUa(&stack, &ua, "1001", "sip:1001@ims.example", "", "1001@ims.example",
                     "sip:1001@ims.example", "3GPP-GERAN", "handset", "", "pw", "", "", 0, 1, 1);
  return &stack;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static SipStackContext* stack = start_once();
  if (size < 1 || size > 3 * SIP_NWK_MAX_MESSAGE) return 0;
  const uint8_t prefixes = data[0];
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  for (int i = 0; i < kMaxDatagrams && !rest.empty(); i++) {
    size_t cut = rest.find(kSeparator);
    std::string datagram = rest.substr(0, cut);
    rest = cut == std::string::npos ? "" : rest.substr(cut + strlen(kSeparator));
    if (prefixes & (1u << i)) datagram.insert(datagram.begin(), static_cast<char>(0xF8));
    if (datagram.empty() || datagram.size() > SIP_NWK_MAX_MESSAGE) continue;
    SipNwkPacket packet;
    memset(&packet, 0, sizeof packet);
    packet.kind = 1;
    packet.fd = stack->listeners[0];
    packet.fd->peer = (prefixes & kFromThirdHost) ? source("127.0.99.7", 5060) : source("127.0.99.2", 15998);
    memcpy(packet.data, datagram.data(), datagram.size());
    packet.length = static_cast<uint32_t>(datagram.size());
    SIPStack_Core_RecvCallback(stack, &packet);
    drain();
  }
  SIPStack_Sessions_ReleaseAll(stack);
  drain();
  return 0;
}

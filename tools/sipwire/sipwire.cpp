// sipwire: opens the stack's network layer on an address and port and prints one line for
// each message that reaches the core's receive entry: source, transport, length, first line.
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>

#include "sipstk_nwk.h"
#include "sipstk_queue.h"
#include "windows.h"

namespace {

constexpr int kExitOk = 0, kExitOpen = 1, kExitUsage = 2;

std::atomic<long> g_printed{0};

void usage(FILE* out) {
  fprintf(out,
          "usage: sipwire --address A.B.C.D [--port N] [--count N]\n"
          "Opens the SIP network layer on the address and port (UDP, and TCP on the same\n"
          "port) and prints \"<source>:<port> <UDP|TCP> <length> <first line>\" for each\n"
          "complete message that reaches the SIP core. Stops after --count messages, or on\n"
          "SIGINT/SIGTERM. Exit codes: 0 done, 1 the address could not be opened or another\n"
          "stack already runs on the device, 2 bad usage.\n");
}

int print_message(void*, SipNwkPacket* packet) {
  std::string text(packet->data, packet->length);
  std::string first = text.substr(0, text.find_first_of("\r\n"));
  bool sigcomp = packet->length && ((uint8_t)packet->data[0] & 0xF8) == 0xF8;
  if (sigcomp) first = "(SigComp)";
  printf("%s:%u %s %u %s\n", inet_ntoa(packet->fd->peer.sin_addr), ntohs(packet->fd->peer.sin_port),
         (packet->fd->flags & SIP_NWK_FLAG_TCP) ? "TCP" : "UDP", packet->length, first.c_str());
  fflush(stdout);
  g_printed++;
  return 0;
}

bool parse_number(const char* text, long low, long high, long* value) {
  char* end = nullptr;
  long v = strtol(text, &end, 10);
  if (!*text || *end || v < low || v > high) return false;
  *value = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* address = nullptr;
  long port = 5060, count = 0;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return kExitOk;
    }
    if (i + 1 >= argc) {
      usage(stderr);
      return kExitUsage;
    }
    const char* value = argv[++i];
    if (arg == "--address") {
      address = value;
    } else if ((arg == "--port" && !parse_number(value, 1, 65535, &port)) ||
               (arg == "--count" && !parse_number(value, 1, 1000000, &count)) ||
               (arg != "--port" && arg != "--count")) {
      fprintf(stderr, "sipwire: bad option or value: %s %s\n", arg.c_str(), value);
      return kExitUsage;
    }
  }
  if (!address || inet_addr(address) == INADDR_NONE || strlen(address) > 15) {
    fprintf(stderr, "sipwire: --address needs a dotted IPv4 address\n");
    usage(stderr);
    return kExitUsage;
  }

  // Signals are taken by one thread of their own, which wakes the loop below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGUSR1);  // sent by main to end the watcher
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::atomic<bool> stop{false};

  if (qel_sched_events_create() != 0) {
    fprintf(stderr, "sipwire: another stack already runs on this device (CEHOST_ROOT)\n");
    return kExitOpen;
  }
  SipNwkContext* ctx = SIPStack_MM_GetNwkCtx();
  if (SIPStack_Nwk_Init(ctx) != 0) {
    fprintf(stderr, "sipwire: the socket library did not start\n");
    qel_sched_events_close();
    return kExitOpen;
  }
  uint8_t index = 0;
  SIPStack_Nwk_RegisterCallback(ctx->callbacks, print_message, nullptr, &index);
  SipNwkEndpoint endpoint{};
  endpoint.port = (uint32_t)port;
  snprintf(endpoint.address, sizeof(endpoint.address), "%s", address);
  SipNwkFd* server = nullptr;
  if (SIPStack_Nwk_NewServer(ctx, &endpoint, &server, index) != 0) {
    fprintf(stderr, "sipwire: cannot open %s:%ld\n", address, port);
    SIPStack_Nwk_Release(ctx);
    qel_sched_events_close();
    return kExitOpen;
  }
  fprintf(stderr, "sipwire: listening on %s:%ld\n", address, port);

  std::thread signalWatch([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    if (sig == SIGUSR1) return;
    stop = true;
    RVB_EnQMessage(RVB_SHUTDOWN, nullptr, 0, nullptr);
  });

  // The scheduler's part: hand every received message to the network layer's dispatch.
  while (!stop && (count == 0 || g_printed < count)) {
    if (qel_sched_events_wait() != SCHED_EVENT_SIP) continue;
    SipQueueMsg msg;
    if (RVB_DeQMessage(&msg, &g_sipQueue, SCHED_EVENT_SIP) != 1) continue;
    if (msg.type == SIP_NETWORK_EVENT)
      SIPStack_Nwk_HandleEvent(ctx, msg.data, msg.length);
    else
      free(msg.data);
  }
  if (!stop) {
    stop = true;
    pthread_kill(signalWatch.native_handle(), SIGUSR1);
  }
  signalWatch.join();
  SIPStack_Nwk_Release(ctx);
  RVB_FlushQueue(&g_sipQueue);
  qel_sched_events_close();
  return kExitOk;
}

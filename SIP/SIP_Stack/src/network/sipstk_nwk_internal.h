// State of the network layer shared by its parts. g_lock guards the socket set, the poll
// table and the connection table; it is never held while a callback runs.
#pragma once
#include <mutex>

#include "sipstk_nwk.h"

namespace sipnwk {

constexpr int kMaxTcp = 8;
constexpr uint32_t kTcpBuffer = 4096;

// A TCP connection of the layer: one the stack opened (its descriptor belongs to the
// caller) or one a peer opened to the listener (its descriptor belongs to the layer until
// the core takes a reference to it).
struct TcpConn {
  bool used;
  bool closing;     // the peer went away; the scheduler thread closes it
  bool layerOwned;  // the descriptor was made by the layer
  SOCKET socket;
  SipNwkFd* fd;
  uint32_t filled;
  uint32_t skip;  // bytes still to drop of a refused message
  char buffer[kTcpBuffer];
};

// Leads every buffer that the poll callback posts with SIP_NETWORK_EVENT.
struct RecvHeader {
  sockaddr_in source;
  SOCKET socket;  // the socket the bytes came in on
  uint32_t closed;  // 1: no bytes; the TCP connection on `socket` has ended
};

extern std::mutex g_lock;
extern SipNwkPollEntry g_poll[SIP_NWK_MAX_POLL];
extern SOCKET g_highestPolled;
extern TcpConn g_tcp[kMaxTcp];
extern SOCKET g_listener;

void poll_wake();
bool poll_start(SipNwkContext* ctx);
void poll_stop();
TcpConn* conn_by_socket(SOCKET socket);  // caller holds g_lock
// Scheduler thread: takes the connection out of polling, closes it and settles its descriptor.
void close_conn(SipNwkContext* ctx, TcpConn* conn);
// Adds a TCP socket to the connection table and to polling; null when either is full.
TcpConn* add_conn(SipNwkContext* ctx, SOCKET socket, SipNwkFd* fd, bool layerOwned);

}  // namespace sipnwk

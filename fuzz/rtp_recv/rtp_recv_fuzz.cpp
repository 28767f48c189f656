// Fuzz target of the RTP receive path: datagrams through a receive channel's ring into the
// parser of one receive context whose buffers have exactly their sizes, so a read or write
// past either is caught. A parsed payload lies inside the datagram.
#include <stdlib.h>

#include "../fuzz_ring.h"
#include "rtp_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzring::reset();
  RtpContext recv{};
  recv.packet = static_cast<uint8_t*>(malloc(RTP_PACKET_BUFFER));
  recv.ext_data = static_cast<uint8_t*>(malloc(RTP_EXTENSION_BUFFER));
  recv.recv_socket = fuzzring::kSocket;
  size_t at = 0;
  while (fuzzring::push_next(data, size, &at)) {
    uint32_t length = 0;
    if (RTP_Sys_Recv_Rtp_Packet(&recv, &length, 80) == RTP_OK) {
      if (recv.payload < recv.packet || recv.payload + recv.payload_length > recv.packet + length) abort();
      if (recv.ext_length > RTP_EXTENSION_BUFFER) abort();
    }
  }
  free(recv.packet);
  free(recv.ext_data);
  return 0;
}

// Fuzz target of the RTCP receive path: datagrams through a receive channel's ring into the
// parser of one receive context (SR, RR, SDES, BYE, APP), whose buffers have exactly their
// sizes; the SDES lists it builds are freed at the end.
#include <stdlib.h>

#include "../fuzz_ring.h"
#include "rtcp_report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzring::reset();
  RtcpContext recv{};
  recv.packet = static_cast<uint8_t*>(malloc(RTCP_PACKET_BUFFER));
  recv.app_data = static_cast<uint8_t*>(malloc(RTCP_APP_BUFFER));
  recv.recv_socket = fuzzring::kSocket;
  RtcpIntervalRecord interval{2500, 3, 128, 1, 1, 0, 0};
  size_t at = 0;
  while (fuzzring::push_next(data, size, &at)) {
    uint32_t length = 0;
    int rc = RTP_Sys_Recv_Rtcp_Packet(&recv, 0x11111111, &length, &interval);
    if (rc == RTP_OK && recv.app_length > RTCP_APP_BUFFER) abort();
  }
  RTP_FreeSdesChunks(recv.sdes_chunks);
  free(recv.packet);
  free(recv.app_data);
  return 0;
}

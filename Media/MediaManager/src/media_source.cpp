// Source checks of the own media path's received datagrams.
#include "media_source.h"

#include <string.h>

#include "media_trace.h"
#include "rtp_session.h"

namespace {

constexpr const char* kFile = "media_source";
constexpr uint32_t kLevel = QEL_TRACE_LEVEL_PLATFORM;

bool is(const sockaddr_in& peer, const MediaRingSlot& slot, uint16_t port) {
  return slot.source_address == peer.sin_addr.s_addr && slot.source_port == port;
}

bool from_latched(const MediaSession& session, const MediaRingSlot& slot, bool rtcp) {
  if (session.latched_address == 0 || slot.source_address != session.latched_address) return false;
  return slot.source_port == session.latched_port || (rtcp && slot.source_port == session.latched_port + 1);
}

uint32_t read32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

extern "C" {

void MediaMngr_ForgetPeer(MediaSession* session) {
  if (!session) return;
  session->peer_heard = 0;
  session->latched_address = 0;
  session->latched_port = 0;
}

int MediaMngr_FromPeer(MediaSession* session, uint16_t socketType, const MediaRingSlot* slot) {
  if (!session || !slot || !session->rtp_send) return 0;
  const sockaddr_in& peer = session->rtp_send->peer;
  const uint16_t rtpPort = ntohs(peer.sin_port);
  if (socketType == MEDIA_SOCKET_RTCP)
    return is(peer, *slot, static_cast<uint16_t>(rtpPort + 1)) || is(peer, *slot, rtpPort) || from_latched(*session, *slot, true);
  if (is(peer, *slot, rtpPort)) {
    session->peer_heard = 1;
    return 1;
  }
  if (from_latched(*session, *slot, false)) return 1;
  if (session->latched_address != 0 || session->peer_heard || slot->length < RTP_HEADER_BYTES) return 0;
  const uint8_t payloadType = slot->data[1] & 0x7F;
  const uint32_t ssrc = read32(slot->data + 8);
  if ((slot->data[0] >> 6) != 2 || payloadType != static_cast<uint8_t>(session->payload_type) ||
      ssrc == session->rtp_send->ssrc)
    return 0;
  session->latched_address = slot->source_address;
  session->latched_port = slot->source_port;
  MEDIA_TRACE(kFile, kLevel, "MediaMngr: RTP source latched on port %u\n", slot->source_port);
  return 1;
}

}  // extern "C"

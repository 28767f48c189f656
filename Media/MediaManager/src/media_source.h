// Where a media session takes its RTP and RTCP from: the address and port the call
// negotiated (RTCP on the next port, or on the RTP port itself). While that peer has sent no
// RTP, the first packet of the session's own payload type from another address with an SSRC
// not its own latches that source, once for the session: a peer whose media leaves from
// another address than it announced. Anything else (a third host) is dropped unread.
#pragma once
#include <stdint.h>

#include "media_channel.h"
#include "media_mngr.h"

#ifdef __cplusplus
extern "C" {
#endif

// Whether the datagram in `slot`, read on the session's RTP or RTCP socket (MediaRecvSocketType),
// comes from its peer.
int MediaMngr_FromPeer(MediaSession* session, uint16_t socketType, const MediaRingSlot* slot);
// The session has a new peer: the sources heard so far no longer count.
void MediaMngr_ForgetPeer(MediaSession* session);

#ifdef __cplusplus
}
#endif

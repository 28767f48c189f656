// Feeds fuzz input as datagrams into a media receive channel, as the receive hook would:
// each datagram is a two-byte length (high byte first) and that many bytes.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "media_channel.h"

namespace fuzzring {

constexpr SOCKET kSocket = 7777;

// A fresh channel 0 holding kSocket.
inline void reset() {
  MediaMngr_InitChannels();
  RVB_FD_ADD_TO_SELECT_TABLE(kSocket);
}

// Puts the next datagram of the input into the ring; false when the input is used up.
inline bool push_next(const uint8_t* data, size_t size, size_t* at) {
  if (*at + 2 > size) return false;
  size_t length = static_cast<size_t>(data[*at] << 8 | data[*at + 1]) % (MEDIA_RING_SLOT_BYTES + 1);
  *at += 2;
  if (length > size - *at) length = size - *at;
  MediaRecvChannel& ring = g_mediaChannels[0];
  MediaRingSlot& slot = ring.ring[ring.write_index];
  memcpy(slot.data, data + *at, length);
  slot.length = static_cast<uint32_t>(length);
  slot.full = length > 0 ? 1 : 0;
  ring.write_index = static_cast<uint8_t>((ring.write_index + 1) % MEDIA_RING_SLOTS);
  *at += length;
  return true;
}

}  // namespace fuzzring

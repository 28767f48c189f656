// Media receive channels.
#include "media_channel.h"

#include <string.h>

#include "media_dispatch.h"
#include "media_trace.h"
#include "sipstk_nwk.h"

MediaRecvChannel g_mediaChannels[MEDIA_CHANNELS];

namespace {

constexpr const char* kFile = "media_channel";
constexpr uint32_t kLevel = QEL_TRACE_LEVEL_PLATFORM;

bool valid(int channel) { return channel >= 0 && channel < MEDIA_CHANNELS; }

void clear_ring(MediaRecvChannel& channel) {
  for (MediaRingSlot& slot : channel.ring) {
    slot.length = 0;
    slot.full = 0;
  }
  channel.read_index = 0;
  channel.write_index = 0;
}

}  // namespace

extern "C" {

int MediaMngr_InitChannels(void) {
  for (MediaRecvChannel& channel : g_mediaChannels) channel.socket = MEDIA_CHANNEL_FREE;
  return 0;
}

int RVB_FD_ADD_TO_SELECT_TABLE(SOCKET socket) {
  for (MediaRecvChannel& channel : g_mediaChannels) {
    if (channel.socket != MEDIA_CHANNEL_FREE) continue;
    channel.socket = static_cast<uint32_t>(socket);
    channel.session = MEDIA_ACTIVE_FREE;  // bound when its session is enabled
    channel.socket_type = MEDIA_SOCKET_RTP;
    clear_ring(channel);
    return 0;
  }
  return 1;
}

int RVB_FD_REMOVE_FROM_TABLE(SOCKET socket) {
  int index = MediaMngr_FindChannel(socket);
  if (index < 0) return 1;
  g_mediaChannels[index].socket = MEDIA_CHANNEL_FREE;
  return 0;
}

int MediaMngr_RegisterSocket(SOCKET socket) {
  if (!SIPStack_Nwk_AddPollSocket(socket, RVB_MediaAsyncSelect_Callback)) return -1;
  MediaLockGuard guard;
  return RVB_FD_ADD_TO_SELECT_TABLE(socket);
}

int MediaMngr_UnregisterSocket(SOCKET socket) {
  // Waits out a receive hook that runs for this socket, which needs the media lock: the
  // caller must not hold it.
  SIPStack_Nwk_RemovePollSocket(socket);
  MediaLockGuard guard;
  RVB_FD_REMOVE_FROM_TABLE(socket);
  return 0;
}

int RVB_ASYNC_FD_SET(SOCKET socket, uint16_t session, uint16_t socketType) {
  int index = MediaMngr_FindChannel(socket);
  if (index < 0) return 1;
  g_mediaChannels[index].session = session;
  g_mediaChannels[index].socket_type = socketType;
  return 0;
}

int MediaMngr_FindChannel(SOCKET socket) {
  if (static_cast<uint32_t>(socket) == MEDIA_CHANNEL_FREE) return -1;  // a closed socket has none
  for (int i = 0; i < MEDIA_CHANNELS; ++i)
    if (g_mediaChannels[i].socket == static_cast<uint32_t>(socket)) return i;
  return -1;
}

void RVB_Init_Dec_RingBuff(void) {
  MediaLockGuard guard;
  for (MediaRecvChannel& channel : g_mediaChannels) clear_ring(channel);
}

int RVB_Push_RingBuff(int channel, SOCKET socket) {
  if (!valid(channel)) return 1;
  MediaRecvChannel& ring = g_mediaChannels[channel];
  MediaRingSlot& slot = ring.ring[ring.write_index];
  sockaddr_in source{};
  int sourceLength = sizeof source;
  int received = recvfrom(socket, reinterpret_cast<char*>(slot.data), MEDIA_RING_SLOT_BYTES, 0,
                          reinterpret_cast<sockaddr*>(&source), &sourceLength);
  if (received <= 0) {
    MEDIA_TRACE(kFile, kLevel, "Error in Receiving: Push Ring buffer\n");
    return 1;
  }
  slot.length = static_cast<uint32_t>(received);
  slot.full = 1;
  slot.source_address = source.sin_addr.s_addr;
  slot.source_port = ntohs(source.sin_port);
  ring.write_index = static_cast<uint8_t>((ring.write_index + 1) % MEDIA_RING_SLOTS);
  return 0;
}

const MediaRingSlot* RVB_Newest_RingBuff(int channel) {
  if (!valid(channel)) return nullptr;
  const MediaRecvChannel& ring = g_mediaChannels[channel];
  const MediaRingSlot& slot = ring.ring[(ring.write_index + MEDIA_RING_SLOTS - 1) % MEDIA_RING_SLOTS];
  return slot.full ? &slot : nullptr;
}

void RVB_Drop_Newest_RingBuff(int channel) {
  if (!valid(channel)) return;
  MediaRecvChannel& ring = g_mediaChannels[channel];
  const uint8_t newest = static_cast<uint8_t>((ring.write_index + MEDIA_RING_SLOTS - 1) % MEDIA_RING_SLOTS);
  if (!ring.ring[newest].full) return;
  ring.ring[newest].full = 0;
  ring.ring[newest].length = 0;
  ring.write_index = newest;
}

int RVB_Pop_RingBuff(int channel, uint8_t* destination, uint32_t capacity, uint32_t* length) {
  if (!valid(channel) || !destination || !length) return 1;
  MediaRecvChannel& ring = g_mediaChannels[channel];
  MediaRingSlot& slot = ring.ring[ring.read_index];
  if (!slot.full) {
    MEDIA_TRACE(kFile, kLevel, "Status value at Location %d is 0\n", ring.read_index);
    return 1;
  }
  slot.full = 0;
  ring.read_index = static_cast<uint8_t>((ring.read_index + 1) % MEDIA_RING_SLOTS);
  if (slot.length > capacity) {
    MEDIA_TRACE(kFile, kLevel, "RVB_Pop_RingBuff: datagram of %u bytes dropped, the buffer holds %u\n", slot.length,
                capacity);
    *length = 0;
    return 1;
  }
  memcpy(destination, slot.data, slot.length);
  *length = slot.length;
  return 0;
}

void MediaMngr_DrainSocket(SOCKET socket) {
  static uint8_t scratch[MEDIA_RING_SLOT_BYTES];
  recvfrom(socket, reinterpret_cast<char*>(scratch), sizeof scratch, 0, nullptr, nullptr);
}

}  // extern "C"

// Fuzz target of the G.711 receive side: packets (sequence number, timestamp step, payload
// type, marker, payload) through put into the playback pool, with a playback buffer played
// out after every few packets. Each playout fills exactly its 960 bytes.
#include <stdlib.h>
#include <string.h>

#include "g711_path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  MediaBuffer* pool = MediaBuffer_Create(0);
  if (!pool || G711_Open(MEDIA_IO_PLAYBACK, pool, 0, 1, (data[0] & 1) ? 8 : 0, 0) != 0) abort();
  RtpContext recv{};
  recv.packet = static_cast<uint8_t*>(malloc(RTP_PACKET_BUFFER));
  uint32_t timestamp = 0;
  size_t at = 1;
  for (int packets = 0; at + 6 <= size; ++packets) {
    recv.sequence = static_cast<uint16_t>(data[at] << 8 | data[at + 1]);
    timestamp += static_cast<uint32_t>(data[at + 2]) * 40;
    recv.timestamp = timestamp;
    recv.audio_payload_type = (data[at + 3] & 1) ? 13 : (data[0] & 1 ? 8 : 0);
    recv.marker = (data[at + 3] >> 1) & 1;
    size_t length = static_cast<size_t>(data[at + 4] << 8 | data[at + 5]) % 600;
    at += 6;
    if (length > size - at) length = size - at;
    memcpy(recv.packet + RTP_HEADER_BYTES, data + at, length);
    recv.payload = recv.packet + RTP_HEADER_BYTES;
    recv.payload_length = static_cast<uint32_t>(length);
    at += length;
    G711_PutReceivedFrame(&recv);
    if (packets % 3 == 2) {
      uint8_t out[961];
      out[960] = 0x5A;
      G711_PlaybackCallback(out, 960, 0);
      if (out[960] != 0x5A) abort();
    }
  }
  G711_Close(MEDIA_IO_PLAYBACK);
  MediaBuffer_Destroy(pool);
  free(recv.packet);
  return 0;
}

// Frame pools: a fixed ring of frames with their own data buffers, through which the own
// media path hands audio and DTMF frames from the thread that makes them to the thread that
// sends or plays them. One writer and one reader per pool, no lock: each index is a single
// word written only by its own side, and a frame becomes visible only once it is complete.
#pragma once
#include <stdint.h>

#include <atomic>

#ifdef __cplusplus
extern "C" {
#endif

// RtpPacketKind of a frame to send.
#define MEDIA_PACKET_AUDIO 1
#define MEDIA_PACKET_DTMF 3
#define MEDIA_PACKET_COMFORT_NOISE 4

// Marker value of a gap frame in the playback pool.
#define MEDIA_MARKER_GAP 2

typedef struct MediaFrame {
  uint32_t in_use;
  uint32_t marker;
  uint32_t timestamp;  // 8 kHz sample units
  uint32_t length;     // bytes of valid data
  uint8_t* data;       // the frame's own buffer of the pool's frame size
  uint8_t cn_flag;     // a received comfort-noise frame
  uint8_t packet_kind;
} MediaFrame;

typedef struct MediaFrameNode {
  uint32_t in_use;
  uint32_t marker;
  uint32_t timestamp;
  uint32_t length;
  uint8_t* data;  // owned by the node
  uint8_t cn_flag;
  uint8_t packet_kind;
  struct MediaFrameNode* next;
} MediaFrameNode;

typedef struct MediaBuffer {
  uint32_t frame_count;  // 0 while the pool has no frames
  MediaFrame* frames;
  std::atomic<uint32_t> write_index;  // written by the writer only
  std::atomic<uint32_t> read_index;   // written by the reader only
  uint32_t session_id;   // low 16 bits: MediaSessionId of the owner
} MediaBuffer;

// A zeroed pool; with a count of 1 or more also a zeroed frame array. None when memory runs out.
MediaBuffer* MediaBuffer_Create(int32_t frameCount);
int MediaBuffer_Destroy(MediaBuffer* pool);
// Gives the pool `count` zeroed frames of `frameSize` bytes each and empties it. 0; -1.
int AllocateFrames(MediaBuffer* pool, uint32_t count, uint32_t frameSize);
int MediaBuffer_FreeFrames(MediaBuffer* pool);
int MediaBuffer_Reset(MediaBuffer* pool);
// The slot the next write fills, or none when the pool has no frames or N-1 frames are
// queued (the new frame is then dropped, with a trace, and the queue kept). The frame
// becomes visible to the reader with MediaBuffer_CommitWrite.
MediaFrame* MediaBuffer_NextWrite(MediaBuffer* pool);
void MediaBuffer_CommitWrite(MediaBuffer* pool);
// Oldest frame's slot, or none when empty; advances the read index.
MediaFrame* MediaBuffer_Pop(MediaBuffer* pool);
int MediaBuffer_PopCopy(MediaBuffer* pool, MediaFrame* out);
int MediaBuffer_PeekTimestamp(MediaBuffer* pool, uint32_t* timestamp);
uint32_t MediaBuffer_Count(MediaBuffer* pool);
// 0 when one of at most `span` queued frames, from the oldest, has this comfort-noise flag.
int MediaBuffer_FindFlag(MediaBuffer* pool, uint8_t flag, uint32_t span);
int CopyFrame(MediaFrame* destination, const MediaFrame* source);
// Adds a copy of the frame to the list. 0; -7013 when memory runs out.
int AddFrmToList(MediaFrameNode* head, const MediaFrame* frame);
void MediaMngr_FreeFrameList(MediaFrameNode* first);

#ifdef __cplusplus
}
#endif

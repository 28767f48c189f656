// Frame pools of the own media path.
#include "media_buffer.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "media_trace.h"

namespace {

constexpr int kMemoryExhausted = -7013;

uint32_t load(const std::atomic<uint32_t>& word) { return word.load(std::memory_order_acquire); }
void store(std::atomic<uint32_t>& word, uint32_t value) { word.store(value, std::memory_order_release); }

uint32_t next_index(const MediaBuffer* pool, uint32_t index) {
  return index + 1 >= pool->frame_count ? 0 : index + 1;
}

uint32_t queued(const MediaBuffer* pool, uint32_t write, uint32_t read) {
  if (pool->frame_count == 0) return 0;
  return (write + pool->frame_count - read) % pool->frame_count;
}

constexpr const char* kFile = "media_buffer";

// Copies the frame's fields and data into a node that has no data yet.
int fill_node(MediaFrameNode* node, const MediaFrame* frame) {
  uint8_t* data = static_cast<uint8_t*>(malloc(frame->length ? frame->length : 1));
  if (!data) return kMemoryExhausted;
  if (frame->length) memcpy(data, frame->data, frame->length);
  node->in_use = frame->in_use;
  node->marker = frame->marker;
  node->timestamp = frame->timestamp;
  node->length = frame->length;
  node->data = data;
  node->cn_flag = frame->cn_flag;
  node->packet_kind = frame->packet_kind;
  return 0;
}

}  // namespace

extern "C" {

MediaBuffer* MediaBuffer_Create(int32_t frameCount) {
  MediaBuffer* pool = new (std::nothrow) MediaBuffer{};
  if (!pool || frameCount < 1) return pool;
  pool->frames = static_cast<MediaFrame*>(calloc(static_cast<size_t>(frameCount), sizeof(MediaFrame)));
  if (!pool->frames) {
    delete pool;
    return nullptr;
  }
  pool->frame_count = static_cast<uint32_t>(frameCount);
  return pool;
}

int MediaBuffer_Destroy(MediaBuffer* pool) {
  if (!pool) return 0;
  MediaBuffer_FreeFrames(pool);
  delete pool;
  return 0;
}

int MediaBuffer_FreeFrames(MediaBuffer* pool) {
  if (!pool) return 0;
  if (pool->frames) {
    for (uint32_t i = 0; i < pool->frame_count; ++i) free(pool->frames[i].data);
    free(pool->frames);
  }
  pool->frames = nullptr;
  pool->frame_count = 0;
  store(pool->write_index, 0);
  store(pool->read_index, 0);
  return 0;
}

int AllocateFrames(MediaBuffer* pool, uint32_t count, uint32_t frameSize) {
  if (!pool || count == 0) {
    MEDIA_TRACE(kFile, QEL_TRACE_LEVEL_DETAIL, "Fn. AllocateFrames return..buf==NULL\n");
    return -1;
  }
  MediaBuffer_FreeFrames(pool);
  MediaFrame* frames = static_cast<MediaFrame*>(calloc(count, sizeof(MediaFrame)));
  if (!frames) {
    MEDIA_TRACE(kFile, QEL_TRACE_LEVEL_DETAIL, "Fn. MEDIAMNGR.Failed\n");
    return -1;
  }
  for (uint32_t i = 0; i < count; ++i) {
    frames[i].data = static_cast<uint8_t*>(calloc(1, frameSize ? frameSize : 1));
    if (!frames[i].data) {
      MEDIA_TRACE(kFile, QEL_TRACE_LEVEL_DETAIL, "Fn. MEDIAMNGR.Failed\n");
      for (uint32_t j = 0; j < i; ++j) free(frames[j].data);
      free(frames);
      return -1;
    }
  }
  pool->frames = frames;
  pool->frame_count = count;
  MEDIA_TRACE(kFile, QEL_TRACE_LEVEL_PLATFORM, "Reset buffer called\n");
  MediaBuffer_Reset(pool);
  return 0;
}

int MediaBuffer_Reset(MediaBuffer* pool) {
  if (!pool) return 0;
  store(pool->write_index, 0);
  store(pool->read_index, 0);
  return 0;
}

MediaFrame* MediaBuffer_NextWrite(MediaBuffer* pool) {
  if (!pool || pool->frame_count == 0) return nullptr;
  uint32_t write = load(pool->write_index);
  if (queued(pool, write, load(pool->read_index)) + 1 >= pool->frame_count) {
    MEDIA_TRACE(kFile, QEL_TRACE_LEVEL_PLATFORM, "MediaBuffer_NextWrite: pool full, frame dropped\n");
    return nullptr;
  }
  return &pool->frames[write];
}

void MediaBuffer_CommitWrite(MediaBuffer* pool) {
  if (!pool || pool->frame_count == 0) return;
  store(pool->write_index, next_index(pool, load(pool->write_index)));
}

MediaFrame* MediaBuffer_Pop(MediaBuffer* pool) {
  if (!pool || pool->frame_count == 0) return nullptr;
  uint32_t read = load(pool->read_index);
  if (read == load(pool->write_index)) return nullptr;
  store(pool->read_index, next_index(pool, read));
  return &pool->frames[read];
}

int MediaBuffer_PopCopy(MediaBuffer* pool, MediaFrame* out) {
  if (!pool || !out || pool->frame_count == 0) return -1;
  uint32_t read = load(pool->read_index);
  if (read == load(pool->write_index)) return -1;
  if (CopyFrame(out, &pool->frames[read]) != 0) return -1;
  store(pool->read_index, next_index(pool, read));
  return 0;
}

int MediaBuffer_PeekTimestamp(MediaBuffer* pool, uint32_t* timestamp) {
  if (!pool || !timestamp || pool->frame_count == 0) return -1;
  uint32_t read = load(pool->read_index);
  if (read == load(pool->write_index)) return -1;
  *timestamp = pool->frames[read].timestamp;
  return 0;
}

uint32_t MediaBuffer_Count(MediaBuffer* pool) {
  if (!pool) return 0;
  return queued(pool, load(pool->write_index), load(pool->read_index));
}

int MediaBuffer_FindFlag(MediaBuffer* pool, uint8_t flag, uint32_t span) {
  if (!pool || pool->frame_count == 0) return -1;
  uint32_t write = load(pool->write_index);
  uint32_t at = load(pool->read_index);
  for (uint32_t looked = 0; looked < span && at != write; ++looked, at = next_index(pool, at))
    if (pool->frames[at].cn_flag == flag) return 0;
  return -1;
}

int CopyFrame(MediaFrame* destination, const MediaFrame* source) {
  if (!destination || !source || source->length == 0 || !destination->data) return -1;
  MEDIA_TRACE(kFile, QEL_TRACE_LEVEL_PLATFORM, "CopyFrame: SRC LEN = %d\n", static_cast<int>(source->length));
  memset(destination->data, 0, source->length);
  memcpy(destination->data, source->data, source->length);
  destination->length = source->length;
  destination->timestamp = source->timestamp;
  destination->marker = source->marker;
  destination->in_use = 1;
  destination->cn_flag = source->cn_flag;
  destination->packet_kind = source->packet_kind;
  return 0;
}

int AddFrmToList(MediaFrameNode* head, const MediaFrame* frame) {
  if (!head || !frame) return kMemoryExhausted;
  if (!head->data) return fill_node(head, frame);
  MediaFrameNode* last = head;
  while (last->next) last = last->next;
  MediaFrameNode* node = static_cast<MediaFrameNode*>(calloc(1, sizeof(MediaFrameNode)));
  if (!node) return kMemoryExhausted;
  int rc = fill_node(node, frame);
  if (rc != 0) {
    free(node);
    return rc;
  }
  last->next = node;
  return 0;
}

void MediaMngr_FreeFrameList(MediaFrameNode* first) {
  while (first) {
    MediaFrameNode* next = first->next;
    free(first->data);
    free(first);
    first = next;
  }
}

}  // extern "C"

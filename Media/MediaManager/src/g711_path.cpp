// The G.711 media path: the codec operations of a media session of payload type 0 or 8, and
// the wave callbacks that feed and drain its two pools.
#include "g711_path.h"

#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "g711_codec.h"
#include "media_send_request.h"
#include "media_trace.h"
#include "media_wave.h"
#include "qel_registry.h"

namespace {

constexpr uint32_t kPcmFrameBytes = 320;
constexpr uint32_t kSampleRate = 8000;
constexpr uint32_t kSamplesPerFrame = 160;
constexpr int32_t kFramesPerRequest = 6;
constexpr uint32_t kTrimAbove = 1600;  // 200 ms behind: trim
constexpr uint32_t kTrimTo = 800;      // 100 ms
constexpr int kMaxTrim = 5;
constexpr uint32_t kPlayoutFrames = 3;

struct G711PathState {
  MediaBuffer* capturePool;
  MediaBuffer* playbackPool;
  WaveFormatDesc* captureDesc;
  WaveFormatDesc* playbackDesc;
  bool cnState;
  uint32_t lastPlayedTimestamp;
  bool underrun;
  bool firstPacketSeen;
  uint16_t lastSequence;
  bool previousSilent;
  int32_t framesSinceRequest;
  uint32_t sampleRate;
  uint8_t cnPayloadType;
};

G711PathState g_path;
// Each pool has a second reader besides its own: the late-frame drop of put reads the
// playback pool, the pause hook empties the capture pool. These locks serialise them with
// the pool's reader.
std::mutex g_playbackReadLock;
std::mutex g_captureReadLock;

void reset_shared_state() {
  g_path.cnPayloadType = G711_CN_PAYLOAD_TYPE;
  g_path.lastPlayedTimestamp = 0;
  g_path.cnState = false;
  g_path.sampleRate = kSampleRate;
  g_path.underrun = false;
  g_path.firstPacketSeen = false;
  g_path.previousSilent = false;
}

// Writes one frame into a pool; a full pool drops it.
void queue_frame(MediaBuffer* pool, const uint8_t* data, uint32_t length, uint32_t marker, uint32_t timestamp,
                 uint8_t cnFlag, uint8_t kind) {
  MediaFrame* slot = MediaBuffer_NextWrite(pool);
  if (!slot) return;
  if (length) memcpy(slot->data, data, length);
  slot->length = length;
  slot->marker = marker;
  slot->timestamp = timestamp;
  slot->cn_flag = cnFlag;
  slot->packet_kind = kind;
  slot->in_use = 1;
  MediaBuffer_CommitWrite(pool);
}

WaveFormatDesc* make_desc(WaveCallbackFn callback, uint32_t milliseconds, WavePauseHook hook) {
  WaveFormatDesc* desc = static_cast<WaveFormatDesc*>(calloc(1, sizeof(WaveFormatDesc)));
  if (!desc) return nullptr;
  desc->data_callback = callback;
  desc->position = 0;
  desc->position_step = kSampleRate * milliseconds / 1000;
  desc->sample_rate = kSampleRate;
  desc->sample_type = 3;
  desc->buffer_bytes = desc->position_step * 2;
  desc->channels = 1;
  desc->pause_tick = 0;
  desc->samples_per_ms = kSampleRate / 1000;
  desc->pause_hook = hook;
  return desc;
}

int start_stream(WaveFormatDesc** desc, WaveCallbackFn callback, uint32_t milliseconds, WavePauseHook hook,
                 uint32_t stream, uint32_t startAction) {
  free(*desc);
  *desc = make_desc(callback, milliseconds, hook);
  if (!*desc) return -1;
  if (Wave_Open(*desc, stream) == -1) {
    free(*desc);
    *desc = nullptr;
    return -1;
  }
  Wave_Control(startAction);
  return 0;
}

void stop_stream(uint32_t stream, uint32_t stopAction) {
  Wave_Control(stopAction);
  Wave_Close(stream);
}

// Step 4 of put: a pool that has fallen more than 200 ms behind the new packet loses its
// oldest frames until it is within 100 ms (at most five).
void trim_late_frames(uint32_t timestamp) {
  std::lock_guard<std::mutex> guard(g_playbackReadLock);
  uint32_t oldest = 0;
  if (MediaBuffer_PeekTimestamp(g_path.playbackPool, &oldest) != 0) return;
  uint32_t diff = timestamp - oldest;
  if (diff > kTrimAbove) {
    for (int dropped = 0; diff > kTrimTo && dropped < kMaxTrim; ++dropped) {
      MediaBuffer_Pop(g_path.playbackPool);
      g_path.cnState = false;
      if (MediaBuffer_PeekTimestamp(g_path.playbackPool, &oldest) != 0) return;
      diff = timestamp - oldest;
    }
  }
  if (g_path.cnState && diff > kTrimTo) g_path.cnState = false;
}

}  // namespace

extern "C" {

int G711_Open(uint32_t direction, MediaBuffer* pool, uint32_t, uint16_t sessionId, int16_t payloadType,
              int16_t vad) {
  qel_set_call_audio(1);
  switch (direction) {
    case MEDIA_IO_PLAYBACK:
      if (!pool || G711Codec_CreateDecoder(payloadType) != 0) return -1;
      if (AllocateFrames(pool, G711_POOL_FRAMES, G711_FRAME_BYTES) != 0) {
        G711Codec_DeleteDecoder();
        return -1;
      }
      g_path.playbackPool = pool;
      break;
    case MEDIA_IO_CAPTURE:
      if (!pool || G711Codec_CreateEncoder(payloadType, vad) != 0) return -1;
      if (AllocateFrames(pool, G711_POOL_FRAMES, G711_FRAME_BYTES) != 0) {
        G711Codec_DeleteEncoder();
        return -1;
      }
      pool->session_id = sessionId;
      g_path.capturePool = pool;
      break;
    default:
      return -1;
  }
  reset_shared_state();
  return 0;
}

int G711_Close(uint32_t direction) {
  qel_set_call_audio(0);
  if (direction & MEDIA_IO_CAPTURE) {
    G711Codec_DeleteEncoder();
    free(g_path.captureDesc);
    g_path.captureDesc = nullptr;
    std::lock_guard<std::mutex> guard(g_captureReadLock);
    MediaBuffer_FreeFrames(g_path.capturePool);
    g_path.capturePool = nullptr;
  }
  if (direction & MEDIA_IO_PLAYBACK) {
    G711Codec_DeleteDecoder();
    free(g_path.playbackDesc);
    g_path.playbackDesc = nullptr;
    std::lock_guard<std::mutex> guard(g_playbackReadLock);
    MediaBuffer_FreeFrames(g_path.playbackPool);
    g_path.playbackPool = nullptr;
  }
  return 0;
}

int G711_WaveControl(uint32_t direction, uint32_t on, uint32_t) {
  int rc = 0;
  if (direction & MEDIA_IO_CAPTURE) {
    if (on == 1) {
      if (start_stream(&g_path.captureDesc, G711_CaptureCallback, 40, G711_ResetPools, WAVE_CAPTURE,
                       WAVE_START_CAPTURE) != 0)
        rc = -1;
    } else {
      stop_stream(WAVE_CAPTURE, WAVE_STOP_CAPTURE);
    }
  }
  if (direction & MEDIA_IO_PLAYBACK) {
    if (on == 1) {
      if (start_stream(&g_path.playbackDesc, G711_PlaybackCallback, 60, nullptr, WAVE_PLAYBACK,
                       WAVE_START_PLAYBACK) != 0)
        rc = -1;
    } else {
      stop_stream(WAVE_PLAYBACK, WAVE_STOP_PLAYBACK);
    }
  }
  return rc;
}

void G711_CaptureCallback(uint8_t* buffer, uint32_t bytes, uint32_t position) {
  if (!buffer || !g_path.capturePool) return;
  for (uint32_t half = 0; half < 2 && (half + 1) * kPcmFrameBytes <= bytes; ++half) {
    uint8_t encoded[kPcmFrameBytes];
    uint32_t produced = 0;
    int rc = G711Codec_Encode(buffer + half * kPcmFrameBytes, kPcmFrameBytes, encoded, sizeof encoded, &produced);
    if (rc != -1 && produced != 0) {
      bool silent = rc == 1;
      uint32_t marker = g_path.previousSilent && !silent ? 1 : 0;
      queue_frame(g_path.capturePool, encoded, produced < G711_FRAME_BYTES ? produced : G711_FRAME_BYTES, marker,
                  position + kSamplesPerFrame * half, 0, silent ? MEDIA_PACKET_COMFORT_NOISE : MEDIA_PACKET_AUDIO);
      g_path.previousSilent = silent;
    }
    ++g_path.framesSinceRequest;
  }
  if (g_path.framesSinceRequest >= kFramesPerRequest) {
    // An unallocated request keeps the count, so the next callback tries again; a refused
    // one leaves the frames for the next request.
    if (MediaSendRequest_Post(static_cast<uint8_t>(g_path.capturePool->session_id), MEDIA_SEND_AUDIO) != 1)
      g_path.framesSinceRequest = 0;
  }
}

int G711_GetEncodedFrames(MediaFrameNode** list) {
  if (!list) return -1;
  *list = nullptr;
  std::lock_guard<std::mutex> guard(g_captureReadLock);
  if (!g_path.capturePool) return 0;
  MediaFrameNode** tail = list;
  for (int taken = 0; taken < kFramesPerRequest; ++taken) {
    if (MediaBuffer_Count(g_path.capturePool) == 0) break;
    MediaFrameNode* node = static_cast<MediaFrameNode*>(calloc(1, sizeof(MediaFrameNode)));
    uint8_t* data = static_cast<uint8_t*>(malloc(G711_FRAME_BYTES));
    if (!node || !data) {
      free(node);
      free(data);
      return -1;
    }
    MediaFrame* frame = MediaBuffer_Pop(g_path.capturePool);
    uint32_t length = frame->length < G711_FRAME_BYTES ? frame->length : G711_FRAME_BYTES;
    memcpy(data, frame->data, length);
    node->in_use = 1;
    node->marker = frame->marker;
    node->timestamp = frame->timestamp;
    node->length = length;
    node->data = data;
    node->cn_flag = frame->cn_flag;
    node->packet_kind = frame->packet_kind;
    *tail = node;
    tail = &node->next;
  }
  return 0;
}

int G711_PutReceivedFrame(RtpContext* recv) {
  if (!recv || !g_path.playbackPool) return 0;
  MediaBuffer* pool = g_path.playbackPool;
  if (!g_path.firstPacketSeen) {
    g_path.firstPacketSeen = true;
  } else {
    uint16_t d = static_cast<uint16_t>(recv->sequence - g_path.lastSequence);
    if (d == 0 || d >= 0x8000) return 0;  // a duplicate or a late packet
    if (d >= 2 && d <= 9)
      for (uint16_t gap = 1; gap < d; ++gap) queue_frame(pool, nullptr, 0, MEDIA_MARKER_GAP, recv->timestamp, 0, 0);
  }
  g_path.lastSequence = recv->sequence;
  trim_late_frames(recv->timestamp);
  uint8_t cnFlag = recv->audio_payload_type == G711_CN_PAYLOAD_TYPE ? 1 : 0;
  uint32_t offset = 0;
  do {
    uint32_t rest = recv->payload_length - offset;
    uint32_t chunk = rest < G711_FRAME_BYTES ? rest : G711_FRAME_BYTES;
    queue_frame(pool, recv->payload + offset, chunk, recv->marker, recv->timestamp, cnFlag, 0);
    offset += chunk;
  } while (offset < recv->payload_length);
  return 0;
}

void G711_PlaybackCallback(uint8_t* buffer, uint32_t bytes, uint32_t) {
  if (!buffer) return;
  memset(buffer, 0, bytes);
  std::lock_guard<std::mutex> guard(g_playbackReadLock);
  MediaBuffer* pool = g_path.playbackPool;
  if (!pool) return;
  if (MediaBuffer_Count(pool) < kPlayoutFrames && !g_path.cnState && MediaBuffer_FindFlag(pool, 1, kPlayoutFrames) != 0) {
    if (!g_path.underrun) {
      g_path.underrun = true;
      return;
    }
  }
  g_path.underrun = false;
  uint32_t at = 0;
  int32_t previousFlag = 0;
  for (uint32_t slot = 0; slot < kPlayoutFrames && at + kPcmFrameBytes <= bytes; ++slot) {
    uint32_t oldest = 0;
    bool empty = MediaBuffer_PeekTimestamp(pool, &oldest) != 0;
    uint32_t produced = 0;
    if (g_path.cnState && (empty || oldest - g_path.lastPlayedTimestamp > kSamplesPerFrame)) {
      G711Codec_Decode(nullptr, 0, buffer + at, &produced, previousFlag);
      g_path.lastPlayedTimestamp += kSamplesPerFrame;
    } else {
      MediaFrame* frame = MediaBuffer_Pop(pool);
      if (!frame) break;
      previousFlag = frame->marker == MEDIA_MARKER_GAP ? 1 : 0;
      G711Codec_Decode(frame->data, frame->length, buffer + at, &produced, previousFlag);
      g_path.cnState = frame->cn_flag != 0;
      g_path.lastPlayedTimestamp = frame->timestamp;
    }
    at += produced;
  }
}

void G711_ResetPools(uint32_t flag) {
  if (flag == WAVE_PAUSE_CAPTURE) {
    std::lock_guard<std::mutex> guard(g_captureReadLock);
    MediaBuffer_Reset(g_path.capturePool);
  } else if (flag == WAVE_PAUSE_PLAYBACK) {
    std::lock_guard<std::mutex> guard(g_playbackReadLock);
    MediaBuffer_Reset(g_path.playbackPool);
  }
}

int G711_GetCaptureTimestamp(uint32_t* timestamp) {
  if (!timestamp) return 0;
  std::lock_guard<std::mutex> guard(g_captureReadLock);
  if (!g_path.capturePool) return 0;
  if (MediaBuffer_PeekTimestamp(g_path.capturePool, timestamp) == 0) return 1;
  return Wave_GetPosition(WAVE_CAPTURE, timestamp);
}

}  // extern "C"

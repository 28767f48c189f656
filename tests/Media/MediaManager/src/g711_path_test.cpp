#include "g711_path.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "media_send_request.h"
#include "sipstk_queue.h"

namespace {

std::vector<uint8_t> tone(uint32_t bytes, double amplitude, uint32_t start = 0) {
  std::vector<uint8_t> pcm(bytes);
  for (uint32_t i = 0; i < bytes / 2; ++i) {
    int16_t sample = static_cast<int16_t>(amplitude * sin(2 * M_PI * 1000.0 * (start + i) / 8000.0));
    memcpy(&pcm[2 * i], &sample, 2);
  }
  return pcm;
}

class G711Path : public ::testing::Test {
 protected:
  void SetUp() override {
    memset(&g_mediaQueue, 0, sizeof g_mediaQueue);
    qel_sched_events_create();
    capture_ = MediaBuffer_Create(0);
    playback_ = MediaBuffer_Create(0);
    ASSERT_TRUE(capture_ && playback_);
    packet_.resize(RTP_PACKET_BUFFER);
    recv_.packet = packet_.data();
  }
  void TearDown() override {
    G711_Close(MEDIA_IO_CAPTURE | MEDIA_IO_PLAYBACK);
    MediaBuffer_Destroy(capture_);
    MediaBuffer_Destroy(playback_);
    RVB_FlushQueue(&g_mediaQueue);
    qel_sched_events_close();
  }
  // A received packet as the RTP layer leaves it in the receive context.
  void put(uint16_t sequence, uint32_t timestamp, uint32_t length = 160, uint8_t payloadType = 0,
           uint32_t marker = 0) {
    recv_.sequence = sequence;
    recv_.timestamp = timestamp;
    recv_.marker = marker;
    recv_.audio_payload_type = payloadType;
    recv_.payload = recv_.packet + RTP_HEADER_BYTES;
    memset(recv_.payload, static_cast<int>(sequence & 0x7F), length);
    recv_.payload_length = length;
    ASSERT_EQ(G711_PutReceivedFrame(&recv_), 0);
  }
  int requests() {
    int count = 0;
    SipQueueMsg entry{};
    while (RVB_DeQMessage(&entry, &g_mediaQueue, 4) == 1) {
      auto* request = static_cast<MediaSendRequest*>(entry.data);
      EXPECT_EQ(entry.type, 0);
      EXPECT_EQ(entry.length, 8);
      EXPECT_EQ(request->session_id, 3);
      EXPECT_EQ(request->payload_kind, 1u);
      free(entry.data);
      ++count;
    }
    return count;
  }
  MediaBuffer* capture_ = nullptr;
  MediaBuffer* playback_ = nullptr;
  RtpContext recv_{};
  std::vector<uint8_t> packet_;
};

TEST_F(G711Path, CaptureEncodesTwoFramesPerBufferWithTheirTimestamps) {
  ASSERT_EQ(G711_Open(MEDIA_IO_CAPTURE, capture_, 0, 3, 0, 0), 0);
  EXPECT_EQ(capture_->session_id, 3u);
  auto pcm = tone(640, 8000);
  G711_CaptureCallback(pcm.data(), 640, 8000);
  ASSERT_EQ(MediaBuffer_Count(capture_), 2u);
  MediaFrame* first = MediaBuffer_Pop(capture_);
  EXPECT_EQ(first->timestamp, 8000u);
  EXPECT_EQ(first->length, 160u);
  EXPECT_EQ(first->packet_kind, MEDIA_PACKET_AUDIO);
  EXPECT_EQ(first->marker, 0u);
  EXPECT_EQ(MediaBuffer_Pop(capture_)->timestamp, 8160u);
  uint32_t timestamp = 0;
  EXPECT_EQ(G711_GetCaptureTimestamp(&timestamp), 0);  // no capture stream runs
}

TEST_F(G711Path, EveryThirdCallbackAsksForSixFrames) {
  ASSERT_EQ(G711_Open(MEDIA_IO_CAPTURE, capture_, 0, 3, 8, 0), 0);
  auto pcm = tone(640, 8000);
  // The count of frames since the last request outlives an open: an earlier test's callbacks
  // may have left it part way. Callbacks until a request goes out bring it back to 0.
  requests();
  for (int i = 0; i < 3; ++i) {
    G711_CaptureCallback(pcm.data(), 640, 0);
    if (requests() > 0) break;
  }
  G711_Close(MEDIA_IO_CAPTURE);
  ASSERT_EQ(G711_Open(MEDIA_IO_CAPTURE, capture_, 0, 3, 8, 0), 0);
  for (uint32_t i = 0; i < 3; ++i) G711_CaptureCallback(pcm.data(), 640, 320 * i);
  EXPECT_EQ(requests(), 1);
  G711_CaptureCallback(pcm.data(), 640, 960);
  EXPECT_EQ(requests(), 0);
  uint32_t timestamp = 0;
  ASSERT_EQ(G711_GetCaptureTimestamp(&timestamp), 1);
  EXPECT_EQ(timestamp, 0u);
  MediaFrameNode* list = nullptr;
  ASSERT_EQ(G711_GetEncodedFrames(&list), 0);
  int count = 0;
  for (MediaFrameNode* node = list; node; node = node->next) EXPECT_EQ(node->timestamp, 160u * count++);
  EXPECT_EQ(count, 6);
  MediaMngr_FreeFrameList(list);
  EXPECT_EQ(MediaBuffer_Count(capture_), 2u);
}

TEST_F(G711Path, FirstSpeechFrameAfterSilenceCarriesTheMarker) {
  ASSERT_EQ(G711_Open(MEDIA_IO_CAPTURE, capture_, 0, 3, 0, 1), 0);
  std::vector<uint8_t> silence(640, 0);
  auto speech = tone(640, 12000);
  std::vector<MediaFrame> frames;
  auto drain = [&] {
    while (MediaFrame* frame = MediaBuffer_Pop(capture_)) frames.push_back(*frame);
  };
  uint32_t position = 0;
  for (int i = 0; i < 20; ++i, position += 320) {
    G711_CaptureCallback(silence.data(), 640, position);
    drain();
  }
  for (int i = 0; i < 3; ++i, position += 320) {
    G711_CaptureCallback(speech.data(), 640, position);
    drain();
  }
  requests();
  bool sawComfortNoise = false, sawMarkedSpeech = false;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].packet_kind == MEDIA_PACKET_COMFORT_NOISE) {
      sawComfortNoise = true;
      EXPECT_EQ(frames[i].length, 11u);
    }
    if (frames[i].packet_kind == MEDIA_PACKET_AUDIO && i > 0 &&
        frames[i - 1].packet_kind == MEDIA_PACKET_COMFORT_NOISE) {
      EXPECT_EQ(frames[i].marker, 1u);
      sawMarkedSpeech = true;
    }
  }
  EXPECT_TRUE(sawComfortNoise);
  EXPECT_TRUE(sawMarkedSpeech);
  // Fewer frames than halves: silence between comfort-noise frames sends nothing.
  EXPECT_LT(frames.size(), 46u);
}

TEST_F(G711Path, SequenceGapsQueueOneGapFramePerMissingPacket) {
  ASSERT_EQ(G711_Open(MEDIA_IO_PLAYBACK, playback_, 0, 3, 0, 0), 0);
  put(10, 1600);
  put(13, 2080);  // 11 and 12 missing
  ASSERT_EQ(MediaBuffer_Count(playback_), 4u);
  MediaBuffer_Pop(playback_);
  for (int i = 0; i < 2; ++i) {
    MediaFrame* gap = MediaBuffer_Pop(playback_);
    EXPECT_EQ(gap->marker, static_cast<uint32_t>(MEDIA_MARKER_GAP));
    EXPECT_EQ(gap->length, 0u);
    EXPECT_EQ(gap->timestamp, 2080u);
  }
  EXPECT_EQ(MediaBuffer_Pop(playback_)->length, 160u);
  put(33, 2240);  // a jump of 20: no gap frames
  EXPECT_EQ(MediaBuffer_Count(playback_), 1u);
}

TEST_F(G711Path, DuplicateAndLatePacketsAreDropped) {
  ASSERT_EQ(G711_Open(MEDIA_IO_PLAYBACK, playback_, 0, 3, 0, 0), 0);
  put(100, 1000);
  put(100, 1000);
  put(98, 680);
  EXPECT_EQ(MediaBuffer_Count(playback_), 1u);
  put(101, 1160);  // follows 100: the last sequence number was kept
  EXPECT_EQ(MediaBuffer_Count(playback_), 2u);
}

TEST_F(G711Path, APoolFarBehindIsTrimmed) {
  ASSERT_EQ(G711_Open(MEDIA_IO_PLAYBACK, playback_, 0, 3, 0, 0), 0);
  for (uint16_t i = 0; i < 8; ++i) put(i, 160u * i);
  put(8, 1700);  // 1700 ahead of the oldest (0)
  uint32_t oldest = 0;
  ASSERT_EQ(MediaBuffer_PeekTimestamp(playback_, &oldest), 0);
  EXPECT_EQ(oldest, 800u);  // five dropped: 0..640
  EXPECT_EQ(MediaBuffer_Count(playback_), 4u);
}

TEST_F(G711Path, LongPayloadIsSplitIntoFrames) {
  ASSERT_EQ(G711_Open(MEDIA_IO_PLAYBACK, playback_, 0, 3, 0, 0), 0);
  put(1, 480, 400, 0, 1);
  uint32_t lengths[3] = {160, 160, 80};
  for (uint32_t length : lengths) {
    MediaFrame* frame = MediaBuffer_Pop(playback_);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->length, length);
    EXPECT_EQ(frame->timestamp, 480u);
    EXPECT_EQ(frame->marker, 1u);
  }
  EXPECT_EQ(MediaBuffer_Pop(playback_), nullptr);
}

bool silent(const std::vector<uint8_t>& pcm, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i)
    if (pcm[i]) return false;
  return true;
}

TEST_F(G711Path, PlayoutWaitsOneBufferForAShortPool) {
  ASSERT_EQ(G711_Open(MEDIA_IO_PLAYBACK, playback_, 0, 3, 0, 0), 0);
  put(1, 160);
  std::vector<uint8_t> out(960, 0xAA);
  G711_PlaybackCallback(out.data(), 960, 0);
  EXPECT_TRUE(silent(out, 0, 960));
  EXPECT_EQ(MediaBuffer_Count(playback_), 1u);
  G711_PlaybackCallback(out.data(), 960, 480);
  EXPECT_FALSE(silent(out, 0, 320));
  EXPECT_TRUE(silent(out, 320, 960));
  EXPECT_EQ(MediaBuffer_Count(playback_), 0u);
}

TEST_F(G711Path, ComfortNoiseFillsSlotsUntilAFrameIsDue) {
  ASSERT_EQ(G711_Open(MEDIA_IO_PLAYBACK, playback_, 0, 3, 0, 0), 0);
  put(1, 160, 11, 13);  // a comfort-noise frame
  std::vector<uint8_t> out(960);
  G711_PlaybackCallback(out.data(), 960, 0);  // short pool, but a comfort-noise frame is queued
  EXPECT_EQ(MediaBuffer_Count(playback_), 0u);
  EXPECT_FALSE(silent(out, 640, 960));  // the third slot is noise made up by the decoder
  put(2, 2000);  // not due for a while
  G711_PlaybackCallback(out.data(), 960, 480);
  EXPECT_EQ(MediaBuffer_Count(playback_), 1u);
}

TEST_F(G711Path, PausingCaptureEmptiesOnlyTheCapturePool) {
  ASSERT_EQ(G711_Open(MEDIA_IO_CAPTURE, capture_, 0, 3, 0, 0), 0);
  ASSERT_EQ(G711_Open(MEDIA_IO_PLAYBACK, playback_, 0, 3, 0, 0), 0);
  auto pcm = tone(640, 8000);
  G711_CaptureCallback(pcm.data(), 640, 0);
  put(1, 160);
  G711_ResetPools(1);
  EXPECT_EQ(MediaBuffer_Count(capture_), 0u);
  EXPECT_EQ(MediaBuffer_Count(playback_), 1u);
}

TEST_F(G711Path, OpenRefusesAnUnknownDirection) {
  EXPECT_EQ(G711_Open(24, capture_, 0, 3, 0, 0), -1);
  EXPECT_EQ(G711_Open(MEDIA_IO_PLAYBACK, playback_, 0, 3, 97, 0), -1);  // no law for 97
  EXPECT_EQ(playback_->frame_count, 0u);
}

}  // namespace

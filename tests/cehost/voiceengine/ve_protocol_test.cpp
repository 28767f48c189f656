// The engine's protocol pieces: RTP header checks, source validation and jitter, RTCP
// compounds and interval, RFC 4733 sending schedule and receive de-duplication, the jitter
// buffer's answer to late packets.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ve_dtmf.h"
#include "ve_jitter.h"
#include "ve_rtcp.h"
#include "ve_rtp.h"
#include "ve_source.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes rtp(uint8_t first, uint8_t type, size_t payload, std::initializer_list<uint8_t> tail = {}) {
  Bytes b = {first, type, 0x12, 0x34, 0, 0, 0, 160, 0xde, 0xad, 0xbe, 0xef};
  b.resize(12 + payload, 0x55);
  b.insert(b.end(), tail);
  return b;
}

TEST(VeRtp, HeaderChecksAgainstTheDatagram) {
  struct Case {
    const char* what;
    Bytes data;
    bool ok;
    size_t payload;
  } cases[] = {
      {"plain", rtp(0x80, 0, 160), true, 160},
      {"too short", Bytes{0x80, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}, false, 0},
      {"version 1", rtp(0x40, 0, 160), false, 0},
      {"version 3", rtp(0xc0, 0, 160), false, 0},
      {"CSRC count past the end", rtp(0x8f, 0, 8), false, 0},
      {"two CSRCs", rtp(0x82, 0, 12), true, 4},
      {"extension header cut", rtp(0x90, 0, 2), false, 0},
      {"extension length past the end", rtp(0x90, 0, 0, {0xbe, 0xde, 0x00, 0x05, 1, 2, 3, 4}), false, 0},
      {"extension fits", rtp(0x90, 0, 0, {0xbe, 0xde, 0x00, 0x01, 1, 2, 3, 4, 9, 9}), true, 2},
      {"padding zero", rtp(0xa0, 0, 4, {0}), false, 0},
      {"padding past the payload", rtp(0xa0, 0, 2, {9}), false, 0},
      {"padding fits", rtp(0xa0, 0, 4, {0, 0, 3}), true, 4},
  };
  for (const Case& c : cases) {
    ve::RtpPacket packet{};
    EXPECT_EQ(ve::rtp_parse(c.data.data(), c.data.size(), &packet), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(packet.payloadLength, c.payload) << c.what;
    }
  }
}

TEST(VeRtp, BuildThenParseKeepsEveryField) {
  const uint8_t payload[3] = {1, 2, 3};
  uint8_t out[64];
  const ve::RtpHeader header{true, 101, 65535, 0xfffffff0, 0x01020304};
  const size_t n = ve::rtp_build(header, payload, sizeof payload, out, sizeof out);
  ASSERT_EQ(n, 15u);
  ve::RtpPacket packet{};
  ASSERT_TRUE(ve::rtp_parse(out, n, &packet));
  EXPECT_TRUE(packet.header.marker);
  EXPECT_EQ(packet.header.payloadType, 101);
  EXPECT_EQ(packet.header.sequence, 65535);
  EXPECT_EQ(packet.header.timestamp, 0xfffffff0u);
  EXPECT_EQ(packet.header.ssrc, 0x01020304u);
  EXPECT_EQ(ve::rtp_build(header, payload, sizeof payload, out, 14), 0u);
}

TEST(VeRtp, EventPayload) {
  uint8_t out[4];
  ve::dtmf_pack(ve::DtmfEvent{11, true, 10, 800}, out);
  EXPECT_EQ(Bytes(out, out + 4), (Bytes{11, 0x8a, 0x03, 0x20}));
  ve::DtmfEvent event{};
  EXPECT_TRUE(ve::dtmf_unpack(out, 4, &event));
  EXPECT_EQ(event.event, 11);
  EXPECT_TRUE(event.end);
  EXPECT_EQ(event.duration, 800);
  EXPECT_FALSE(ve::dtmf_unpack(out, 3, &event));
}

using Verdict = ve::RtpSource::Verdict;

TEST(VeSource, ProbationThenOneSourceAtATime) {
  ve::RtpSource source;
  source.reset();
  EXPECT_EQ(source.update(1, 100, 0, 0), Verdict::Probation);
  EXPECT_EQ(source.update(1, 101, 160, 160), Verdict::Accept);
  EXPECT_TRUE(source.valid());
  // Another source must pass probation before it replaces the first; the first plays on.
  EXPECT_EQ(source.update(2, 7, 0, 320), Verdict::Probation);
  EXPECT_EQ(source.update(1, 102, 320, 320), Verdict::Accept);
  EXPECT_EQ(source.ssrc(), 1u);
  EXPECT_EQ(source.update(2, 8, 160, 480), Verdict::Accept);
  EXPECT_EQ(source.ssrc(), 2u);
  EXPECT_EQ(source.update(1, 103, 480, 480), Verdict::Probation);
}

TEST(VeSource, SequenceWrapLossAndDuplicates) {
  ve::RtpSource source;
  source.reset();
  source.update(9, 65533, 0, 0);
  ASSERT_EQ(source.update(9, 65534, 160, 160), Verdict::Accept);
  EXPECT_EQ(source.update(9, 65535, 320, 320), Verdict::Accept);
  EXPECT_EQ(source.update(9, 1, 640, 640), Verdict::Accept);  // 0 lost
  EXPECT_EQ(source.update(9, 1, 640, 640), Verdict::Duplicate);
  EXPECT_EQ(source.extended_max(), 65536u + 1);
  EXPECT_EQ(source.expected(), 4u);
  EXPECT_EQ(source.received(), 3u);
  EXPECT_EQ(source.lost(), 1);
  EXPECT_EQ(source.fraction_lost_since_last(), 64);  // 1 of 4
  EXPECT_EQ(source.fraction_lost_since_last(), 0);
  EXPECT_EQ(source.update(9, 0, 480, 700), Verdict::Accept);  // late, within the misorder window
  EXPECT_EQ(source.lost(), 0);
}

TEST(VeSource, LargeJumpNeedsASecondPacket) {
  ve::RtpSource source;
  source.reset();
  source.update(3, 10, 0, 0);
  source.update(3, 11, 160, 160);
  EXPECT_EQ(source.update(3, 20000, 320, 320), Verdict::Reject);
  EXPECT_EQ(source.update(3, 20001, 480, 480), Verdict::Accept);
  EXPECT_EQ(source.expected(), 1u);
}

TEST(VeSource, JitterFollowsTransitVariation) {
  ve::RtpSource source;
  source.reset();
  source.update(5, 0, 0, 1000);
  source.update(5, 1, 160, 1160);
  for (uint16_t i = 2; i < 200; ++i) source.update(5, i, i * 160u, 1000 + i * 160u);
  EXPECT_EQ(source.jitter(), 0u);  // constant transit: no jitter
  // Transit alternating by 80 units: every difference is 80, and so is the jitter.
  for (uint16_t i = 200; i < 600; ++i) {
    const uint32_t skew = (i % 2) ? 80 : 0;
    source.update(5, i, i * 160u, 1000 + i * 160u + skew);
  }
  EXPECT_NEAR(source.jitter(), 80u, 4u);
}

TEST(VeSource, TransitDifferencesWrapInsteadOfOverflowing) {
  ve::RtpSource source;
  source.reset();
  source.update(6, 0, 0x80000000u, 0);
  source.update(6, 1, 0x80000000u, 0);
  source.update(6, 2, 0, 0);  // transit jumps by 2^31
  EXPECT_EQ(source.jitter(), 0x80000000u / 16);
}

TEST(VeRtcp, CompoundRoundTrip) {
  ve::RtcpReport report{};
  report.ssrc = 0x11111111;
  report.sender = true;
  report.info = {0x0102030405060708ULL, 1234, 50, 8000};
  report.haveBlock = true;
  report.block = {0x22222222, 25, -3, 70000, 40, 0x03040506, 65536};
  report.cname = "127.0.0.2";
  report.bye = true;
  uint8_t out[ve::kRtcpMaxPacket];
  const size_t n = ve::rtcp_build(report, out, sizeof out);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(n % 4, 0u);
  EXPECT_EQ(out[1], 200);  // SR first

  // The peer (SSRC 0x22222222) reads our SR and the block about itself.
  ve::RtcpReceived got{};
  ASSERT_TRUE(ve::rtcp_parse(out, n, 0x22222222, &got));
  EXPECT_TRUE(got.haveSender);
  EXPECT_EQ(got.senderSsrc, 0x11111111u);
  EXPECT_EQ(got.info.ntp, report.info.ntp);
  EXPECT_EQ(got.info.packets, 50u);
  ASSERT_TRUE(got.haveBlockForUs);
  EXPECT_EQ(got.blockForUs.cumulativeLost, -3);
  EXPECT_EQ(got.blockForUs.fractionLost, 25);
  EXPECT_EQ(got.blockForUs.lsr, 0x03040506u);
  EXPECT_TRUE(got.bye);

  report.sender = false;
  report.bye = false;
  const size_t rr = ve::rtcp_build(report, out, sizeof out);
  EXPECT_EQ(out[1], 201);
  ASSERT_TRUE(ve::rtcp_parse(out, rr, 1, &got));
  EXPECT_FALSE(got.haveSender);
  EXPECT_FALSE(got.haveBlockForUs);
}

TEST(VeRtcp, MalformedCompoundsAreDroppedWhole) {
  ve::RtcpReport report{};
  report.ssrc = 7;
  report.cname = "x";
  uint8_t good[ve::kRtcpMaxPacket];
  const size_t n = ve::rtcp_build(report, good, sizeof good);
  ASSERT_GT(n, 0u);
  ve::RtcpReceived got{};
  ASSERT_TRUE(ve::rtcp_parse(good, n, 1, &got));

  struct Case {
    const char* what;
    size_t offset;
    uint8_t value;
    size_t length;
  } cases[] = {
      {"not a multiple of four", 0, 0x80, n - 1},
      {"first is SDES", 1, 202, n},
      {"padding in the first packet", 0, 0xa0, n},
      {"version 1", 0, 0x40, n},
      {"length past the end", 3, 0x40, n},
      {"report count past the packet", 0, 0x83, n},
      {"truncated to the header", 0, 0x80, 4},
  };
  for (const Case& c : cases) {
    Bytes bad(good, good + n);
    bad[c.offset] = c.value;
    EXPECT_FALSE(ve::rtcp_parse(bad.data(), c.length, 1, &got)) << c.what;
  }
}

TEST(VeRtcp, IntervalIsRandomisedAroundTheMinimum) {
  const double low = ve::rtcp_interval(2, 1, 400, true, 100, false, 0.0);
  const double high = ve::rtcp_interval(2, 1, 400, true, 100, false, 0.999999);
  EXPECT_NEAR(low, 5.0 * 0.5 / (2.718281828 - 1.5), 0.01);
  EXPECT_NEAR(high, 5.0 * 1.5 / (2.718281828 - 1.5), 0.01);
  EXPECT_NEAR(ve::rtcp_interval(2, 1, 400, true, 100, true, 0.5), 2.5 / (2.718281828 - 1.5), 0.01);
}

// Packets of the sender over `ticks` ticks, with the tick after which each is due.
std::vector<std::pair<int, ve::DtmfSender::Packet>> run_sender(ve::DtmfSender& sender, int ticks,
                                                               int first = 1) {
  std::vector<std::pair<int, ve::DtmfSender::Packet>> sent;
  for (int tick = first; tick < first + ticks; ++tick) {
    const ve::DtmfSender::Step step = sender.tick();
    if (step.send) sent.push_back({tick, step.packet});
  }
  return sent;
}

TEST(VeDtmf, SenderScheduleOfOneEvent) {
  ve::DtmfSender sender;
  ASSERT_TRUE(sender.start(5, 1000));
  EXPECT_FALSE(sender.start(6, 1000));
  const auto sent = run_sender(sender, 25);
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0].first, 1);
  EXPECT_TRUE(sent[0].second.marker);
  EXPECT_EQ(sent[1].first, 5);
  EXPECT_EQ(sent[1].second.payload.duration, 400);
  EXPECT_FALSE(sent[1].second.marker);
  // The end, then its two retransmissions one update interval (50 ms) apart each.
  for (int copy = 0; copy < 3; ++copy) {
    SCOPED_TRACE(copy);
    EXPECT_EQ(sent[2 + copy].first, 10 + copy * ve::DtmfSender::kUpdateTicks);
    EXPECT_TRUE(sent[2 + copy].second.payload.end);
    EXPECT_FALSE(sent[2 + copy].second.marker);
    EXPECT_EQ(sent[2 + copy].second.payload.duration, 800);
  }
  for (const auto& s : sent) EXPECT_EQ(s.second.timestamp, 1000u);
  EXPECT_FALSE(sender.active());
  EXPECT_FALSE(sender.pending());
  EXPECT_FALSE(sender.start(16, 0));
}

// A next event due before the first one's end has gone out three times takes the remaining
// copies first, at once: a receiver that follows one event at a time would otherwise take
// that end, arriving during the next event, for the next event's end.
TEST(VeDtmf, ANextEventTakesTheRemainingEndsFirst) {
  ve::DtmfSender sender;
  ASSERT_TRUE(sender.start(1, 1000));
  const auto first = run_sender(sender, 12);
  ASSERT_EQ(first.back().first, 10);  // the end, once so far
  EXPECT_FALSE(sender.active());
  EXPECT_TRUE(sender.pending());
  EXPECT_FALSE(sender.start(2, 1800));
  ve::DtmfSender::Packet end{};
  EXPECT_EQ(sender.take_ends(&end), 2);
  EXPECT_TRUE(end.payload.end);
  EXPECT_EQ(end.payload.event, 1);
  EXPECT_EQ(end.timestamp, 1000u);
  EXPECT_FALSE(sender.pending());
  ASSERT_TRUE(sender.start(2, 1800));
  const auto second = run_sender(sender, 1, 13);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_TRUE(second[0].second.marker);
  EXPECT_EQ(second[0].second.payload.event, 2);
  EXPECT_EQ(sender.take_ends(&end), 0);
}

TEST(VeDtmf, ReceiverReportsEachEventOnce) {
  ve::DtmfReceiver receiver;
  const ve::DtmfEvent start{1, false, 10, 80};
  const ve::DtmfEvent end{1, true, 10, 800};
  EXPECT_TRUE(receiver.accept(100, start));
  EXPECT_FALSE(receiver.accept(100, start));
  EXPECT_FALSE(receiver.accept(100, end));
  EXPECT_TRUE(receiver.accept(900, ve::DtmfEvent{2, true, 10, 800}));  // its start was lost
  EXPECT_FALSE(receiver.accept(100, end));                             // late end of the first
  EXPECT_TRUE(receiver.accept(1800, start));                           // same digit again
  EXPECT_FALSE(receiver.accept(2000, ve::DtmfEvent{16, false, 10, 80}));
}

// What speexdsp writes to standard error while `work` runs.
std::string library_warnings(const std::function<void()>& work) {
  fflush(stderr);
  const int saved = dup(2);
  char path[] = "/tmp/ve-jitter-XXXXXX";
  const int file = mkstemp(path);
  dup2(file, 2);
  work();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string text(4096, '\0');
  const ssize_t n = pread(file, &text[0], text.size(), 0);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  close(file);
  unlink(path);
  return text;
}

// A sender that starts its clock again (a new stream, or a resumed one) sends frames that no
// longer start a whole number of frames from the earlier ones; the buffer starts again from
// them, so no frame is played from inside another (speexdsp warned of negative buffering),
// and they are heard. The payload comes out as it went in.
TEST(VeJitter, ANewTimingStartsTheBufferAgain) {
  for (int32_t step : {-80, -40, -1000, 80, 1000}) {
    SCOPED_TRACE(step);
    ve::FrameBuffer buffer;
    ASSERT_TRUE(buffer.init());
    uint8_t payload[160];
    ve::FrameBuffer::Frame frame;
    int heardAfter = 0;
    bool sameBytes = true;
    const std::string warnings = library_warnings([&] {
      uint32_t timestamp = 1000;
      for (int i = 0; i < 120; ++i) {
        if (i == 60) timestamp += step;
        memset(payload, i, sizeof payload);
        buffer.put(0, timestamp, static_cast<uint16_t>(i), payload, sizeof payload);
        buffer.get(&frame);
        if (frame.present) sameBytes = sameBytes && frame.length == 160 && frame.data[0] == i && frame.data[159] == i;
        if (i >= 60 && frame.present) heardAfter++;
        timestamp += 160;
      }
    });
    EXPECT_EQ(warnings, "");
    EXPECT_GE(heardAfter, 55);
    EXPECT_TRUE(sameBytes);
  }
}

// Frames that come hopelessly late are dropped by speexdsp without a word: their slots come
// back, so the buffer never runs out of them however long the call.
TEST(VeJitter, HopelesslyLateFramesDoNotUseUpTheBuffer) {
  ve::FrameBuffer buffer;
  ASSERT_TRUE(buffer.init());
  const uint8_t payload[160] = {};
  ve::FrameBuffer::Frame frame;
  int heard = 0;
  for (uint32_t k = 0; k < 2000; ++k) {
    buffer.put(0, k * 160, static_cast<uint16_t>(k), payload, sizeof payload);
    buffer.put(0, (k - 400) * 160, static_cast<uint16_t>(k + 5000), payload, sizeof payload);  // 8 s late
    buffer.get(&frame);
    heard += frame.present && k >= 1500 ? 1 : 0;
  }
  EXPECT_GE(heard, 450);
}

// Every packet arrives just after its frame was played: each is late and counted, yet the
// buffer learns from them and holds one frame more, so the later ones are on time.
TEST(VeJitter, LatePacketsTeachTheBufferToHoldMoreDelay) {
  ve::FrameBuffer buffer;
  ASSERT_TRUE(buffer.init());
  const uint8_t payload[160] = {};
  ve::FrameBuffer::Frame frame;
  ASSERT_TRUE(buffer.put(0, 0, 0, payload, sizeof payload));
  buffer.get(&frame);
  ASSERT_TRUE(frame.present);
  int lateEarly = 0, lateLater = 0;
  for (uint16_t k = 1; k < 300; ++k) {
    buffer.get(&frame);
    const bool onTime = buffer.put(0, k * 160u, k, payload, sizeof payload);
    (k < 150 ? lateEarly : lateLater) += onTime ? 0 : 1;
  }
  EXPECT_GT(lateEarly, 0);
  EXPECT_EQ(lateLater, 0);
}

}  // namespace

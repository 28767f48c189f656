/*
 * Checks how RTCP packets are parsed and built. The RtcpReceive tests put hand-made datagrams into
 * channel 0 and look at the return code, the receive context and the interval record; the
 * RtcpReports tests send reports to a peer socket and compare the bytes on the wire. Both set-ups
 * write the global g_rtpSendSsrc and initialise the channel table before RTP_Sys_InitRTCP.
 * RtcpPair owns the buffers that the two contexts point into, so it has to outlive the calls made
 * on them.
 */
#include "rtcp_report.h"

#include <gtest/gtest.h>

#include <vector>

#include "cehost/host.h"
#include "media_channel.h"
#include "media_net.h"
#include "qel_platform.h"

namespace {

using mediatest::be16;
using mediatest::be32;
using mediatest::inject;

constexpr uint32_t kOwnSsrc = 0x11111111;
constexpr uint32_t kPeerSsrc = 0x22222222;

// The contexts hold bare pointers into the vectors. The vectors are built before the constructor
// body runs, so data() is valid there; a copied pair would still point at the buffers of the
// first.
struct RtcpPair {
  RtcpPair() {
    send.packet = sendPacket.data();
    recv.packet = recvPacket.data();
    send.app_data = sendApp.data();
    recv.app_data = recvApp.data();
  }
  ~RtcpPair() {
    // The SDES chunks are a linked list hanging off the receive context, outside the vectors, so
    // they need their own release.
    RTP_FreeSdesChunks(recv.sdes_chunks);
  }
  RtcpContext send{}, recv{};
  std::vector<uint8_t> sendPacket = std::vector<uint8_t>(RTCP_PACKET_BUFFER),
                       recvPacket = std::vector<uint8_t>(RTCP_PACKET_BUFFER);
  std::vector<uint8_t> sendApp = std::vector<uint8_t>(RTCP_APP_BUFFER), recvApp = std::vector<uint8_t>(RTCP_APP_BUFFER);
};

void put32(std::vector<uint8_t>& b, uint32_t v) {
  // Network byte order: 0x11223344 is appended as 11 22 33 44.
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<uint8_t>(v >> shift));
}

// A packet with the common header; `words` is the length field.
std::vector<uint8_t> header(uint8_t count, uint8_t type, uint16_t words, uint32_t ssrc) {
  // 0x80 is version 2 in the top two bits. The count shares the byte in its low five bits, so it
  // must stay at or below 31; a count of 2 gives 0x82.
  std::vector<uint8_t> b = {static_cast<uint8_t>(0x80 | count), type, static_cast<uint8_t>(words >> 8),
                            static_cast<uint8_t>(words)};
  put32(b, ssrc);
  return b;
}

class RtcpReceive : public ::testing::Test {
 protected:
  void SetUp() override {
    MediaMngr_InitChannels();
    // The first socket added to a fresh table gets channel 0, the channel that receive() injects
    // into.
    ASSERT_EQ(RVB_FD_ADD_TO_SELECT_TABLE(kSocket), 0);
    g_rtpSendSsrc = kOwnSsrc;
    ASSERT_EQ(RTP_Sys_InitRTCP(&pair_.send, &pair_.recv, 30001, &interval_, 0), 0);
    // Set after the init call, so that the value which counts is the fake socket already in the
    // channel table.
    pair_.recv.recv_socket = kSocket;
  }
  int receive(const std::vector<uint8_t>& bytes) {
    inject(0, bytes);
    uint32_t length = 0;
    return RTP_Sys_Recv_Rtcp_Packet(&pair_.recv, kOwnSsrc, &length, &interval_);
  }
  static constexpr SOCKET kSocket = 4343;
  RtcpPair pair_;
  RtcpIntervalRecord interval_{};
};

// RTP_Sys_InitRTCP leaves the first interval, 2500 / 2 = 1250. Each calculation after that gives
// the full 2500, whether we_sent is 0 or 1.
TEST_F(RtcpReceive, IntervalIsHalfTheMinimumFirstThenTheMinimum) {
  EXPECT_EQ(interval_.interval, 1250u);
  EXPECT_EQ(interval_.average_size, 128u);
  for (uint32_t weSent : {0u, 1u}) {
    interval_.we_sent = weSent;
    RTP_Set_Rtcp_Transmission_Intreval(&interval_);
    EXPECT_EQ(interval_.interval, 2500u);
  }
}

TEST_F(RtcpReceive, RefusesShortAndUnknownPackets) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int code;
    const char* text;
  };
  auto app = header(0, RTCP_APP, 1, kPeerSsrc);  // APP of length 1 has no name word
  // The name is in the datagram, but a length field of 1 covers just (1 + 1) * 4 = 8 bytes. The
  // refusal must therefore come from the length field and not from the datagram's size.
  app.insert(app.end(), {'n', 'a', 'm', 'e'});
  // Seven bytes is one short of header and SSRC. Types 199 and 205 lie directly outside the range
  // 200 (SR) to 204 (APP). The short SR announces 28 bytes and brings 8.
  std::vector<Case> cases = {
      {"7 bytes", std::vector<uint8_t>(7, 0x80), RTP_ERR_INCOMPLETE, "Received incomplete RTCP packet"},
      {"type 199", header(0, 199, 1, kPeerSsrc), RTP_ERR_INVALID_RECEIVED, "Invalid packet type received"},
      {"type 205", header(0, 205, 1, kPeerSsrc), RTP_ERR_INVALID_RECEIVED, "Invalid packet type received"},
      {"short APP", app, RTP_ERR_INCOMPLETE, "Received incomplete RTCP packet"},
      {"short SR", header(0, RTCP_SR, 6, kPeerSsrc), RTP_ERR_INCOMPLETE, "Received incomplete RTCP packet"}};
  // A refused packet must not enter the average: an 8-byte one would pull 128 down to (8 + 15 *
  // 128) / 16 = 120.
  uint32_t average = interval_.average_size;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(receive(c.bytes), c.code);
    EXPECT_STREQ(pair_.recv.last_error_text, c.text);
    EXPECT_EQ(interval_.average_size, average);
  }
}

TEST_F(RtcpReceive, SenderReportFromTheOwnSsrcIsACollision) {
  cehost::clock_set_tick(90000);
  auto sr = header(0, RTCP_SR, 6, kOwnSsrc);
  // Five words of sender information make the report complete, 8 + 20 = 28 bytes, so the SSRC is
  // the sole reason to refuse it.
  for (int i = 0; i < 5; ++i) put32(sr, 7);
  EXPECT_EQ(receive(sr), RTP_ERR_COLLISION);
  EXPECT_STREQ(pair_.recv.last_error_text, "Source Collision");
  // The arrival tick is stored although the report is refused, while the NTP seconds, 7 in the
  // packet, are not taken over. The clock may run on after it is set, hence the lower bound.
  EXPECT_GE(pair_.recv.sr_arrival, 90000u);
  EXPECT_EQ(pair_.recv.ntp_seconds, 0u);
}

TEST_F(RtcpReceive, ReportBlocksStopAtTheDatagram) {
  auto rr = header(31, RTCP_RR, 7, kPeerSsrc);  // says 31 blocks, holds one
  put32(rr, kOwnSsrc);
  // One word holds two fields: fraction lost 5 in the top byte, cumulative loss 2 in the low 24
  // bits.
  put32(rr, 0x05000002);
  for (uint32_t v : {100u, 20u, 0u, 0u}) put32(rr, v);
  ASSERT_EQ(receive(rr), 0);
  EXPECT_EQ(pair_.recv.fraction_lost[0], 5);
  EXPECT_EQ(pair_.recv.cumulative_lost[0], 2u);
  EXPECT_EQ(pair_.recv.highest_sequence[0], 100u);
  EXPECT_EQ(pair_.recv.jitter[0], 20u);
  // The second entry stays 0: the parser stopped after the one block present instead of trusting
  // the count of 31.
  EXPECT_EQ(pair_.recv.ssrc_list[1], 0u);
  EXPECT_EQ(interval_.average_size, 122u);  // one sixteenth of 32 bytes, fifteen of 128
}

TEST_F(RtcpReceive, SdesItemsAreCopiedAndEndAlignsToAWord) {
  auto sdes = header(2, RTCP_SDES, 6, kPeerSsrc);  // first chunk's SSRC is in the header's slot
  sdes.insert(sdes.end(), {1, 3, 'a', 'b', 'c', 0, 0, 0});  // CNAME "abc", END at offset 13
  // The first chunk is padded up to offset 16, and the second SSRC starts there. A parser going on
  // right after the END byte would read it from offset 14 and get another number.
  put32(sdes, 0x33333333);
  sdes.insert(sdes.end(), {2, 1, 'x', 0});
  ASSERT_EQ(receive(sdes), 0);
  ASSERT_EQ(pair_.recv.sdes_chunk_count, 2);
  RtcpSdesChunk* first = pair_.recv.sdes_chunks;
  ASSERT_EQ(first->item_count, 1u);
  EXPECT_EQ(first->items[0].length, 3);
  EXPECT_EQ(memcmp(first->items[0].text, "abc", 3), 0);
  EXPECT_EQ(pair_.recv.ssrc_list[1], 0x33333333u);
  EXPECT_EQ(first->next->items[0].type, 2);
  // Item type 9 is one past PRIV (8), the last type of the RTP standard. Unlike an item that is
  // cut short, an unknown type fails the packet.
  auto bad = header(1, RTCP_SDES, 2, kPeerSsrc);
  bad.insert(bad.end(), {9, 1, 'x', 0});
  EXPECT_EQ(receive(bad), RTP_ERR_INVALID_RECEIVED);
  EXPECT_STREQ(pair_.recv.last_error_text, "Invalid item type");
}

TEST_F(RtcpReceive, ItemsRunningPastThePacketAreNotRead) {
  auto sdes = header(1, RTCP_SDES, 2, kPeerSsrc);
  sdes.insert(sdes.end(), {1, 200, 'a', 'b'});  // 200 bytes announced, 2 there
  // The packet as a whole is accepted; its chunk is kept, with no items in it.
  ASSERT_EQ(receive(sdes), 0);
  EXPECT_EQ(pair_.recv.sdes_chunks->item_count, 0u);
}

TEST_F(RtcpReceive, ByeAndAppAreBoundedByThePacket) {
  auto bye = header(1, RTCP_BYE, 2, kPeerSsrc);
  bye.insert(bye.end(), {250, 'g', 'o', '!'});  // a reason of 250 bytes in 3
  ASSERT_EQ(receive(bye), 0);
  // The announced 250 is cut to the 3 bytes that follow the length byte, and the stored reason is
  // still terminated.
  EXPECT_EQ(pair_.recv.bye_reason_length, 3);
  EXPECT_STREQ(pair_.recv.bye_reason, "go!");
  auto app = header(3, RTCP_APP, 77, kPeerSsrc);  // (77 - 2) * 4 = 300 bytes of data
  app.insert(app.end(), {'Q', 'E', 'L', '1'});
  for (int i = 0; i < 300; ++i) app.push_back(static_cast<uint8_t>(i));
  ASSERT_EQ(receive(app), 0);
  // The copy ends at the size of the app_data buffer, and app_length tells what was kept, not what
  // was sent.
  EXPECT_EQ(pair_.recv.app_length, RTCP_APP_BUFFER);
  EXPECT_EQ(pair_.recv.count, 3);
  EXPECT_EQ(memcmp(pair_.recv.app_name, "QEL1", 4), 0);
  auto lying = header(0, RTCP_APP, 1000, kPeerSsrc);  // length far past the datagram
  lying.insert(lying.end(), {'Q', 'E', 'L', '2', 1, 2});
  ASSERT_EQ(receive(lying), 0);
  // The datagram has 14 bytes, and 12 go to header, SSRC and name, so 2 are left as data.
  EXPECT_EQ(pair_.recv.app_length, 2);
}

// 5500 ms is 5 whole seconds and a half, and half of 2^32 is 0x80000000. The added 2208988800 is
// the number of seconds from 1900, where NTP time starts, to 1970.
TEST(RtcpClock, NtpTimeOfTheTickCount) {
  uint32_t seconds = 0, fraction = 0;
  RTP_NtpTime(5500, &seconds, &fraction);
  EXPECT_EQ(seconds, 2208988800u + 5);
  EXPECT_EQ(fraction, 0x80000000u);
}

// Reports on the wire, on the test's own address.
class RtcpReports : public ::testing::Test {
 protected:
  void SetUp() override {
    address_ = mediatest::test_address();
    ASSERT_TRUE(cehost::set_own_address(address_));
    MediaMngr_InitChannels();
    g_rtpSendSsrc = kOwnSsrc;
    ASSERT_EQ(RTP_Sys_InitRTCP(&pair_.send, &pair_.recv, 41001, &interval_, 1), 0);
    pair_.send.send_now = 1;
    pair_.send.peer = mediatest::endpoint(address_, 41101);
    // These RTP contexts do not pass through RTP_Sys_InitRTP, so the version is filled in by hand.
    rtpSend_.version = rtpRecv_.version = 2;
  }
  void TearDown() override { RTP_Sys_CloseRTCP(&pair_.send, &pair_.recv); }
  std::string address_;
  RtcpPair pair_;
  RtcpIntervalRecord interval_{};
  RtpContext rtpSend_{}, rtpRecv_{};
};

TEST_F(RtcpReports, SenderReportCarriesABlockOnlyAfterAPacketArrived) {
  mediatest::Peer peer(address_, 41101);
  ASSERT_TRUE(peer.ok());
  rtpSend_.packet_count = 50;
  rtpSend_.octet_count = 8600;
  rtpSend_.timestamp = 8000;
  rtpSend_.last_send_tick = qel_get_tick_count();
  ASSERT_EQ(RTP_Sys_Send_Rtcp_SR_Packet(&pair_.send, &pair_.recv, &rtpSend_, &rtpRecv_), 0);
  auto plain = peer.receive();
  // 8 bytes of header and SSRC plus 20 of sender information; the length field is 28 / 4 - 1 = 6.
  ASSERT_EQ(plain.size(), 28u);
  EXPECT_EQ(plain[0], 0x80);
  EXPECT_EQ(plain[1], RTCP_SR);
  EXPECT_EQ(be16(plain, 2), 6);
  EXPECT_EQ(be32(plain, 4), kOwnSsrc);
  EXPECT_GE(be32(plain, 16), 8000u);  // the media clock of the last packet sent, moved on
  EXPECT_EQ(be32(plain, 20), 50u);
  EXPECT_EQ(be32(plain, 24), 8600u);
  // This flag decides whether the report gets a block. Sequences 1 to 100 make 100 expected
  // packets, 98 came, so 2 are lost and the fraction is 2 * 256 / 100 = 5.
  rtpRecv_.received_since_report = 1;
  rtpRecv_.base_sequence = 1;
  rtpRecv_.last_sequence = 100;
  rtpRecv_.packet_count = 98;
  rtpRecv_.ssrc = kPeerSsrc;
  ASSERT_EQ(RTP_Sys_Send_Rtcp_SR_Packet(&pair_.send, &pair_.recv, &rtpSend_, &rtpRecv_), 0);
  auto withBlock = peer.receive();
  ASSERT_EQ(withBlock.size(), 52u);
  EXPECT_EQ(withBlock[0], 0x81);
  EXPECT_EQ(be16(withBlock, 2), 12);
  EXPECT_EQ(be32(withBlock, 28), kPeerSsrc);
  EXPECT_EQ(withBlock[32], 5);  // 2 of 100 lost
  EXPECT_EQ(be32(withBlock, 32) & 0xFFFFFF, 2u);
  EXPECT_EQ(be32(withBlock, 36), 100u);
  EXPECT_EQ(be32(withBlock, 44), 0u);  // no SR received: LSR and DLSR 0
  EXPECT_EQ(be32(withBlock, 48), 0u);
  // The report before used up received_since_report, so without a new packet the block is gone
  // again.
  ASSERT_EQ(RTP_Sys_Send_Rtcp_SR_Packet(&pair_.send, &pair_.recv, &rtpSend_, &rtpRecv_), 0);
  EXPECT_EQ(peer.receive().size(), 28u);
}

TEST_F(RtcpReports, ReceiverReportHasOneBlockWithDelaySinceTheLastSr) {
  mediatest::Peer peer(address_, 41101);
  cehost::clock_set_rate(1e-9);  // the clock stands while the report is built
  cehost::clock_set_tick(100000);
  pair_.recv.sr_arrival = 100000 - 1500;
  // LSR takes the low half of the seconds and the high half of the fraction: 0x2345 and 0x6789
  // give 0x23456789.
  pair_.recv.ntp_seconds = 0x00012345;
  pair_.recv.ntp_fraction = 0x67890000;
  rtpRecv_.base_sequence = 1;
  rtpRecv_.last_sequence = 10;
  // Sequences 1 to 10 make 10 expected, 11 came, so the loss is -1. It goes out as 24-bit two's
  // complement, and the fraction is held at 0 rather than going negative.
  rtpRecv_.packet_count = 11;  // one more than expected
  // Here the caller sets the block count. received_since_report stays 0, and the receiver report
  // carries its block all the same.
  pair_.send.count = 1;
  ASSERT_EQ(RTP_Sys_Send_Rtcp_RR_Packet(&pair_.send, &pair_.recv, &rtpRecv_), 0);
  auto rr = peer.receive();
  ASSERT_EQ(rr.size(), 32u);
  EXPECT_EQ(rr[0], 0x81);
  EXPECT_EQ(rr[1], RTCP_RR);
  EXPECT_EQ(be16(rr, 2), 7);
  EXPECT_EQ(rr[12], 0);                         // fraction lost
  EXPECT_EQ(be32(rr, 12) & 0xFFFFFF, 0xFFFFFFu);  // cumulative lost -1
  EXPECT_EQ(be32(rr, 24), 0x23456789u);         // LSR: middle 32 bits
  EXPECT_EQ(be32(rr, 28), 98304u);              // 1.5 s in 1/65536 s
}

}  // namespace

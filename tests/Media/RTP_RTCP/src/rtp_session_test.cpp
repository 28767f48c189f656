/*
 * Checks RTP receiving, the channel rings that datagrams wait in, and RTP sending. RtpReceive
 * registers a fake socket and injects datagrams, which RTP_Sys_Recv_Rtp_Packet then takes from the
 * ring and parses into the receive context. The MediaChannels tests work on the rings and the
 * socket table directly, and RtpSockets uses real sockets and a peer on the test's own address.
 * The channel table is shared by the process, so each test starts from MediaMngr_InitChannels, and
 * sockets are registered after it.
 */
#include "rtp_session.h"

#include "rtcp_report.h"

#include <gtest/gtest.h>

#include <vector>

#include "media_channel.h"
#include "media_mngr.h"
#include "media_net.h"
#include "trace_reader.h"

namespace {

using mediatest::be16;
using mediatest::be32;
using mediatest::inject;

// A session's two RTP contexts with their buffers, as the media manager makes them.
struct RtpPair {
  RtpPair() {
    // The vectors are members and exist before this body runs, so the pointers are valid. They
    // belong to this object: a copied pair would point into the buffers of the first.
    for (RtpContext* context : {&send, &recv}) {
      context->packet = (context == &send ? sendPacket : recvPacket).data();
      context->ext_data = (context == &send ? sendExt : recvExt).data();
    }
  }
  RtpContext send{}, recv{};
  std::vector<uint8_t> sendPacket = std::vector<uint8_t>(RTP_PACKET_BUFFER),
                       recvPacket = std::vector<uint8_t>(RTP_PACKET_BUFFER);
  std::vector<uint8_t> sendExt = std::vector<uint8_t>(RTP_EXTENSION_BUFFER),
                       recvExt = std::vector<uint8_t>(RTP_EXTENSION_BUFFER);
};

// Builds a 12-byte header and a payload of 0x11 bytes. The default first byte, 0x80, means version
// 2 without padding, extension or CSRCs; the second holds the marker bit and the payload type.
std::vector<uint8_t> rtp_packet(uint16_t sequence, size_t payload, uint8_t first = 0x80, uint8_t second = 0) {
  std::vector<uint8_t> bytes(12 + payload, 0x11);
  bytes[0] = first;
  bytes[1] = second;
  bytes[2] = static_cast<uint8_t>(sequence >> 8);
  bytes[3] = static_cast<uint8_t>(sequence);
  // Bytes 4 to 11 hold their own offset, so the timestamp reads 0x04050607 and the SSRC
  // 0x08090A0B. A field read from the wrong place shows at once.
  for (int i = 4; i < 12; ++i) bytes[i] = static_cast<uint8_t>(i);
  return bytes;
}

// Receiving without sockets: a fake socket holds channel 0, its datagrams are injected.
class RtpReceive : public ::testing::Test {
 protected:
  void SetUp() override {
    MediaMngr_InitChannels();
    // The table was just emptied, so this socket gets channel 0, where receive() injects.
    ASSERT_EQ(RVB_FD_ADD_TO_SELECT_TABLE(kSocket), 0);
    ASSERT_EQ(RTP_Sys_InitRTP(&pair_.send, &pair_.recv, 30000, 0), 0);
    pair_.recv.recv_socket = kSocket;
    // The call takes no context: the arrival clock is kept outside the pair, and a new pair alone
    // would not reset it. The jitter of 0 expected for a first packet depends on a fresh start.
    RTP_ResetArrivalClock();
  }
  int receive(const std::vector<uint8_t>& bytes, uint32_t* length = nullptr) {
    inject(0, bytes);
    uint32_t got = 0;
    int rc = RTP_Sys_Recv_Rtp_Packet(&pair_.recv, &got, 80);
    if (length) *length = got;
    return rc;
  }
  static constexpr SOCKET kSocket = 4242;
  RtpPair pair_;
};

TEST_F(RtpReceive, ParsesTheHeaderAndCountsThePacket) {
  // The second byte 0x88 is the marker bit plus payload type 8.
  ASSERT_EQ(receive(rtp_packet(7, 160, 0x80, 0x80 | 8)), 0);
  EXPECT_EQ(pair_.recv.sequence, 7);
  EXPECT_EQ(pair_.recv.base_sequence, 7);
  EXPECT_EQ(pair_.recv.marker, 1u);
  EXPECT_EQ(pair_.recv.audio_payload_type, 8);
  EXPECT_EQ(pair_.recv.timestamp, 0x04050607u);
  EXPECT_EQ(pair_.recv.ssrc, 0x08090A0Bu);
  EXPECT_EQ(pair_.recv.payload_length, 160u);
  // The payload is a pointer into the packet buffer, not a copy.
  EXPECT_EQ(pair_.recv.payload, pair_.recv.packet + 12);
  EXPECT_EQ(pair_.recv.packet_count, 1u);
  // The octet count includes the header: 12 + 160 = 172.
  EXPECT_EQ(pair_.recv.octet_count, 172u);
  EXPECT_EQ(pair_.recv.jitter, 0u);
  ASSERT_EQ(receive(rtp_packet(8, 0)), 0);  // 12 bytes exactly
  EXPECT_EQ(pair_.recv.payload_length, 0u);
}

// Datagrams that must be refused whole: nothing of them is counted.
TEST_F(RtpReceive, RefusesDatagramsWhoseHeaderDoesNotFit) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int code;
  };
  // The low four bits of the first byte are the CSRC count. Two entries would end at byte 20, and
  // the packet has 16.
  auto csrcs = rtp_packet(1, 4, 0x82);                  // two CSRCs need 8 bytes, 4 are there
  auto extension = rtp_packet(1, 4, 0x90);              // extension header says 2 words, none follow
  // Bytes 12 to 15 are the extension header, the last two its length in 32-bit words. Two words
  // would end at byte 24 of 16.
  extension[14] = 0, extension[15] = 2;
  auto padding = rtp_packet(1, 4, 0xA0);                // 200 bytes of padding in 4
  padding.back() = 200;
  // The last byte counts the padding including itself, so with the padding bit set a count of 0
  // cannot be right.
  auto zeroPadding = rtp_packet(1, 4, 0xA0);
  zeroPadding.back() = 0;
  std::vector<Case> cases = {{"11 bytes", std::vector<uint8_t>(11, 0x80), RTP_ERR_INCOMPLETE},
                             {"version 1", rtp_packet(1, 20, 0x40), RTP_ERR_INVALID_RECEIVED},
                             {"CSRC list", csrcs, RTP_ERR_INCOMPLETE},
                             {"extension", extension, RTP_ERR_INCOMPLETE},
                             {"padding", padding, RTP_ERR_INCOMPLETE},
                             {"zero padding", zeroPadding, RTP_ERR_INCOMPLETE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t length = 0;
    EXPECT_EQ(receive(c.bytes, &length), c.code);
    // The length is reported for refused datagrams too. The context is shared by the cases, so one
    // wrongly counted packet would also fail those after it.
    EXPECT_EQ(length, c.bytes.size());
    EXPECT_EQ(pair_.recv.packet_count, 0u);
    EXPECT_EQ(pair_.recv.octet_count, 0u);
  }
  EXPECT_STREQ(pair_.recv.last_error_text, "Received incomplete RTP packet");
}

TEST_F(RtpReceive, CutsALongExtensionAndTakesOffThePadding) {
  // 0xB1 in bits is 10 1 1 0001: version 2, padding, extension, one CSRC.
  std::vector<uint8_t> bytes = rtp_packet(1, 0, 0xB1);  // padding, extension, one CSRC
  bytes.insert(bytes.end(), {0, 0, 0, 9});              // the CSRC
  bytes.insert(bytes.end(), {0xBE, 0xDE, 0, 25});       // 100 bytes of extension
  for (int i = 0; i < 100; ++i) bytes.push_back(static_cast<uint8_t>(i));
  bytes.insert(bytes.end(), {1, 2, 3, 4, 5, 0, 0, 3});  // 5 bytes of payload, 3 of padding
  ASSERT_EQ(receive(bytes), 0);
  EXPECT_EQ(pair_.recv.csrc[0], 9u);
  EXPECT_EQ(pair_.recv.ext_profile[0], 0xBE);
  // 64 of the 100 extension bytes are kept, but the payload is still found behind the full
  // extension, at 12 + 4 + 4 + 100 = 120. Of the 8 bytes there, the last says that 3 are padding,
  // which leaves 5.
  EXPECT_EQ(pair_.recv.ext_length, 64);
  EXPECT_EQ(pair_.recv.ext_data[63], 63);
  EXPECT_EQ(pair_.recv.payload_length, 5u);
  EXPECT_EQ(pair_.recv.payload[0], 1);
}

TEST_F(RtpReceive, CountsSequenceWrapsByTheHeuristic) {
  struct Case {
    // Going from 1200 to 5 counts as a wrap, going from 900 to 5 does not, and a first packet with
    // a low number is no wrap either.
    std::vector<uint16_t> sequences;
    uint16_t cycles;
  } cases[] = {{{1200, 5}, 1}, {{900, 5}, 0}, {{5}, 0}};
  for (const Case& c : cases) {
    // A new init per case clears the cycles and the sequence state; otherwise the wrap of the
    // first case would still be counted in the second.
    ASSERT_EQ(RTP_Sys_InitRTP(&pair_.send, &pair_.recv, 30000, 0), 0);
    for (uint16_t sequence : c.sequences) ASSERT_EQ(receive(rtp_packet(sequence, 4)), 0);
    EXPECT_EQ(pair_.recv.cycles, c.cycles) << c.sequences.front();
  }
}

TEST_F(RtpReceive, NothingQueuedIsIncompleteWithoutText) {
  // 77 is a marker: with an empty ring the length is not written. The code is the same as for a
  // truncated datagram, and the empty error text tells the two apart.
  uint32_t length = 77;
  EXPECT_EQ(RTP_Sys_Recv_Rtp_Packet(&pair_.recv, &length, 80), RTP_ERR_INCOMPLETE);
  EXPECT_EQ(length, 77u);
  EXPECT_STREQ(pair_.recv.last_error_text, "");
}

TEST(MediaChannels, RingKeepsTenAndOverwritesTheOldest) {
  MediaMngr_InitChannels();
  ASSERT_EQ(RVB_FD_ADD_TO_SELECT_TABLE(11), 0);
  // Datagram i is filled with the value i. The eleventh goes round into the slot of the first,
  // where the next read still stands, so the newest comes out before the nine older ones left.
  for (uint8_t i = 0; i < 11; ++i) inject(0, std::vector<uint8_t>(20, i));
  std::vector<uint8_t> out(100);
  uint32_t length = 0;
  ASSERT_EQ(RVB_Pop_RingBuff(0, out.data(), out.size(), &length), 0);
  EXPECT_EQ(length, 20u);
  EXPECT_EQ(out[0], 10);  // the eleventh
}

TEST(MediaChannels, ALongDatagramIsDroppedNotCut) {
  MediaMngr_InitChannels();
  ASSERT_EQ(RVB_FD_ADD_TO_SELECT_TABLE(11), 0);
  inject(0, std::vector<uint8_t>(6000, 1));
  inject(0, std::vector<uint8_t>(6000, 2));
  std::vector<uint8_t> out(6000);
  uint32_t length = 0;
  // With room for 6000 bytes the datagram comes back whole, which shows that the ring can hold it.
  // The refusal further down is thus due to the size of the caller's buffer.
  ASSERT_EQ(RVB_Pop_RingBuff(0, out.data(), 6000, &length), 0);
  EXPECT_EQ(length, 6000u);
  imstest::clear_trace();
  EXPECT_EQ(RVB_Pop_RingBuff(0, out.data(), RTP_PACKET_BUFFER, &length), 1);
  EXPECT_NE(imstest::read_trace().find("dropped"), std::string::npos);
  // The refused datagram has left the ring. If it stayed, it would block the channel for a caller
  // whose buffer is too small.
  EXPECT_EQ(RVB_Pop_RingBuff(0, out.data(), 6000, &length), 1);  // consumed
}

TEST(MediaChannels, FourSocketsTakeTheChannels) {
  MediaMngr_InitChannels();
  for (SOCKET s = 100; s < 104; ++s) EXPECT_EQ(RVB_FD_ADD_TO_SELECT_TABLE(s), 0);
  EXPECT_EQ(RVB_FD_ADD_TO_SELECT_TABLE(104), 1);
  EXPECT_EQ(MediaMngr_FindChannel(102), 2);
  EXPECT_EQ(MediaMngr_FindChannel(104), -1);
  // A socket that is not in the table cannot be given a type; the call returns 1 and not a channel
  // number.
  EXPECT_EQ(RVB_ASYNC_FD_SET(104, 1, MEDIA_SOCKET_RTCP), 1);
  EXPECT_EQ(RVB_ASYNC_FD_SET(103, 1, MEDIA_SOCKET_RTCP), 0);
  EXPECT_EQ(g_mediaChannels[3].socket_type, MEDIA_SOCKET_RTCP);
  EXPECT_EQ(RVB_FD_REMOVE_FROM_TABLE(101), 0);
  // The new socket takes over the freed slot 1. The others keep their channel numbers, which
  // matters as the number also selects the ring.
  EXPECT_EQ(RVB_FD_ADD_TO_SELECT_TABLE(104), 0);
  EXPECT_EQ(MediaMngr_FindChannel(104), 1);
}

// Sending and the sockets, on the test's own address.
class RtpSockets : public ::testing::Test {
 protected:
  void SetUp() override {
    address_ = mediatest::test_address();
    ASSERT_TRUE(cehost::set_own_address(address_));
    MediaMngr_InitChannels();
  }
  void TearDown() override {
    RTP_Sys_CloseRTP(&pair_.send, &pair_.recv);
  }
  sockaddr_in bound(SOCKET s) {
    sockaddr_in at{};
    // The address is asked from the socket itself, not from the contexts. If the call fails, the
    // zeroed result gives port 0, which fails the port checks.
    int length = sizeof at;
    getsockname(s, reinterpret_cast<sockaddr*>(&at), &length);
    return at;
  }
  uint16_t bound_port(SOCKET s) { return ntohs(bound(s).sin_port); }
  std::string address_;
  RtpPair pair_;
};

TEST_F(RtpSockets, PortRulePicksEvenRtpAndOddRtcpPorts) {
  // An odd port is lowered to the even one below for RTP, 40001 to 40000. RTCP gets the odd one:
  // 40002 becomes 40001, next to the RTP port.
  ASSERT_EQ(RTP_Sys_InitRTP(&pair_.send, &pair_.recv, 40001, 1), 0);
  EXPECT_EQ(bound_port(pair_.recv.recv_socket), 40000);
  // Also the first set-up of the process binds to the own address.
  EXPECT_EQ(bound(pair_.recv.recv_socket).sin_addr.s_addr, inet_addr(address_.c_str()));
  EXPECT_EQ(pair_.send.send_socket, pair_.recv.recv_socket);
  EXPECT_GE(MediaMngr_FindChannel(pair_.recv.recv_socket), 0);
  RtcpContext send{}, recv{};
  RtcpIntervalRecord interval{};
  ASSERT_EQ(RTP_Sys_InitRTCP(&send, &recv, 40002, &interval, 1), 0);
  EXPECT_EQ(bound_port(recv.recv_socket), 40001);
  // Kept before closing, so that the old number can be looked up afterwards whatever the close
  // leaves in the field.
  SOCKET rtcp = recv.recv_socket;
  EXPECT_EQ(RTP_Sys_CloseRTCP(&send, &recv), 0);
  EXPECT_EQ(MediaMngr_FindChannel(rtcp), -1);
  EXPECT_EQ(MediaMngr_FindChannel(recv.recv_socket), -1);
}

TEST_F(RtpSockets, SendsNumberedPacketsToThePeer) {
  g_rtpSendSsrc = 0xCAFEF00D;
  ASSERT_EQ(RTP_Sys_InitRTP(&pair_.send, &pair_.recv, 40100, 1), 0);
  mediatest::Peer peer(address_, 40200);
  ASSERT_TRUE(peer.ok());
  pair_.send.peer = mediatest::endpoint(address_, 40200);
  pair_.send.audio_payload_type = 97;
  pair_.send.dtmf_payload_type = 101;
  pair_.send.cn_payload_type = 13;
  struct Step {
    uint8_t kind;
    uint32_t marker;
    // The kind picks which of the three payload types set above goes into the header: 1 the audio
    // type, 3 the DTMF type, 4 the comfort noise type.
    uint8_t payloadType;
  } steps[] = {{1, 1, 97}, {3, 0, 101}, {4, 0, 13}};
  uint16_t expected = 1;
  for (const Step& step : steps) {
    pair_.send.packet_kind = step.kind;
    pair_.send.marker = step.marker;
    pair_.send.timestamp = 160u * expected;
    pair_.send.payload_length = 4;
    // The payload goes in at offset 12. The send call writes the header into the space before it,
    // so the whole packet is one piece of memory.
    memcpy(pair_.send.packet + 12, "\x01\x02\x03\x04", 4);
    ASSERT_EQ(RTP_Sys_Send_Rtp_Packet(&pair_.send), 0);
    auto got = peer.receive();
    ASSERT_EQ(got.size(), 16u);
    EXPECT_EQ(got[0], 0x80);
    EXPECT_EQ(got[1], (step.marker << 7) | step.payloadType);
    EXPECT_EQ(be16(got, 2), expected);
    EXPECT_EQ(be32(got, 4), 160u * expected);
    EXPECT_EQ(be32(got, 8), 0xCAFEF00Du);
    ++expected;
  }
  EXPECT_EQ(pair_.send.packet_count, 3u);
  // Three packets of 12 + 4 bytes, so the header is counted when sending as well.
  EXPECT_EQ(pair_.send.octet_count, 48u);
  // The sequence number has 16 bits and goes from 65535 to 0.
  pair_.send.sequence = 65535;
  ASSERT_EQ(RTP_Sys_Send_Rtp_Packet(&pair_.send), 0);
  EXPECT_EQ(pair_.send.sequence, 0);
  // The count field has four bits, so 15 is the largest. The refusal comes before a sequence
  // number is used up, and the peer sees no gap.
  pair_.send.csrc_count = 16;
  EXPECT_EQ(RTP_Sys_Send_Rtp_Packet(&pair_.send), RTP_ERR_INVALID_FIELD);
  EXPECT_STREQ(pair_.send.last_error_text, "Invalid CC (CSRC Count)");
  EXPECT_EQ(pair_.send.sequence, 0);
}

}  // namespace

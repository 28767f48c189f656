// What a run put on the wire, from a capture of it: the SIP exchange as a ladder
// (one line per message: time, direction, first line) and the RTP of each direction (packets
// sent by their sequence numbers, received, lost).
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace e2e {

// One SIP or RTP packet of the capture.
struct WirePacket {
  double time = 0;  // seconds from the start of the capture
  std::string from, to;
  unsigned fromPort = 0, toPort = 0;
  std::string sipLine;  // a SIP message's first line, empty for RTP
  std::string sipText;  // the whole SIP message
  bool rtp = false;
  uint32_t ssrc = 0;
  uint16_t seq = 0;
};

// Reads a capture in the pcap format (dumpcap -P; Ethernet, Linux cooked or raw IPv4 links):
// each UDP datagram that holds a SIP message or an RTP packet, in order. False with *error
// when the file cannot be read as such.
bool read_capture(const std::string& path, std::vector<WirePacket>* packets, std::string* error);

// `names` gives a party's name by address ("127.0.77.2" -> "handset"); others show as the address.
using PartyNames = std::map<std::string, std::string>;

// One line per SIP message: "  0.000  handset  -> kamailio  REGISTER sip:ims.example SIP/2.0",
// seconds from the first SIP message.
std::vector<std::string> sip_ladder(const std::vector<WirePacket>& packets, const PartyNames& names);

struct RtpDirection {
  std::string from, to;
  size_t sent = 0;      // by the sequence numbers of each source, first to last
  size_t received = 0;  // on the wire
  size_t lost = 0;
};
// The RTP of each direction, in the order each first appeared.
std::vector<RtpDirection> rtp_directions(const std::vector<WirePacket>& packets, const PartyNames& names);

}  // namespace e2e

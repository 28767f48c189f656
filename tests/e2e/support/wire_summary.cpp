#include "wire_summary.h"

#include <algorithm>
#include <cstdio>

#include "peer_process.h"

namespace e2e {
namespace {

std::string name_of(const std::string& address, const PartyNames& names) {
  const auto found = names.find(address);
  return found == names.end() ? address : found->second;
}

// The ladder shows a SIP line printable and of a bounded length.
std::string printable(const std::string& text) {
  std::string out;
  for (char c : text.substr(0, 160)) out += c >= 0x20 && c < 0x7F ? c : '?';
  return out;
}

constexpr uint32_t kLinkEthernet = 1, kLinkRaw = 101, kLinkCooked = 113, kLinkIpv4 = 228;
constexpr unsigned char kUdp = 17;

uint32_t le32(const unsigned char* b) { return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24; }
uint32_t be32(const unsigned char* b) { return static_cast<uint32_t>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3]; }
uint16_t be16(const unsigned char* b) { return static_cast<uint16_t>(b[0] << 8 | b[1]); }

std::string dotted(const unsigned char* b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

// The first line of a SIP message ("SIP/2.0 200 OK", "INVITE sip:... SIP/2.0"), or "" for
// anything else.
std::string sip_first_line(const std::string& text) {
  const size_t end = text.find("\r\n");
  if (end == std::string::npos) return "";
  const std::string line = text.substr(0, end);
  if (line.rfind("SIP/2.0 ", 0) == 0) return line;
  const size_t blank = line.find(' ');
  if (blank == std::string::npos || blank == 0 || line.size() < 8 || line.compare(line.size() - 8, 8, " SIP/2.0") != 0)
    return "";
  for (size_t i = 0; i < blank; i++)
    if (line[i] < 'A' || line[i] > 'Z') return "";
  return line;
}

}  // namespace

bool read_capture(const std::string& path, std::vector<WirePacket>* packets, std::string* error) {
  packets->clear();
  const std::string data = read_file(path);
  if (data.size() < 24) {
    if (error) *error = path + " holds no capture";
    return false;
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  const uint32_t magic = le32(bytes);
  const bool swapped = magic == 0xd4c3b2a1 || magic == 0x4d3cb2a1;
  if (magic != 0xa1b2c3d4 && magic != 0xa1b23c4d && !swapped) {
    if (error) *error = path + " is not a pcap capture (dumpcap -P writes one)";
    return false;
  }
  const bool nanoseconds = magic == 0xa1b23c4d || magic == 0x4d3cb2a1;
  auto word = [&](size_t at) { return swapped ? be32(bytes + at) : le32(bytes + at); };
  const uint32_t link = word(20);
  double first = -1;
  for (size_t at = 24; at + 16 <= data.size();) {
    const double time = word(at) + word(at + 4) / (nanoseconds ? 1e9 : 1e6);
    const size_t length = word(at + 8);
    at += 16;
    if (length > data.size() - at) break;
    const unsigned char* frame = bytes + at;
    at += length;
    if (first < 0) first = time;
    // The IPv4 header behind the link's own.
    size_t ip = 0;
    if (link == kLinkEthernet && length >= 14 && frame[12] == 0x08 && frame[13] == 0x00) ip = 14;
    else if (link == kLinkCooked && length >= 16 && frame[14] == 0x08 && frame[15] == 0x00) ip = 16;
    else if (link == kLinkRaw || link == kLinkIpv4) ip = 0;
    else continue;
    if (length < ip + 20 || (frame[ip] >> 4) != 4 || frame[ip + 9] != kUdp) continue;
    if ((be16(frame + ip + 6) & 0x1FFF) != 0 || (be16(frame + ip + 6) & 0x2000)) continue;  // fragments
    const size_t udp = ip + (frame[ip] & 0x0F) * 4u;
    if (length < udp + 8) continue;
    const size_t payload = udp + 8, end = std::min<size_t>(length, ip + be16(frame + ip + 2));
    if (end < payload) continue;
    const size_t size = end - payload;
    WirePacket p;
    p.time = time - first;
    p.from = dotted(frame + ip + 12);
    p.to = dotted(frame + ip + 16);
    p.fromPort = be16(frame + udp);
    p.toPort = be16(frame + udp + 2);
    const std::string text(reinterpret_cast<const char*>(frame + payload), size);
    p.sipLine = sip_first_line(text);
    if (!p.sipLine.empty()) p.sipText = text;
    if (p.sipLine.empty()) {
      // RTP: version 2, a whole header, and a payload type that is no RTCP packet type.
      if (size < 12 || (frame[payload] >> 6) != 2) continue;
      const unsigned type = frame[payload + 1] & 0x7F;
      if (type >= 72 && type <= 76) continue;
      p.rtp = true;
      p.seq = be16(frame + payload + 2);
      p.ssrc = be32(frame + payload + 8);
    }
    packets->push_back(p);
  }
  return true;
}

std::vector<std::string> sip_ladder(const std::vector<WirePacket>& packets, const PartyNames& names) {
  std::vector<std::string> ladder;
  double first = -1;
  for (const WirePacket& p : packets) {
    if (p.sipLine.empty()) continue;
    if (first < 0) first = p.time;
    char line[320];
    snprintf(line, sizeof line, "%7.3f  %-8s -> %-8s  %s", p.time - first, name_of(p.from, names).c_str(),
             name_of(p.to, names).c_str(), printable(p.sipLine).c_str());
    ladder.push_back(line);
  }
  return ladder;
}

std::vector<RtpDirection> rtp_directions(const std::vector<WirePacket>& packets, const PartyNames& names) {
  // Per source: packets counted and the extended sequence numbers' span (the 16 bits wrap).
  struct Source {
    size_t direction = 0, count = 0;
    int64_t first = 0, last = 0, highest = 0;
  };
  std::vector<RtpDirection> directions;
  std::map<std::string, Source> sources;
  for (const WirePacket& p : packets) {
    if (!p.rtp) continue;
    const std::string from = name_of(p.from, names), to = name_of(p.to, names);
    size_t direction = 0;
    while (direction < directions.size() && (directions[direction].from != from || directions[direction].to != to))
      direction++;
    if (direction == directions.size()) directions.push_back({from, to, 0, 0, 0});
    // A sender may keep its SSRC for the next call to another port: each stream apart.
    const std::string key = p.from + ":" + std::to_string(p.fromPort) + ">" + p.to + ":" + std::to_string(p.toPort) +
                            "#" + std::to_string(p.ssrc);
    auto found = sources.find(key);
    if (found == sources.end()) {
      Source source;
      source.direction = direction;
      source.first = source.last = source.highest = p.seq;
      found = sources.emplace(key, source).first;
    } else {
      Source& s = found->second;
      int64_t step = static_cast<int64_t>(p.seq) - (s.last & 0xFFFF);
      if (step < -32768) step += 65536;
      if (step > 32768) step -= 65536;
      s.last += step;
      if (s.last > s.highest) s.highest = s.last;
      if (s.last < s.first) s.first = s.last;
    }
    found->second.count++;
  }
  for (const auto& [key, s] : sources) {
    RtpDirection& d = directions[s.direction];
    const size_t span = static_cast<size_t>(s.highest - s.first + 1);
    d.sent += span;
    d.received += s.count;
    d.lost += span > s.count ? span - s.count : 0;
  }
  return directions;
}

}  // namespace e2e

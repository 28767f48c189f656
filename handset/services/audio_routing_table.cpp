// The routing table: twelve live handlers send the wave driver's audio-switch pairs for
// their state; the other indexes do nothing.
#include <array>

#include "audio_path.h"

namespace zeft {

namespace {

struct Pair {
  DWORD wParam, lParam;
};

template <size_t N>
void send_pairs(const Pair (&pairs)[N]) {
  for (const Pair& p : pairs) wave_message(WAVMSG_AUDIO_SWITCH, p.wParam, p.lParam);
}

// A packet call still dialling out, not yet connected, is routed as a call.
bool packet_call_dialling(const AudioState& s) { return s.dialling && !s.connected; }

constexpr Pair kIdleReceiver[] = {{2, 0}, {0, 5}};
constexpr Pair kCallReceiver[] = {{4, 7}, {2, 2}};
constexpr Pair kPacketReceiver[] = {{2, 0}, {0, 7}};
constexpr Pair kIdleSpeaker[] = {{3, 0}, {0, 3}};
constexpr Pair kCallSpeaker[] = {{4, 5}, {5, 6}, {2, 2}};
constexpr Pair kPacketSpeaker[] = {{2, 0}, {0, 5}};
constexpr Pair kCallHeadset[] = {{4, 3}, {5, 4}, {3, 2}};
constexpr Pair kIdleBluetooth[] = {{1, 0}, {0, 1}};
constexpr Pair kCallBluetooth[] = {{4, 1}, {1, 2}};

using Handler = unsigned long (*)(const AudioState&);

unsigned long idle_receiver(const AudioState&) { return send_pairs(kIdleReceiver), 1; }
unsigned long call_receiver(const AudioState&) { return send_pairs(kCallReceiver), 1; }
unsigned long packet_receiver(const AudioState& s) {
  packet_call_dialling(s) ? send_pairs(kCallReceiver) : send_pairs(kPacketReceiver);
  return 1;
}
unsigned long idle_speaker(const AudioState&) { return send_pairs(kIdleSpeaker), 1; }
unsigned long call_speaker(const AudioState&) { return send_pairs(kCallSpeaker), 1; }
unsigned long packet_speaker(const AudioState& s) {
  packet_call_dialling(s) ? send_pairs(kCallSpeaker) : send_pairs(kPacketSpeaker);
  return 1;
}
// The headset's idle and packet pairs are the speaker's idle pairs.
unsigned long idle_headset(const AudioState&) { return send_pairs(kIdleSpeaker), 1; }
unsigned long call_headset(const AudioState&) { return send_pairs(kCallHeadset), 1; }
unsigned long packet_headset(const AudioState& s) {
  packet_call_dialling(s) ? send_pairs(kCallHeadset) : send_pairs(kIdleSpeaker);
  return 1;
}
unsigned long idle_bluetooth(const AudioState&) { return send_pairs(kIdleBluetooth), 1; }
unsigned long call_bluetooth(const AudioState&) { return send_pairs(kCallBluetooth), 1; }
unsigned long packet_bluetooth(const AudioState& s) {
  if (packet_call_dialling(s)) {
    wave_message(WAVMSG_PACKET_CALL_AUDIO, 0, 0);
    send_pairs(kCallBluetooth);
  } else {
    send_pairs(kIdleBluetooth);
  }
  return 1;
}

// Handler numbers of the table; 0 is the empty entry.
constexpr Handler kHandlers[] = {nullptr,         idle_receiver, call_receiver, packet_receiver, idle_speaker,
                                 call_speaker,    packet_speaker, idle_headset, call_headset,    packet_headset,
                                 idle_bluetooth,  call_bluetooth, packet_bluetooth};
constexpr unsigned kHandlerCount = sizeof kHandlers / sizeof kHandlers[0];

struct Live {
  unsigned index, handler;
};
constexpr Live kLive[] = {{0, 1},  {1, 2},  {2, 3},  {4, 4},  {5, 5},  {6, 6},
                          {16, 7}, {17, 8}, {18, 9}, {64, 10}, {65, 11}, {66, 12}};

constexpr std::array<AudioRoutingRecord, kAudioRoutes> make_table() {
  std::array<AudioRoutingRecord, kAudioRoutes> table{};
  for (unsigned index = 0; index < kAudioRoutes; ++index) {
    for (unsigned bit = 0; bit < 7; ++bit) table[index].key[1 + bit] = (index >> (6 - bit)) & 1;
    table[index].handler = 0;
    for (const Live& live : kLive)
      if (live.index == index) table[index].handler = live.handler;
  }
  return table;
}

}  // namespace

// Constant-initialised from the constexpr builder: the table is fixed before any code runs.
extern const std::array<AudioRoutingRecord, kAudioRoutes> AudioRoutingTable = make_table();
static_assert(make_table()[66].handler == 12 && make_table()[66].key[1] == 1 && make_table()[66].key[6] == 1);
static_assert(make_table()[3].handler == 0);

unsigned audio_route_index(const AudioState& s) {
  return (s.bluetooth ? 64 : 0) | (s.reserved2 ? 32 : 0) | (s.headset ? 16 : 0) | (s.reserved4 ? 8 : 0) |
         (s.speaker ? 4 : 0) | (s.packetCall ? 2 : 0) | (s.callActive ? 1 : 0);
}

unsigned long run_audio_route(unsigned index, const AudioState& state) {
  if (index >= kAudioRoutes) return 0;
  const uint32_t handler = AudioRoutingTable[index].handler;
  if (handler == 0 || handler >= kHandlerCount) return 0;
  return kHandlers[handler](state);
}

}  // namespace zeft

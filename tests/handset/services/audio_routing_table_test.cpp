// The routing table on its own: every one of the 128 indexes, the twelve live handlers'
// pairs in order (with the dialling variants of the packet-call entries), and nothing from
// the other 116.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "audio_path.h"
#include "cehost/wave.h"
#include "wave_lines.h"

namespace {

using zeft::AudioState;

// The wave journal is shared by the whole process, so each run takes a mark first and compares
// just the lines written after it.
TEST(AudioRoutingTable, EveryIndexRunsItsHandlerOrNothing) {
  using Lines = std::vector<std::string>;
  struct Live {
    // An empty dialling list means the dialling bit changes nothing for that index, and pairs is
    // expected both times.
    Lines pairs, dialling;  // dialling: a packet call dialling out, not connected
  };
  const std::map<unsigned, Live> live = {
      {0, {{"1000 2 0", "1000 0 5"}, {}}},
      {1, {{"1000 4 7", "1000 2 2"}, {}}},
      {2, {{"1000 2 0", "1000 0 7"}, {"1000 4 7", "1000 2 2"}}},
      {4, {{"1000 3 0", "1000 0 3"}, {}}},
      {5, {{"1000 4 5", "1000 5 6", "1000 2 2"}, {}}},
      {6, {{"1000 2 0", "1000 0 5"}, {"1000 4 5", "1000 5 6", "1000 2 2"}}},
      {16, {{"1000 3 0", "1000 0 3"}, {}}},
      {17, {{"1000 4 3", "1000 5 4", "1000 3 2"}, {}}},
      {18, {{"1000 3 0", "1000 0 3"}, {"1000 4 3", "1000 5 4", "1000 3 2"}}},
      {64, {{"1000 1 0", "1000 0 1"}, {}}},
      {65, {{"1000 4 1", "1000 1 2"}, {}}},
      {66, {{"1000 1 0", "1000 0 1"}, {"1013 0 0", "1000 4 1", "1000 1 2"}}},
  };
  int empty = 0;
  for (unsigned index = 0; index < zeft::kAudioRoutes; ++index) {
    SCOPED_TRACE(index);
    const zeft::AudioRoutingRecord& record = zeft::AudioRoutingTable[index];
    // Key bytes 1 to 7 spell the index in binary, highest bit first: 66 is 1000010, so key[1] and
    // key[6] are 1 and the rest 0.
    for (unsigned bit = 0; bit < 7; ++bit) EXPECT_EQ(record.key[1 + bit], (index >> (6 - bit)) & 1);
    EXPECT_EQ(record.key[0], 0);
    for (const bool dialling : {false, true}) {
      AudioState state{};
      state.dialling = dialling;
      const uint64_t mark = cehost::wave_journal_mark();
      const unsigned long result = zeft::run_audio_route(index, state);
      const auto found = live.find(index);
      if (found == live.end()) {
        EXPECT_EQ(result, 0u);
        EXPECT_TRUE(zefttest::wave_since(mark).empty());
        // Goes on to the other dialling value, not to the next index, so the count below still
        // adds an index once.
        continue;
      }
      EXPECT_EQ(result, 1u);
      const Live& l = found->second;
      EXPECT_EQ(zefttest::wave_since(mark), dialling && !l.dialling.empty() ? l.dialling : l.pairs);
      // Connected, the dialling bit does not count.
      state.connected = 1;
      // A fresh mark is needed here, or the pairs of the first run would be compared as well.
      const uint64_t again = cehost::wave_journal_mark();
      zeft::run_audio_route(index, state);
      EXPECT_EQ(zefttest::wave_since(again), l.pairs);
    }
    empty += live.count(index) ? 0 : 1;
  }
  // 128 indexes less the 12 in the map.
  EXPECT_EQ(empty, 116);
  // 128 is the first index past the table and must give 0 like an index without a handler.
  EXPECT_EQ(zeft::run_audio_route(128, AudioState{}), 0u);
}

TEST(AudioRoutingTable, TheIndexCountsEachFlagAsOneBit) {
  AudioState s{};
  // Values such as 7, 2 and 9 show that any non-zero byte counts as one bit: seven set flags give
  // 127, whatever their values.
  s.bluetooth = 7;
  s.reserved2 = 1;
  s.headset = 2;
  s.reserved4 = 1;
  s.speaker = 1;
  s.packetCall = 9;
  s.callActive = 1;
  EXPECT_EQ(zeft::audio_route_index(s), 127u);
  s = AudioState{};
  s.voipAudio = s.voipRoute = s.videoRoute = s.dialling = s.incoming = s.connected = 1;
  EXPECT_EQ(zeft::audio_route_index(s), 0u) << "bytes outside the index do not count";
}

}  // namespace

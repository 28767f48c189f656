// The G.711 codec kit through its memory-table interface: G.711 against spandsp for every
// sample and code, voice activity and comfort noise, loss concealment, and the refusals.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <spandsp/telephony.h>
#include <spandsp/bit_operations.h>
#include <spandsp/g711.h>
#include <spandsp/noise.h>
#include <spandsp/private/g711.h>
#include <spandsp/private/noise.h>

#include <cstdlib>
#include <vector>

#include "g711kit.h"

namespace {

// At 8000 samples a second this is 20 ms, the length of one call to the kit.
constexpr int kSamples = 160;

// A codec in tables allocated the way the media path allocates them.
class Kit {
 public:
  // Asks for the table sizes, allocates, then initialises, in the order the kit needs. The result
  // is kept instead of asserted, so each test can check it through init_result. Both controls are
  // filled, but only the one for the chosen direction is passed to the kit.
  Kit(bool encoder, int32_t law, int32_t vad = 0) : encoder_(encoder) {
    enc_ = {law, vad, G711KIT_FRAMES_PER_CALL, 0};
    // The law is the second field here, after the frame flag, whereas the encoder's control begins
    // with it.
    dec_ = {0, law, G711KIT_FRAMES_PER_CALL, 0, 0};
    EXPECT_EQ(G711Kit_NumMemTabs(), 3);
    EXPECT_EQ(encoder ? G711Kit_EncMemTabs(tables_) : G711Kit_DecMemTabs(tables_), 0);
    for (auto& t : tables_) {
      // aligned_alloc wants a size that is a multiple of the alignment, hence the rounding: 100
      // bytes at alignment 8 become (100 + 7) / 8 * 8 = 104.
      t.base = aligned_alloc(static_cast<size_t>(t.alignment),
                             (static_cast<size_t>(t.size) + t.alignment - 1) / t.alignment * t.alignment);
      memset(t.base, 0xA5, static_cast<size_t>(t.size));  // no reliance on zeroed tables
    }
    rc_ = encoder ? G711Kit_EncInit(G711KIT_VERSION, &handle_, &enc_, tables_)
                  : G711Kit_DecInit(G711KIT_VERSION, &handle_, &dec_, tables_);
  }
  // The handle is given back before its tables are freed, because the kit checks the handle when
  // it is released. After a failed init there is no handle to give back.
  ~Kit() {
    if (rc_ == 0) {
      EXPECT_EQ(encoder_ ? G711Kit_EncFree(handle_) : G711Kit_DecFree(handle_), 0);
    }
    for (auto& t : tables_) free(t.base);
  }
  int32_t init_result() const { return rc_; }

  // Encodes 160 samples; returns the kit's result, the bytes in *out.
  int32_t encode(const int16_t* pcm, std::vector<uint8_t>* out) {
    uint8_t in[G711KIT_PCM_BYTES];
    memcpy(in, pcm, sizeof in);
    // Room for 320 bytes, twice a full frame. On success the vector is cut to the result, so its
    // size is the payload length, zero for a frame with nothing to send.
    out->assign(320, 0);
    G711KitBuffer inBuf{G711KIT_PCM_BYTES, G711KIT_PCM_BYTES, in};
    G711KitBuffer outBuf{0, 320, out->data()};
    int32_t rc = G711Kit_Encode(handle_, &enc_, &inBuf, &outBuf);
    if (rc >= 0) {
      // The kit reports the length twice, as its result and in the buffer, and the two must agree.
      EXPECT_EQ(outBuf.length, rc);
      out->resize(static_cast<size_t>(rc));
    }
    return rc;
  }
  // Decodes a payload into 160 samples; returns the kit's result.
  int32_t decode(const uint8_t* payload, int length, int16_t* pcm, int32_t gap = 0) {
    uint8_t out[G711KIT_PCM_BYTES];
    // Set on every call, so a gap marked for one frame does not stay on for the next.
    dec_.frame_flag = gap;
    // The cast is there because one buffer type serves input and output. A lost or empty frame
    // passes a null payload with length 0.
    G711KitBuffer inBuf{length, G711KIT_FRAME_BYTES, const_cast<uint8_t*>(payload)};
    G711KitBuffer outBuf{0, G711KIT_PCM_BYTES, out};
    int32_t rc = G711Kit_Decode(handle_, &dec_, &inBuf, &outBuf);
    memcpy(pcm, out, sizeof out);
    return rc;
  }
  // The kit writes its findings about a frame into the control, and tests read them here after the
  // call.
  const G711EncoderControl& enc() const { return enc_; }
  const G711DecoderControl& dec() const { return dec_; }

 private:
  bool encoder_;
  G711KitMemTable tables_[3] = {};
  G711KitHandle handle_ = nullptr;
  G711EncoderControl enc_{};
  G711DecoderControl dec_{};
  int32_t rc_ = -1;
};

// The count must be above zero.
double rms(const int16_t* pcm, int count) {
  double sum = 0;
  for (int i = 0; i < count; ++i) sum += static_cast<double>(pcm[i]) * pcm[i];
  return sqrt(sum / count);
}
// Level in decibels against a full scale of 32767, so an rms of 327.67 gives -40. Digital silence
// gives minus infinity.
double dbov(double r) { return 20.0 * log10(r / 32767.0); }

// A voiced sound: a 125 Hz pulse train's first harmonics, continuous across frames.
void voiced_frame(int frame, int16_t* pcm) {
  for (int i = 0; i < kSamples; ++i) {
    // Time runs on from the frame number, so frame 1 starts at 0.02 s and consecutive frames join
    // without a jump.
    double t = (frame * kSamples + i) / 8000.0;
    double v = 0;
    // The weights 1 + 1/2 + ... + 1/6 add up to 2.45, so the peak stays below 2.45 * 6000 = 14700
    // and fits 16 bits.
    for (int h = 1; h <= 6; ++h) v += sin(2 * M_PI * 125.0 * h * t) / h;
    pcm[i] = static_cast<int16_t>(v * 6000);
  }
}

// Pairs the kit's constant for a law with spandsp's, so the same tests run for both laws.
struct LawCase {
  int32_t law;
  int spandspMode;
};
class G711KitLaw : public ::testing::TestWithParam<LawCase> {};

TEST_P(G711KitLaw, EncodeMatchesSpandspForEverySample) {
  // Voice activity detection is left off, so quiet frames are also sent in full and can be
  // compared.
  Kit kit(true, GetParam().law);
  ASSERT_EQ(kit.init_result(), 0);
  g711_state_t reference;
  g711_init(&reference, GetParam().spandspMode);
  std::vector<uint8_t> out;
  for (int base = -32768; base < 32768; base += kSamples) {
    int16_t pcm[kSamples];
    // 65536 samples are not a whole number of frames. The last one starts at 32672 and its final
    // 64 values wrap round to negative samples that were already tested.
    for (int i = 0; i < kSamples; ++i) pcm[i] = static_cast<int16_t>(base + i);
    uint8_t expected[kSamples];
    g711_encode(&reference, expected, pcm, kSamples);
    ASSERT_EQ(kit.encode(pcm, &out), G711KIT_FRAME_BYTES);
    ASSERT_EQ(kit.enc().frame_flag, 1);
    ASSERT_EQ(memcmp(out.data(), expected, kSamples), 0) << "frame starting at " << base;
  }
}

TEST_P(G711KitLaw, DecodeMatchesSpandspForEveryCode) {
  Kit kit(false, GetParam().law);
  ASSERT_EQ(kit.init_result(), 0);
  g711_state_t reference;
  g711_init(&reference, GetParam().spandspMode);
  // Four frames make 640 codes, so the 256 possible ones go round twice and a half times.
  for (int frame = 0; frame < 4; ++frame) {
    uint8_t codes[kSamples];
    for (int i = 0; i < kSamples; ++i) codes[i] = static_cast<uint8_t>((frame * kSamples + i) & 0xFF);
    int16_t expected[kSamples], pcm[kSamples];
    g711_decode(&reference, expected, codes, kSamples);
    ASSERT_EQ(kit.decode(codes, kSamples, pcm), G711KIT_PCM_BYTES);
    EXPECT_EQ(kit.dec().frame_kind, G711KIT_FRAME_SPEECH);
    ASSERT_EQ(memcmp(pcm, expected, sizeof pcm), 0) << "frame " << frame;
  }
}

INSTANTIATE_TEST_SUITE_P(Laws, G711KitLaw,
                         ::testing::Values(LawCase{G711KIT_LAW_ALAW, G711_ALAW},
                                           LawCase{G711KIT_LAW_ULAW, G711_ULAW}));

TEST(G711Kit, LostFrameAfterVoicedSpeechIsFilledAndFadesWithin60ms) {
  Kit enc(true, G711KIT_LAW_ULAW), dec(false, G711KIT_LAW_ULAW);
  std::vector<uint8_t> payload;
  int16_t pcm[kSamples];
  double speechRms = 0;
  // Ten voiced frames give the decoder a past to fill the gap from; the level of the last one is
  // the yardstick below.
  for (int f = 0; f < 10; ++f) {
    int16_t in[kSamples];
    voiced_frame(f, in);
    ASSERT_EQ(enc.encode(in, &payload), 160);
    ASSERT_EQ(dec.decode(payload.data(), 160, pcm), 320);
    speechRms = rms(pcm, kSamples);
  }
  std::vector<int16_t> lost;
  for (int f = 0; f < 4; ++f) {
    // A null payload with the gap flag set means a lost frame. Without the flag an empty payload
    // is a pause, as the comfort noise tests use it.
    ASSERT_EQ(dec.decode(nullptr, 0, pcm, 1), 320);
    EXPECT_EQ(dec.dec().frame_kind, G711KIT_FRAME_CONCEALED);
    lost.insert(lost.end(), pcm, pcm + kSamples);
  }
  // The first 10 ms of the gap sound like the speech before it: no digital silence.
  EXPECT_GT(rms(lost.data(), 80), speechRms * 0.5);
  int longestZeroRun = 0, run = 0;
  // Limited to the first 40 ms, since the fill is meant to reach silence later. A few zeros in a
  // row are allowed because the wave crosses zero.
  for (int i = 0; i < 2 * kSamples; ++i) {
    run = lost[static_cast<size_t>(i)] == 0 ? run + 1 : 0;
    if (run > longestZeroRun) longestZeroRun = run;
  }
  EXPECT_LT(longestZeroRun, 8);
  // The second 20 ms must be quieter than the first, so the fade is already under way.
  EXPECT_LT(rms(&lost[kSamples], kSamples), rms(&lost[0], kSamples));
  // 60 ms into the gap the fill has faded out.
  EXPECT_EQ(rms(&lost[3 * kSamples - 40], 40 + kSamples), 0.0);
}

TEST(G711Kit, WhiteNoiseBecomesSidsOfItsLevelAndComesBack) {
  Kit enc(true, G711KIT_LAW_ALAW, 1), dec(false, G711KIT_LAW_ALAW);
  noise_state_t gen;
  // The fixed seed makes the noise, and so the frame where silence is found, the same on each run.
  noise_init_dbov(&gen, 77, -40.0f, NOISE_CLASS_AWGN, 7);
  std::vector<int> lengths;
  std::vector<uint8_t> payload;
  std::vector<int16_t> played;
  int sidLevel = -1;
  for (int f = 0; f < 250; ++f) {  // 5 s
    int16_t in[kSamples], out[kSamples];
    for (auto& s : in) s = noise(&gen);
    int32_t n = enc.encode(in, &payload);
    ASSERT_GE(n, 0);
    lengths.push_back(n);
    // The first byte of a SID is the noise level in decibels below full scale, so noise at -40
    // should give about 40.
    if (n == G711KIT_SID_BYTES) sidLevel = payload[0];
    if (n != 160) {
      EXPECT_EQ(enc.enc().frame_flag, 0);
    }
    // Empty frames are passed on without the gap flag, so the decoder goes on with comfort noise
    // instead of concealing a loss.
    ASSERT_EQ(dec.decode(payload.data(), n, out), 320);
    // Only the last 50 frames, one second, are measured, well after the change from speech to
    // comfort noise.
    if (f >= 200) played.insert(played.end(), out, out + kSamples);
  }
  EXPECT_NEAR(sidLevel, 40, 1);
  // Once silence is found: a SID, 24 empty frames, a SID.
  size_t first = 0;
  while (first < lengths.size() && lengths[first] != G711KIT_SID_BYTES) ++first;
  // Guards the loop below, which reads up to index first + 50.
  ASSERT_LT(first + 51, lengths.size()) << "the noise was never taken for silence";
  // Offsets 0, 25 and 50 are SIDs, so 51 frames show the 500 ms spacing twice.
  for (size_t i = first; i < first + 51; ++i)
    EXPECT_EQ(lengths[i], (i - first) % 25 == 0 ? G711KIT_SID_BYTES : 0) << "frame " << i;
  EXPECT_EQ(dec.dec().frame_kind, G711KIT_FRAME_COMFORT_NOISE);
  EXPECT_NEAR(dbov(rms(played.data(), static_cast<int>(played.size()))), -40.0, 2.0);
}

TEST(G711Kit, SpeechIsHeld200msAfterItEnds) {
  Kit enc(true, G711KIT_LAW_ULAW, 1);
  std::vector<uint8_t> payload;
  int16_t in[kSamples];
  for (int f = 0; f < 25; ++f) {
    voiced_frame(f, in);
    ASSERT_EQ(enc.encode(in, &payload), 160);
    EXPECT_EQ(enc.enc().frame_flag, 1);
  }
  memset(in, 0, sizeof in);
  // Ten silent frames of 20 ms are the 200 ms hold. They are still coded in full and flagged as
  // speech; the eleventh becomes a SID and the twelfth sends nothing.
  for (int f = 0; f < 10; ++f) {
    EXPECT_EQ(enc.encode(in, &payload), 160) << "hangover frame " << f;
    EXPECT_EQ(enc.enc().frame_flag, 1);
  }
  EXPECT_EQ(enc.encode(in, &payload), G711KIT_SID_BYTES);
  EXPECT_EQ(enc.enc().frame_flag, 0);
  EXPECT_EQ(payload[0], 127);  // digital silence: the lowest level
  EXPECT_EQ(enc.encode(in, &payload), 0);
}

TEST(G711Kit, DecodeLengths) {
  Kit dec(false, G711KIT_LAW_ULAW);
  g711_state_t reference;
  g711_init(&reference, G711_ULAW);
  int16_t pcm[kSamples], speech[kSamples];
  uint8_t codes[kSamples];
  // The second half of the short payload below is filled from this speech, so the decoder needs
  // some history first.
  for (int f = 0; f < 5; ++f) {
    voiced_frame(f, speech);
    g711_encode(&reference, codes, speech, kSamples);
    ASSERT_EQ(dec.decode(codes, kSamples, pcm), 320);
  }
  // 80 bytes: 10 ms decoded as sent, then 10 ms concealed.
  voiced_frame(5, speech);
  g711_encode(&reference, codes, speech, kSamples);
  int16_t expected[80];
  // Only the 80 codes that are really delivered are decoded for comparison.
  g711_decode(&reference, expected, codes, 80);
  ASSERT_EQ(dec.decode(codes, 80, pcm), 320);
  EXPECT_EQ(memcmp(pcm, expected, sizeof expected), 0);
  // The frame counts as concealed although half of it was received; the concealed field tells how
  // many samples were filled in.
  EXPECT_EQ(dec.dec().frame_kind, G711KIT_FRAME_CONCEALED);
  EXPECT_EQ(dec.dec().concealed, 80);
  EXPECT_GT(rms(pcm + 80, 80), 100.0);
  // Over 160 bytes is refused.
  uint8_t big[200] = {};
  EXPECT_EQ(dec.decode(big, 161, pcm), G711KIT_ERR_LENGTH);
  // A SID with three coefficients starts comfort noise at its level; empty payloads go on.
  const uint8_t sid[4] = {30, 127, 127, 127};
  // The first byte, 30, asks for noise at -30 dBov, which is measured below over 25 empty frames.
  ASSERT_EQ(dec.decode(sid, 4, pcm), 320);
  EXPECT_EQ(dec.dec().frame_kind, G711KIT_FRAME_COMFORT_NOISE);
  std::vector<int16_t> noiseOut;
  for (int f = 0; f < 25; ++f) {
    ASSERT_EQ(dec.decode(nullptr, 0, pcm), 320);
    EXPECT_EQ(dec.dec().frame_kind, G711KIT_FRAME_COMFORT_NOISE);
    noiseOut.insert(noiseOut.end(), pcm, pcm + kSamples);
  }
  EXPECT_NEAR(dbov(rms(noiseOut.data(), static_cast<int>(noiseOut.size()))), -30.0, 2.0);
}

TEST(G711Kit, InitRefusals) {
  struct Case {
    const char* version;
    int32_t law;
    int32_t frames;
    int32_t expected;
  };
  // The first row is accepted, and each later one has a single bad field, so the error code shows
  // which check refused it. Both directions run the same rows.
  const Case cases[] = {
      {"2.0", 1, 2, 0},
      {"1.0", 1, 2, G711KIT_ERR_VERSION},
      {nullptr, 1, 2, G711KIT_ERR_VERSION},
      {"2.0", 0, 2, G711KIT_ERR_LAW},
      {"2.0", 3, 2, G711KIT_ERR_LAW},
      {"2.0", 2, 1, G711KIT_ERR_FRAMES},
      {"2.0", 2, 3, G711KIT_ERR_FRAMES},
  };
  for (bool encoder : {true, false}) {
    for (const Case& c : cases) {
      G711KitMemTable tables[3];
      ASSERT_EQ(encoder ? G711Kit_EncMemTabs(tables) : G711Kit_DecMemTabs(tables), 0);
      std::vector<std::vector<double>> memory;
      for (auto& t : tables) {
        // Doubles give the memory their alignment, and the extra one covers the division's
        // remainder: 100 bytes become 13 doubles, or 104 bytes.
        memory.emplace_back(static_cast<size_t>(t.size) / sizeof(double) + 1);
        // The pointer stays good as the outer vector grows, because moving an inner vector keeps
        // its heap block.
        t.base = memory.back().data();
      }
      G711KitHandle handle = nullptr;
      G711EncoderControl enc{c.law, 0, c.frames, 0};
      G711DecoderControl dec{0, c.law, c.frames, 0, 0};
      int32_t rc = encoder ? G711Kit_EncInit(c.version, &handle, &enc, tables)
                           : G711Kit_DecInit(c.version, &handle, &dec, tables);
      EXPECT_EQ(rc, c.expected) << (encoder ? "encoder " : "decoder ")
                                << (c.version ? c.version : "null") << " law " << c.law
                                << " frames " << c.frames;
      if (rc == 0) {
        EXPECT_EQ(encoder ? G711Kit_EncFree(handle) : G711Kit_DecFree(handle), 0);
      }
    }
  }
  // Tables missing, too small or misaligned.
  G711KitMemTable tables[3];
  ASSERT_EQ(G711Kit_DecMemTabs(tables), 0);
  std::vector<double> m0(64), m1(4096), m2(4096);
  tables[0].base = m0.data();
  tables[1].base = m1.data();
  tables[2].base = nullptr;
  G711KitHandle handle = nullptr;
  G711DecoderControl dec{0, 2, 2, 0, 0};
  EXPECT_EQ(G711Kit_DecInit("2.0", &handle, &dec, tables), G711KIT_ERR_TABLE);
  tables[2].base = m2.data();
  // One byte under the size the kit asked for. It is put back afterwards, so the next refusal is
  // due to the alignment alone.
  tables[1].size -= 1;
  EXPECT_EQ(G711Kit_DecInit("2.0", &handle, &dec, tables), G711KIT_ERR_TABLE);
  tables[1].size += 1;
  tables[1].base = reinterpret_cast<uint8_t*>(m1.data()) + 2;
  EXPECT_EQ(G711Kit_DecInit("2.0", &handle, &dec, tables), G711KIT_ERR_TABLE);
  // A handle that is not the kit's, or a freed one, is refused.
  int16_t pcm[kSamples] = {};
  uint8_t out[320];
  G711KitBuffer in{320, 320, reinterpret_cast<uint8_t*>(pcm)}, outBuf{0, 320, out};
  G711EncoderControl enc{2, 0, 2, 0};
  EXPECT_EQ(G711Kit_Encode(nullptr, &enc, &in, &outBuf), G711KIT_ERR_ARGUMENT);
  // The three inits above were all refused, so this memory never became a codec and must not be
  // taken for one.
  EXPECT_EQ(G711Kit_Encode(m0.data(), &enc, &in, &outBuf), G711KIT_ERR_ARGUMENT);
}

TEST(G711Kit, EncodeRefusesWrongLengthsAndFreedHandles) {
  G711KitMemTable tables[3];
  ASSERT_EQ(G711Kit_EncMemTabs(tables), 0);
  std::vector<std::vector<double>> memory;
  for (auto& t : tables) {
    memory.emplace_back(static_cast<size_t>(t.size) / sizeof(double) + 1);
    t.base = memory.back().data();
  }
  G711KitHandle handle = nullptr;
  G711EncoderControl enc{G711KIT_LAW_ALAW, 0, 2, 0};
  ASSERT_EQ(G711Kit_EncInit("2.0", &handle, &enc, tables), 0);
  uint8_t pcm[322] = {}, out[320];
  G711KitBuffer outBuf{0, 320, out};
  // One sample too few and one too many. The capacity of 322 covers both, so the length alone is
  // at fault.
  G711KitBuffer shortIn{318, 322, pcm}, longIn{322, 322, pcm}, good{320, 320, pcm};
  EXPECT_EQ(G711Kit_Encode(handle, &enc, &shortIn, &outBuf), G711KIT_ERR_LENGTH);
  EXPECT_EQ(G711Kit_Encode(handle, &enc, &longIn, &outBuf), G711KIT_ERR_LENGTH);
  // One byte less than a full coded frame needs.
  G711KitBuffer small{0, 159, out};
  EXPECT_EQ(G711Kit_Encode(handle, &enc, &good, &small), G711KIT_ERR_CAPACITY);
  // The refused calls before this must have left the encoder usable.
  EXPECT_EQ(G711Kit_Encode(handle, &enc, &good, &outBuf), 160);
  EXPECT_EQ(G711Kit_EncFree(handle), 0);
  // The tables are still allocated at this point, so the kit can look at the handle and see that
  // it was released.
  EXPECT_EQ(G711Kit_Encode(handle, &enc, &good, &outBuf), G711KIT_ERR_ARGUMENT);
  EXPECT_EQ(G711Kit_DecFree(handle), G711KIT_ERR_ARGUMENT);
}

TEST(G711Kit, TwoEncodersInSeparateTablesStayIndependent) {
  // Encoder b's output is the same whether or not encoder a runs between its calls.
  auto run = [](bool interleave) {
    Kit a(true, G711KIT_LAW_ULAW, 0), b(true, G711KIT_LAW_ULAW, 1);
    // The generator is seeded alike in both runs, so encoder b gets identical input each time.
    noise_state_t gen;
    noise_init_dbov(&gen, 5, -45.0f, NOISE_CLASS_AWGN, 7);
    std::vector<uint8_t> all, payload;
    for (int f = 0; f < 150; ++f) {
      int16_t in[kSamples];
      if (interleave) {
        voiced_frame(f, in);
        EXPECT_EQ(a.encode(in, &payload), 160);
      }
      // The noise is drawn even for frames that the next line replaces with speech, which keeps
      // the generator in step.
      for (auto& s : in) s = noise(&gen);
      // A 200 ms burst of speech inside the noise takes encoder b from noise to speech and back,
      // so its stored state matters to the result.
      if (f >= 100 && f < 110) voiced_frame(f, in);
      EXPECT_GE(b.encode(in, &payload), 0);
      // The length goes in before the bytes, so an empty frame leaves a trace too and shifted
      // frame borders show up. A payload of at most 160 bytes fits in one byte.
      all.push_back(static_cast<uint8_t>(payload.size()));
      all.insert(all.end(), payload.begin(), payload.end());
    }
    return all;
  };
  EXPECT_EQ(run(true), run(false));
}

}  // namespace

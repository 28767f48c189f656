// State records of the G.711 codec kit, laid out in the caller's three memory tables:
// table 0 the header (the handle points at it), table 1 the codec's main state, table 2
// the spandsp contexts. Nothing here allocates.
#pragma once
#include <stdint.h>

// spandsp's headers (in the order its umbrella header gives them) before its private ones.
#include "spandsp_calls.h"
#include <spandsp/private/g711.h>
#include <spandsp/private/noise.h>

#include "g711kit.h"

namespace g711kit {

constexpr int kSamples = G711KIT_PCM_BYTES / 2;  // 160 samples, 20 ms
constexpr int kOrder = G711KIT_SID_BYTES - 1;    // reflection coefficients of a SID
constexpr int kSidEveryFrames = 25;              // a SID every 500 ms of silence
constexpr int kHangoverFrames = 10;              // speech held 200 ms after it ends

enum class Kind : uint32_t { Encoder = 0x47374531u /* "G7E1" */, Decoder = 0x47374431u /* "G7D1" */ };

// Table 0: what the handle points at.
struct Header {
  Kind kind;
  int32_t law;
  void* state;  // table 1
  void* aux;    // table 2
};

// The energy voice activity detector: an adaptive noise floor with a hangover.
struct VadState {
  double floorDb;  // noise floor in dBov
  int32_t hangover;
};

// Comfort-noise analysis of the silent frames since silence began.
struct NoiseAnalysis {
  double acf[kOrder + 1];  // smoothed autocorrelation, per sample
  int32_t frames;          // frames folded in since silence began
  int32_t sinceSid;        // frames since the last SID was sent
  int32_t silent;          // inside a silence period
};

// Table 1 of an encoder.
struct EncoderState {
  VadState vad;
  NoiseAnalysis noise;
};

// Table 2 of an encoder.
struct EncoderAux {
  g711_state_t g711;
};

// What the decoder played last, which decides what an empty payload becomes.
enum class Last : int32_t { Nothing = 0, Speech, ComfortNoise };

// Comfort-noise synthesis: white noise through the all-pole filter of the SID's
// reflection coefficients, scaled to the SID's level.
struct NoiseSynthesis {
  double refl[kOrder];
  double lattice[kOrder + 1];  // backward errors of the lattice filter
  double gain;                 // excitation scale for the SID's level
  int32_t order;
};

// Table 1 of a decoder.
struct DecoderState {
  plc_state_t plc;
  NoiseSynthesis noise;
  Last last;
};

// Table 2 of a decoder.
struct DecoderAux {
  g711_state_t g711;
  noise_state_t excitation;
};

// Signal analysis and synthesis shared by both sides (g711kit_noise.cpp).
double frame_power(const int16_t* pcm, int count);  // mean square
double power_to_dbov(double power);
// Folds one silent frame into the analysis (restarting it when asked).
void noise_analyse(NoiseAnalysis& analysis, const int16_t* pcm, bool restart);
// Writes the 11-byte SID of the analysis.
void noise_make_sid(const NoiseAnalysis& analysis, uint8_t* sid);
// Takes a SID of 1 to 11 bytes (missing coefficients are 0).
void noise_take_sid(NoiseSynthesis& synthesis, const uint8_t* sid, int length);
void noise_generate(NoiseSynthesis& synthesis, noise_state_t& excitation, int16_t* pcm, int count);
void noise_excitation_init(noise_state_t& excitation);

// The voice activity detector (g711kit_vad.cpp): true while the frame counts as speech.
void vad_init(VadState& vad);
bool vad_is_speech(VadState& vad, double powerDbov);

// Table checks shared by both sides (g711kit_tables.cpp).
int32_t tables_describe(G711KitMemTable* tables, int32_t stateSize, int32_t stateAlign,
                        int32_t auxSize, int32_t auxAlign);
int32_t tables_check(const G711KitMemTable* tables, int32_t stateSize, int32_t auxSize);
Header* header_of(G711KitHandle handle, Kind kind);
int32_t check_version(const char* version);
int32_t check_law(int32_t law);

}  // namespace g711kit

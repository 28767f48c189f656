// Voice activity detection by frame energy against an adaptive noise floor. The floor drops
// at once to a quieter frame and climbs slowly under louder ones, so it settles on the
// background noise; a frame well above the floor is speech, and speech is held for a
// hangover so that word endings and short pauses are not cut.
#include "g711kit_internal.h"

namespace g711kit {

namespace {
constexpr double kInitialFloorDb = -60.0;
constexpr double kLowestFloorDb = -90.0;
constexpr double kFloorRiseDb = 0.25;     // per 20 ms frame: 12.5 dB a second
constexpr double kSpeechMarginDb = 9.0;   // above the floor
constexpr double kSilenceDb = -70.0;      // below this nothing is speech
}  // namespace

void vad_init(VadState& vad) {
  vad.floorDb = kInitialFloorDb;
  vad.hangover = 0;
}

bool vad_is_speech(VadState& vad, double powerDbov) {
  if (powerDbov < vad.floorDb) {
    vad.floorDb = powerDbov < kLowestFloorDb ? kLowestFloorDb : powerDbov;
  } else {
    double rise = powerDbov - vad.floorDb;
    vad.floorDb += rise < kFloorRiseDb ? rise : kFloorRiseDb;
  }
  bool active = powerDbov > kSilenceDb && powerDbov > vad.floorDb + kSpeechMarginDb;
  if (active) {
    vad.hangover = kHangoverFrames;
    return true;
  }
  if (vad.hangover > 0) {
    --vad.hangover;
    return true;
  }
  return false;
}

}  // namespace g711kit
